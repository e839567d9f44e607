// metersim's VIST-Modbus meters (vis-t-modbus.h), from the meter's register map and
// archive file layouts.
#include "standins/metersim/vis-t-modbus.h"

#include <cstring>
#include <string>
#include <vector>

#include "standins/metersim/modbus_server.h"
#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"

namespace metersim {

namespace {

// Simulates a heat meter whose registers and hourly archive are computed on request from the
// clock. Answer sends register reads through Fill, which lays out byte images and copies them into
// m_server, and function 0x14 to FileRecord, where the file number picks the heat system, record 0
// is the archive header and higher records are slots of a ring. Archive values come from
// VistMbRecord, which lies outside the anonymous namespace, so other code can compute what a
// record must hold.
const int kRegisters = 4096;
const int kSystemSpecsAt[3] = {99, 284, 469};  // registers
const int kArchiveSpecsByte = 654 * 2;          // 9 bytes per heat system
// Counted in registers: the input areas of the three systems start at 514, 1538 and 2562, all
// within kRegisters.
const int kInputStride = 1024;

// The archive field sizes by mask bit.
const int kFieldSize[23] = {1, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 1, 1, 1, 4, 4, 1, 1, 1, 1, 3, 1, 1};

// Copies no terminating zero, so the text ends properly only because the target image is
// zero-filled.
void PutText(uint8_t* p, const char* text) { memcpy(p, text, strlen(text)); }

// Bytes laid over registers, most significant byte first.
void ToRegisters(const std::vector<uint8_t>& image, uint16_t* regs) {
  // Bytes 0x12, 0x34 become the register 0x1234. A last odd byte would be dropped.
  for (size_t i = 0; i + 1 < image.size(); i += 2) regs[i / 2] = static_cast<uint16_t>(image[i] << 8 | image[i + 1]);
}

// Writes six bytes with the month from 1 and the year since 2000: 5 March 2024, 13:07:00 becomes
// 13, 7, 0, 5, 3, 24.
void PutTime(uint8_t* p, const struct tm& t) {
  p[0] = static_cast<uint8_t>(t.tm_hour), p[1] = static_cast<uint8_t>(t.tm_min), p[2] = static_cast<uint8_t>(t.tm_sec);
  p[3] = static_cast<uint8_t>(t.tm_mday), p[4] = static_cast<uint8_t>(t.tm_mon + 1);
  p[5] = static_cast<uint8_t>(t.tm_year - 100);
}

int HourOfDay(int64_t t) { return LocalTm(t).tm_hour; }

class VistModbusMeter : public Meter {
 public:
  explicit VistModbusMeter(const MeterOptions& options)
      : m_options(options), m_server(kRegisters), m_systems(options.systems > 0 ? options.systems : 3) {}

  Bytes Answer(const Bytes& request) override {
    const int64_t t = m_options.clock ? m_options.clock->Now() : static_cast<int64_t>(time(nullptr));
    switch (request[1]) {
      case 0x03: case 0x04:
        Fill(t);
        return m_server.Reply(request);
      case 0x14:
        return FileRecord(request, t);
      default:
        return ModbusException(m_options.address, request, 1);
    }
  }
  Bytes ErrorAnswer(const Bytes& request) override { return ModbusException(m_options.address, request, 4); }

 private:
  // The maps are built as bytes first because some fields start at odd byte offsets, such as 25
  // and 105, and so straddle registers. Both images start from zero on each call, so nothing is
  // left over from an earlier time.
  void Fill(int64_t t) {
    std::vector<uint8_t> hold(kRegisters * 2, 0);
    PutText(&hold[4], "2.05");
    PutText(&hold[25], "AB-100");
    PutText(&hold[46], "00123456");
    for (int s = 0; s < 3; ++s) {
      uint8_t* block = &hold[105 + 26 * s];
      for (int i = 0; i < 3; ++i) {
        PutBe16(block + 2 * i, 100 + i);                    // temper
        PutBe16(block + 6 + 2 * i, 200 + i);                // press
        PutBe16(block + 12 + 2 * i, 50 + 15 * i + 5 * s);   // nominal diameters
      }
      // The table counts registers and the image counts bytes, hence the factor 2: the blocks
      // start at bytes 198, 568 and 938.
      uint8_t* spec = &hold[kSystemSpecsAt[s] * 2];
      // "Система N" in the meter's code page.
      const uint8_t name[] = {0xD1, 0xE8, 0xF1, 0xF2, 0xE5, 0xEC, 0xE0, ' ', static_cast<uint8_t>('1' + s)};
      memcpy(spec, name, sizeof name);
      PutBe32(spec + 12, s == 0 ? 1u << 25 : 0u);
      for (int j = 0; j < 2; ++j) {
        uint8_t* ch = spec + 16 + 33 * j;
        PutBe16(ch + 3, j == 0 ? 25 : 0);  // the second channel has no divisor
        PutBe32(ch + 5, 1250000 + 10000 * s);
        ch[9] = 4;
      }
      spec[119] = static_cast<uint8_t>(s);  // formula kinds 0, 1, 2
      spec[120] = 0, spec[121] = 0, spec[122] = 1, spec[123] = 1, spec[124] = 2, spec[131] = 2, spec[132] = 3;
      PutBe32(spec + 147, s == 2 ? (1u << 25) | 1u : 0u);
      // Archive specification: operating time, volume and mass of channels 1 and 2, energy.
      PutBe32(&hold[kArchiveSpecsByte + 9 * s + 2], 0x1u | 0x6u | 0x30u | 0x4000u);
    }
    // Low byte of register 98, directly before the first system's specification at byte 198.
    hold[197] = static_cast<uint8_t>(m_systems);
    ToRegisters(hold, m_server.Holding());

    std::vector<uint8_t> in(kRegisters * 2, 0);
    const struct tm now = LocalTm(t);
    PutTime(&in[0], now);
    const int minute = now.tm_min;
    for (int s = 0; s < 3; ++s) {
      uint8_t* base = &in[(514 + kInputStride * s) * 2];  // register 514 of the heat system
      // Takes register numbers as they are for system 0 and shifts them to the current system:
      // at(518) is eight bytes past base, which for system 1 is register 1542.
      auto at = [&](int reg) { return base + (reg - 514) * 2; };
      for (int i = 0; i < 4; ++i) PutBe16(at(514) + 2 * i, 2);                        // flow and power places
      // For system 1, i = 3 gives 7000 - 3000 + 100 = 4100, that is 41.00.
      for (int i = 0; i < 4; ++i) PutBe16(at(518) + 2 * i, 7000 - 1000 * i + 100 * s);  // T in hundredths
      for (int i = 0; i < 3; ++i) PutBe32(at(774) + 4 * i, 1234 + 100 * i + s);         // Q, 2 places
      for (int i = 0; i < 3; ++i) PutBe32(at(786) + 4 * i, 2345 + 100 * i + s);         // M, 2 places
      for (int i = 0; i < 3; ++i) PutBe16(at(546) + 2 * i, 60 + i);                     // P in tenths
      for (int i = 0; i < 4; ++i) PutBe16(at(1026) + 2 * i, 3);
      // Grows with each minute and starts over with the hour; minute + 1 keeps it above zero at
      // minute 0, where the first value is 7200.
      for (int i = 0; i < 3; ++i) PutBe32(at(1042) + 4 * i, 7200u * (minute + 1) + i);  // dV
      for (int i = 0; i < 3; ++i) PutBe32(at(1048) + 4 * i, 3600u * (minute + 1) + i);  // dM
      PutBe32(at(1076), 1200u * 5);
      PutBe16(at(1078), static_cast<unsigned>(minute));
    }
    ToRegisters(in, m_server.Input());
  }

  Bytes FileRecord(const Bytes& request, int64_t t) const {
    const int file = Word(request, 4), record = Word(request, 6), length = Word(request, 8);
    // Byte count 7 admits exactly one sub-request, and 6 is the reference type the Modbus standard
    // sets for it. With length up to 120 the answer's byte count is at most 242 and fits its
    // single byte.
    if (request[2] != 7 || request[3] != 6 || file >= m_systems || length < 1 || length > 120)
      return ModbusException(m_options.address, request, 2);
    Bytes data(static_cast<size_t>(2 * length), 0);
    const int64_t current = HourStart(t);
    const int hc = m_options.hours;  // complete hours kept
    if (record == 0) {
      Header(file, current, hc, data);
    } else {
      // The latest hour h <= hc whose slot is record - 1.
      const int h = hc - ((hc - (record - 1)) % kVistMbMaxRecords + kVistMbMaxRecords) % kVistMbMaxRecords;
      // Hours are numbered so that hc is the one starting at `current`. With hc = 5, record 4 is
      // slot 3, so h = 3 and the record is for two hours earlier. The remainder is taken twice
      // because it is negative in C++ when the slot lies beyond hc. A negative h means the slot
      // has not been filled, and the answer stays all zero.
      if (h >= 0 && record <= kVistMbMaxRecords) Record(file, current - 3600LL * (hc - h), data);
    }
    // The inner length counts the reference type and the data, the outer one also the inner length
    // byte: 10 registers give 20 data bytes, 21 and 22.
    Bytes out = HeadAndBody({static_cast<uint8_t>(m_options.address), 0x14, static_cast<uint8_t>(data.size() + 2),
                             static_cast<uint8_t>(data.size() + 1), 6},
                            data);
    AppendModbusCrc(out);
    return out;
  }

  static void Header(int s, int64_t current, int hc, Bytes& d) {
    // The header needs 62 bytes, so a request for fewer than 31 registers gets zeros rather than a
    // cut header.
    if (d.size() < 62) return;
    PutBe32(&d[6], kVistMbArchiveMask);
    PutBe16(&d[10], static_cast<unsigned>(hc < kVistMbMaxRecords ? hc : kVistMbMaxRecords));
    // The slot of the hour starting at `current`; asking for this number plus one as the record
    // makes FileRecord arrive at h = hc.
    PutBe16(&d[12], static_cast<unsigned>(hc % kVistMbMaxRecords));
    PutBe16(&d[14], kVistMbMaxRecords);
    PutTime(&d[16], LocalTm(current));
    for (int i = 0; i < 3; ++i) PutBe32(&d[22 + 4 * i], 100000u * (i + 1) + static_cast<unsigned>(s));  // volume
    for (int i = 0; i < 3; ++i) PutBe32(&d[34 + 4 * i], 200000u * (i + 1) + static_cast<unsigned>(s));  // mass
    PutBe32(&d[46], 123456u);                                                                        // hundredths
    PutBe32(&d[50], 0), PutBe32(&d[54], 98765432u);                                                  // energy
    memcpy(&d[58], kVistMbExponents, 4);
  }

  // Appends the fields in rising bit order, only those set in the mask, so changing the mask moves
  // every later field. Byte 0 of the answer is the checksum and the fields follow it.
  static void Record(int s, int64_t hour, Bytes& d) {
    const VistMbRecordValues v = VistMbRecord(s, hour);
    Bytes f;
    auto be = [&f](uint32_t x, int size) {
      for (int i = size - 1; i >= 0; --i) f.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    for (int b = 0; b < 23; ++b) {
      if (!(kVistMbArchiveMask & (1u << b))) continue;
      switch (b) {
        case 0: be(v.workHundredths, 1); break;
        case 1: case 2: be(static_cast<uint32_t>(v.volume[b - 1]), 4); break;
        case 4: case 5: be(static_cast<uint32_t>(v.mass[b - 4]), 4); break;
        // The cast keeps the two's complement bits of negative values: -1000 is sent as FC 18.
        case 7: case 8: case 9: case 10: be(static_cast<uint16_t>(v.temperature[b - 7]), 2); break;
        case 11: case 12: be(v.pressure[b - 11], 1); break;
        case 14: be(static_cast<uint32_t>(v.energy), 4); break;
        case 15: be(v.status, 4); break;
        case 16: be(v.bit16, 1); break;
        case 22: be(v.bit22, 1); break;
        // A field without a simulated value still takes its full size, which keeps the ones after
        // it in place.
        default: be(0, kFieldSize[b]); break;
      }
    }
    // Sum of the field bytes modulo 256; the checksum byte itself is not included.
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    // A request too short for the whole record leaves the data zero; in a longer one the bytes
    // after the fields stay zero.
    if (d.size() < f.size() + 1) return;
    d[0] = sum;
    std::copy(f.begin(), f.end(), d.begin() + 1);
  }

  MeterOptions m_options;
  ModbusServer m_server;
  int m_systems;
};

// Ten bytes of a request with one sub-request, plus the CRC.
int VendorLength(const uint8_t* buf, size_t) { return buf[1] == 0x14 ? 12 : -1; }

}  // namespace

// Depends only on the system and the local hour of day, so the same values return every 24 hours.
// At 13 h the first volume is 1247, the first mass 2013 and the energy 5013. The second volume and
// the last temperature are negative, so a reader must treat these fields as signed.
VistMbRecordValues VistMbRecord(int system, int64_t hour) {
  VistMbRecordValues v;
  const int h = HourOfDay(hour);
  v.workHundredths = 100;
  v.volume[0] = 1234 + h, v.volume[1] = -50 - system;
  v.mass[0] = 2000 + h, v.mass[1] = 3000 + system;
  v.temperature[0] = static_cast<int16_t>(700 + 10 * system), v.temperature[1] = 400, v.temperature[2] = 250;
  v.temperature[3] = -1000;
  v.pressure[0] = 6, v.pressure[1] = 4;
  v.energy = 5000 + h;
  v.status = (1u << 25) | 1u;
  v.bit16 = 50;
  v.bit22 = 7;
  return v;
}

int VistModbusMake::FrameLength(const uint8_t* buf, size_t len) const {
  return ModbusRequestLength(buf, len, VendorLength);
}

// Names file and record, so record 4 of file 1 is "14.1.4" and that file's header "14.1.0".
std::string VistModbusMake::CommandOf(const Bytes& request) const {
  if (request[1] != 0x14) return ModbusCommandName(request);
  return "14." + std::to_string(Word(request, 4)) + "." + std::to_string(Word(request, 6));
}

std::unique_ptr<Meter> VistModbusMake::NewMeter(const MeterOptions& options) const {
  return std::unique_ptr<Meter>(new VistModbusMeter(options));
}

}  // namespace metersim
