// ELTEKO TS555: LAPB frames around TRF requests and answers; see elteko-ts555.h.
#include "standins/metersim/elteko-ts555.h"

#include <memory>

#include "common/checksums.h"
#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"

namespace metersim {

namespace {

const uint8_t kFlag = 0x7E, kAddress = 0x03;
const uint8_t kSabm = 0x3F, kDisc = 0x53, kInfo = 0x00, kUa = 0x73, kRr = 0x11, kFrmr = 0x87;
// TRF bytes carried by one information frame at most; Answer cuts longer answers into such pieces.
const size_t kPiece = 60;

// Bit stuffing, least significant bit first: a 0 after every five 1 bits.
Bytes Stuff(const Bytes& in) {
  Bytes out;
  int bits = 0, ones = 0;
  // Bits fill each byte from bit 0 up, and a new byte starts at zero, so unused high bits of the
  // last byte stay 0.
  auto put = [&](int bit) {
    if (bits % 8 == 0) out.push_back(0);
    if (bit) out.back() = static_cast<uint8_t>(out.back() | (1 << (bits % 8)));
    ++bits;
  };
  for (uint8_t b : in)
    for (int i = 0; i < 8; ++i) {
      const int bit = (b >> i) & 1;
      put(bit);
      ones = bit ? ones + 1 : 0;
      // The count of ones runs on across byte borders and restarts after the added 0. 0xFF becomes
      // DF 01: five ones, the 0, then three ones. Six ones in a row cannot occur, so 0x7E cannot
      // appear between the flags.
      if (ones == 5) put(0), ones = 0;
    }
  return out;
}

Bytes Unstuff(const uint8_t* in, size_t len) {
  Bytes out;
  int bits = 0, ones = 0;
  for (size_t k = 0; k < len; ++k)
    for (int i = 0; i < 8; ++i) {
      const int bit = (in[k] >> i) & 1;
      // The bit after five ones is dropped whatever its value, and is not counted in bits.
      if (ones == 5) {  // an inserted 0
        ones = 0;
        continue;
      }
      if (bits % 8 == 0) out.push_back(0);
      if (bit) out.back() = static_cast<uint8_t>(out.back() | (1 << (bits % 8)));
      ++bits;
      ones = bit ? ones + 1 : 0;
    }
  // The padding of Stuff is at most 7 bits and leaves a partial byte here. DF 01 gives 15 bits: FF
  // is kept, the 7 left over go.
  if (bits % 8) out.pop_back();  // only whole bytes
  return out;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
void Put16(Bytes& to, unsigned v) { to.push_back(v & 0xFF), to.push_back((v >> 8) & 0xFF); }
void PutText(Bytes& to, const std::string& utf8) {
  Append(to, EltekoCodePage(utf8));
  to.push_back(0);
}

Bytes Control(uint8_t control) { return EltekoFrame(Bytes{kAddress, control}); }

// templ is the number of a template listed by command 1 and decides the property bytes in command
// 2; type decides the width of the value in command 8.
struct Item {
  uint16_t id, templ;
  uint8_t type;
  const char* name;
};
// In data order; the first eight are the floats of EltekoMeter::Value.
const Item kItems[] = {{10, 1, 4, "Qц"},  {11, 1, 4, "Gц"},  {12, 1, 4, "Tц"},  {13, 1, 4, "Tцо"},
                       {14, 1, 4, "pц"},  {15, 1, 4, "pцо"}, {16, 1, 4, "Vц"},  {17, 1, 4, "Mц"},
                       {20, 2, 19, "Системное время"},    {18, 1, 4, "Tх"},  {21, 3, 2, "Режим"},
                       {22, 3, 16, "Знак"}};
const int kItemCount = sizeof kItems / sizeof kItems[0];
// An index into kItems, not an item id: it picks item 15, whose quality bit stays clear in command
// 8.
const int kBadQuality = 5;  // P2

class EltekoMake : public Make {
 public:
  std::string Key() const override { return "elteko-ts555"; }
  // Gives the length with both flags, 0 while the closing flag has not come, and -1 when no frame
  // starts at buf[0]. A plain search for the flag is enough because stuffing keeps 0x7E out of the
  // contents. Needs at least one byte in buf.
  int FrameLength(const uint8_t* buf, size_t len) const override {
    if (buf[0] != kFlag) return -1;
    if (len >= 2 && buf[1] == kFlag) return -1;  // a run of flags: keep the last
    for (size_t i = 1; i < len; ++i)
      if (buf[i] == kFlag) return static_cast<int>(i + 1);
    return 0;
  }
  int AddressOf(const Bytes& r) const override {
    Bytes body;
    // The address is the upper six bits of the first byte, so kAddress (0x03) gives 0.
    return EltekoBody(r, &body) ? (body[0] >> 2) & 0x3F : -1;
  }
  // "SABM", "DISC", "TRF<command>".
  std::string CommandOf(const Bytes& r) const override {
    Bytes body;
    if (!EltekoBody(r, &body)) return "?";
    if (body[1] == kSabm) return "SABM";
    if (body[1] == kDisc) return "DISC";
    // Byte 12 is the TRF command: address and control come first, then offset 10 of the TRF part,
    // the q[10] of Answer.
    return body.size() > 12 ? "TRF" + std::to_string(body[12]) : "I";
  }
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override {
    return std::unique_ptr<Meter>(new EltekoMeter(options));
  }
  // A bit of the first frame's check sequence (never making a flag).
  void BreakChecksum(Bytes& a) const override {
    for (size_t i = 1; i < a.size(); ++i)
      if (a[i] == kFlag) {
        // 0x76 with bit 0x08 flipped would be 0x7E and end the frame early, so there 0x10 is
        // flipped instead, giving 0x66.
        a[i - 1] = static_cast<uint8_t>(a[i - 1] ^ ((a[i - 1] ^ 0x08) == kFlag ? 0x10 : 0x08));
        return;
      }
  }
  void SetAddress(Bytes& a, int address) const override { (void)a, (void)address; }
  void Unclose(Bytes& a) const override {
    if (!a.empty()) a.pop_back();
  }
  Bytes Chatter(const Bytes& answer) const override {
    (void)answer;
    // Whole, well-formed receiver-ready frames, so the line stays busy without any information
    // frame.
    Bytes out;
    while (out.size() < 8000) Append(out, Control(kRr));
    return out;
  }
};

}  // namespace

bool EltekoBody(const Bytes& frame, Bytes* body) {
  if (frame.size() < 4 || frame.front() != kFlag || frame.back() != kFlag) return false;
  *body = Unstuff(frame.data() + 1, frame.size() - 2);
  // Address, control and two check bytes are the least. This keeps the size - 2 below from
  // wrapping, and lets callers read body[0] and body[1] after a true result. After false, body may
  // hold leftovers.
  if (body->size() < 4) return false;
  const uint16_t crc = Crc16Reflected(body->data(), body->size() - 2, kArcPolynomial, 0);
  if ((*body)[body->size() - 2] != (crc & 0xFF) || (*body)[body->size() - 1] != (crc >> 8)) return false;
  body->resize(body->size() - 2);
  return true;
}

Bytes EltekoFrame(const Bytes& body) {
  Bytes b = body;
  // The check sequence is taken over the unstuffed bytes and then stuffed with them; EltekoBody
  // undoes this in reverse order.
  const uint16_t crc = Crc16Reflected(b.data(), b.size(), kArcPolynomial, 0);
  Put16(b, crc);
  Bytes out{kFlag};
  Append(out, Stuff(b));
  out.push_back(kFlag);
  return out;
}

Bytes EltekoCodePage(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if ((c == 0xD0 || c == 0xD1) && i + 1 < s.size()) {
      // Lead bytes D0 and D1 cover U+0400 to U+047F. D0 A2 gives 0x422, which becomes 0x92.
      const unsigned cp = ((c & 0x1F) << 6) | (static_cast<uint8_t>(s[++i]) & 0x3F);
      if (cp >= 0x410 && cp <= 0x43F) out.push_back(static_cast<uint8_t>(0x80 + cp - 0x410));
      else if (cp >= 0x440 && cp <= 0x44F) out.push_back(static_cast<uint8_t>(0xE0 + cp - 0x440));
      else if (cp == 0x401) out.push_back(0xF0);
      else if (cp == 0x451) out.push_back(0xF1);
      else out.push_back('?');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

EltekoMeter::EltekoMeter(const MeterOptions& options) : m_options(options) {}

time_t EltekoMeter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

float EltekoMeter::Value(int index, time_t t) {
  static const float kBase[8] = {12.5f, 3.25f, 71.5f, 44.75f, 0.625f, 0.375f, 12345.5f, 6789.25f};
  // The first four values climb by 0.25 a minute and restart each hour, the last two climb by 1 an
  // hour for 1000 hours, and 4 and 5 stand still. At t = 7260, Value(0) is 12.75 and Value(6) is
  // 12347.5. All terms are multiples of 1/8, so the floats are exact.
  return kBase[index] + (index < 4 ? static_cast<float>((t / 60) % 60) / 4 : 0.0f) +
         (index >= 6 ? static_cast<float>((t / 3600) % 1000) : 0.0f);
}

Bytes EltekoMeter::Trf(uint8_t command, const Bytes& q, time_t t) const {
  // The request's OEM, device, time and command after the length; the data start at 11
  // (at 9 for the data answer).
  Bytes a{0, 0};
  // Needs q of at least 11 bytes, which Answer checks. The answer to command 8 leaves out q[9] and
  // q[10], so it does not repeat the command.
  a.insert(a.end(), q.begin() + 2, q.begin() + (command == 8 ? 9 : 11));
  switch (command) {
    case 1: {  // templates
      Put16(a, 3);
      Put16(a, 1), Put16(a, 10), PutText(a, "Канал");
      // The two bytes after a template's name count the texts and then the number pairs that
      // follow, here two of each.
      a.push_back(2), a.push_back(2);
      PutText(a, "норма"), PutText(a, "авария");
      Put16(a, 1), Put16(a, 4);       // a float
      Put16(a, 2), Put16(a, 0x4802);  // an array of 16-bit numbers
      Put16(a, 2), Put16(a, 20), PutText(a, "Время");
      a.push_back(0), a.push_back(1);
      Put16(a, 1), Put16(a, 19);
      Put16(a, 3), Put16(a, 30), PutText(a, "Флаг");
      a.push_back(1), a.push_back(1);
      PutText(a, "да");
      Put16(a, 1), Put16(a, 16);
      break;
    }
    case 2: {  // items, their property values after each
      Put16(a, kItemCount);
      for (const Item& it : kItems) {
        Put16(a, it.templ), Put16(a, it.id), Put16(a, 0);
        a.push_back(0), a.push_back(it.type);
        PutText(a, it.name);
        // The property bytes must match the pairs of the item's template in command 1, since no
        // length goes with them.
        if (it.templ == 1) {
          Append(a, Bytes{0, 0, 0x80, 0x3F});             // 1.0
          Put16(a, 2), Put16(a, 1), Put16(a, 2);          // two entries of two bytes
          Put16(a, it.id), Put16(a, 7);
        } else if (it.templ == 2) {
          Append(a, Bytes{1, 2, 3, 4});
        } else {
          a.push_back(1);
        }
      }
      break;
    }
    case 3:
      for (const Item& it : kItems) Put16(a, it.id);
      break;
    case 8: {
      for (int i = 0; i < kItemCount; ++i) {
        const Item& it = kItems[i];
        Bytes v;
        if (it.type == 4) {
          v.resize(4);
          // Value has only eight entries; the float further down the table gets a fixed 7.5.
          PutLeFloat(&v[0], i < 8 ? Value(i, t) : 7.5f);
        } else if (it.type == 19) {
          v.resize(4);
          PutLe32(&v[0], static_cast<uint32_t>(t));
        } else if (it.type == 2) {
          v = {0x34, 0x12};
        } else {
          v = {'1'};
        }
        Append(a, v);
      }
      // One bit per item in table order, set for good quality. Twelve items take two bytes, DF 0F
      // with bit 5 clear.
      Bytes bits((kItemCount + 7) / 8, 0);
      for (int i = 0; i < kItemCount; ++i)
        if (i != kBadQuality) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1 << (i % 8)));
      Append(a, bits);
      break;
    }
    default:
      break;
  }
  // The length counts its own two bytes, so it is filled in last. Command 3 gives 11 + 24 = 35. An
  // unknown command gets the header alone.
  a[0] = static_cast<uint8_t>(a.size() & 0xFF);
  a[1] = static_cast<uint8_t>(a.size() >> 8);
  return a;
}

Bytes EltekoMeter::Answer(const Bytes& request) {
  Bytes body;
  // A frame with a wrong check sequence gets silence, not a reject.
  if (!EltekoBody(request, &body)) return Bytes();
  if (body[1] == kSabm || body[1] == kDisc) return Control(kUa);
  if (body[1] != kInfo || body.size() < 13) return ErrorAnswer(request);
  const Bytes q(body.begin() + 2, body.end());
  // The time is read once, so all values of one answer belong to the same moment.
  const Bytes trf = Trf(q[10], q, Now());
  Bytes out;
  for (size_t at = 0, n = 0; at < trf.size(); at += n) {
    // No piece under 7 bytes: shorter frames are taken for supervisory ones.
    const size_t rest = trf.size() - at;
    n = std::min(kPiece, rest);
    // With 63 bytes left, a piece of 60 would leave 3; taking 53 leaves 10.
    if (rest > n && rest - n < 7) n -= 7;
    Bytes info{kAddress, kInfo};
    info.insert(info.end(), trf.begin() + static_cast<long>(at), trf.begin() + static_cast<long>(at + n));
    Append(out, EltekoFrame(info));
    Append(out, Control(kRr));
  }
  return out;
}

// A frame reject.
Bytes EltekoMeter::ErrorAnswer(const Bytes& request) {
  (void)request;
  return Control(kFrmr);
}

std::unique_ptr<Make> NewEltekoMake() { return std::unique_ptr<Make>(new EltekoMake()); }

}  // namespace metersim
