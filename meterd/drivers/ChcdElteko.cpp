/*
 * Turns a self-describing meter's binary answers into named readings. Each cycle runs a fixed
 * chain of requests, and each decoder leaves a member table the later ones need: templates give
 * the size of an item's properties, items give the name and value type behind an id, and the data
 * order tells which id each value belongs to. These tables are emptied at the start of a cycle,
 * while the size and name tables are filled by init. SaveConnector has to run before init, since
 * it creates the link that requests go through.
 */
#include "meterd/drivers/ChcdElteko.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/shown_text.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"

namespace {

// ------------------------------------------------------------------ the make's tables

// Value types and their sizes in bytes.
const struct {
  // Looked up with the low byte of a property's varType. Size 0 (type 30) takes nothing from the
  // answer but still adds an empty value to the item.
  ELTEKO_PR_TYPES type;
  unsigned char size;
} kTypeSizes[] = {{2, 2},  {3, 4},  {4, 4},  {5, 8},  {7, 4},  {14, 2}, {16, 1}, {17, 1},
                  {18, 2}, {19, 4}, {21, 8}, {30, 0}, {73, 4}, {74, 2}, {75, 2}, {80, 1}};

// Item names (UTF-8) the daemon knows, all of heat system 0.
const struct {
  // Compared byte for byte with the item's name after ToUtf8; items with other names are decoded
  // but not reported.
  const char* name;
  JSONRPCparameter param;
  JSONRPCParameterType type;
} kNames[] = {
    {"Qц", JP_Q1, JPT_CURRENT},      {"Gц", JP_M1, JPT_CURRENT},   {"Tц", JP_T1, JPT_CURRENT},
    {"Tцо", JP_T2, JPT_CURRENT},     {"pц", JP_P1, JPT_CURRENT},   {"pцо", JP_P2, JPT_CURRENT},
    {"Vц", JP_IQ1, JPT_INTEGRAL},    {"Mц", JP_IM1, JPT_INTEGRAL}, {"Системное время", JP_MDateTime, JPT_SYSTEM},
};

// Requests: commands.
enum : unsigned char { kTemplates = 1, kItems = 2, kDataOrder = 3, kData = 8, kBeforeData = 9 };

// Where the data of the answers start.
const size_t kDataFrom = 11, kReadDataFrom = 9;
// 15 bytes also cover the count itself, which takes bytes 11 and 12.
const size_t kShortestAnswer = 15;  // templates and items: more than 14 bytes
// Either of the two bits marks an array, as the test is for a non-zero result of the mask.
const unsigned short kArrayTypes = 0x4800;

void Error(const char* text) {
  METERD_LOG(addError, "%s", text);
}

// A cursor over an answer that never reads past its end: every read says whether it fit.
class Reader {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the reader. That is why the decoders
  // hold it in a local variable first.
  Reader(const std::vector<unsigned char>& bytes, size_t from) : m_b(bytes), m_at(from) {}
  // The position is compared first because it may start behind the end of a short answer; the
  // unsigned subtraction would then wrap to a huge number.
  bool Fits(size_t n) const { return m_at <= m_b.size() && n <= m_b.size() - m_at; }
  bool U8(unsigned char* v) {
    if (!Fits(1)) return false;
    *v = m_b[m_at++];
    return true;
  }
  bool U16(unsigned short* v) {
    // Low byte first: 0x34 0x12 reads as 0x1234. When only one byte is left nothing is consumed.
    if (!Fits(2)) return false;
    *v = static_cast<unsigned short>(m_b[m_at] | (m_b[m_at + 1] << 8));
    m_at += 2;
    return true;
  }
  bool Raw(size_t n, std::vector<unsigned char>* out) {
    if (!Fits(n)) return false;
    out->assign(m_b.begin() + static_cast<long>(m_at), m_b.begin() + static_cast<long>(m_at + n));
    m_at += n;
    return true;
  }
  // A 0-terminated string in the meter's code page, as UTF-8.
  bool Text(std::string* out) {
    // Looks for the 0 before taking anything, so a string without one fails and leaves the
    // position where it was.
    size_t end = m_at;
    while (end < m_b.size() && m_b[end] != 0) ++end;
    if (end >= m_b.size()) return false;
    *out = ChcdElteko::ToUtf8(std::vector<unsigned char>(m_b.begin() + static_cast<long>(m_at),
                                                         m_b.begin() + static_cast<long>(end)));
    // Steps over the 0 too; an empty string therefore takes one byte.
    m_at = end + 1;
    return true;
  }

 private:
  const std::vector<unsigned char>& m_b;
  size_t m_at;
};

std::vector<unsigned char> Bytes(const std::list<unsigned char>* answer) {
  return std::vector<unsigned char>(answer->begin(), answer->end());
}

// Templates and items: more than 14 bytes, a count at byte 11.
bool CountedAnswer(const std::vector<unsigned char>& b, Reader* r, unsigned short* count) {
  // The length test comes first, so an answer that is too short is refused even if its count could
  // be read.
  return b.size() >= kShortestAnswer && r->U16(count);
}

std::string ValueText(double v) {
  char buf[32];
  // %g keeps six significant digits and drops trailing zeros: 21.5 stays 21.5, while 1234567
  // becomes 1.23457e+06.
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

// The result is not a code point but one or two UTF-8 bytes packed in memory order, with a second
// byte of 0 when the character needs only one.
unsigned short ChcdElteko::dtow(unsigned char c) {
  unsigned char first = c, second = 0;
  // The letters lie in two runs because UTF-8 changes its first byte in the middle of the
  // alphabet: 0x80 becomes D0 90, 0xAF becomes D0 BF, and 0xE0 goes on with D1 80.
  if (c >= 0x80 && c <= 0xAF) first = 0xD0, second = static_cast<unsigned char>(c + 0x10);
  else if (c >= 0xE0 && c <= 0xEF) first = 0xD1, second = static_cast<unsigned char>(c - 0x60);
  else if (c == 0xF0) first = 0xD1, second = 0x91;  // as the meter's table has it
  else if (c == 0xF1) first = 0xD0, second = 0x81;
  unsigned short w = 0;
  const unsigned char bytes[2] = {first, second};
  memcpy(&w, bytes, 2);
  return w;
}

std::string ChcdElteko::ToUtf8(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    const unsigned short w = dtow(c);
    unsigned char u[2];
    // Undoes dtow's memcpy in the same way, so the byte order of the machine doesn't matter.
    // Shifting the value instead would swap the bytes on some machines.
    memcpy(u, &w, 2);
    out.push_back(static_cast<char>(u[0]));
    if (u[1]) out.push_back(static_cast<char>(u[1]));
  }
  return out;
}

ChcdElteko::ChcdElteko() { METERD_LOG(addDebug, "%s", "ChcdELTEKO::start HELLO ELTEKO"); }

void ChcdElteko::SaveConnector(CConnector* port) {
  // A new link replaces the old one together with its settings, so the network address is set
  // again after this. Without a "serial" setting no address is set here.
  m_pEltekoConnector.reset(new CEltekoConnector(port));
  // The network number is 32 bits wide.
  if (m_driverSettings.count("serial"))
    m_pEltekoConnector->setNetAddress(SerialAddress("ChcdELTEKO::SaveConnector", 0, UINT32_MAX, 1));
}

void ChcdElteko::initTypeMap() {
  // insert leaves existing keys alone, so running init again changes nothing in either map.
  for (const auto& t : kTypeSizes) m_typeSizes.insert({t.type, t.size});
}

void ChcdElteko::initParameterMap() {
  for (const auto& n : kNames) m_parameterMap.insert({n.name, {n.param, n.type, 0}});
}

void ChcdElteko::init() {
  initTypeMap();
  initParameterMap();
  // A meter that does not answer a connect frame is not there.
  m_pEltekoConnector->sendConnect();
  // Kept in a variable so that the connection is closed in both cases before a silent meter leads
  // to the exception.
  const bool answered = m_pEltekoConnector->LastConnectAnswered();
  m_pEltekoConnector->sendDisConnect();
  if (!answered) {
    Error("ChcdELTEKO::init - FAILED. The meter does not answer.");
    throw CDisconnectException();
  }
}

std::list<OneParameterFromHCD> ChcdElteko::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  // A fixed text; no request is sent for it, so it is reported whether or not the meter can be
  // reached.
  out.emplace_back(JP_MeterModel, JPT_SYSTEM, "ЭЛТЕКО ТС555", "", OPC_GOOD, 0, 0, Now());
  return out;
}

bool ChcdElteko::Request(unsigned char command, std::list<unsigned char>* answer) {
  const int rc = m_pEltekoConnector->SendReadRequest(command, 0, nullptr, answer);
  // A reply to the connect frame counts even if the request then failed. The flag is only ever set
  // here, and the cycle clears it at its start.
  if (rc == 1 || m_pEltekoConnector->LastConnectAnswered()) m_answered = true;
  return rc == 1;
}

std::list<OneParameterFromHCD> ChcdElteko::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  // The decoders only add to these tables. Old entries would win over new ones in the maps,
  // because insert doesn't overwrite, and the data order would grow with each cycle.
  m_templates.clear();
  m_items.clear();
  m_dataOrder.clear();
  m_data.clear();
  m_answered = false;
  METERD_LOG(addDebug, "ChcdELTEKO::get_all_curtime_cur_integ_values");
  // A step that fails ends the cycle with an empty list; a cycle in which the meter
  // answered nothing at all has lost it.
  auto fail = [&](const char* line) {
    // The error line is written in both cases. If just one earlier request of the cycle got a
    // reply, the meter counts as present and the caller gets an empty list instead of the
    // exception.
    Error(line);
    if (!m_answered) throw CDisconnectException();
    return std::list<OneParameterFromHCD>();
  };
  std::list<unsigned char> answer;
  // A decoder runs only if its request succeeded. The order is fixed: items can't be split without
  // templates, nor data without items and data order.
  if (!Request(kTemplates, &answer) || !parseEltekoTemplate(&answer, &m_templates))
    return fail("ChcdELTEKO::parseEltekoTemplate - FAILED.");
  if (!Request(kItems, &answer) || !parseEltekoItems(&answer, &m_items))
    return fail("ChcdELTEKO::parseEltekoItems - FAILED.");
  if (!Request(kDataOrder, &answer) || !parseEltekoDataOrder(&answer, &m_dataOrder))
    return fail("ChcdELTEKO::parseEltekoDataOrder - FAILED.");
  m_pEltekoConnector->setDevId(1);
  m_pEltekoConnector->updateOEMId();
  // The result is not looked at, so a failure here doesn't end the cycle, though a reply still
  // sets m_answered.
  Request(kBeforeData, &answer);
  if (!Request(kData, &answer) || !parseEltekReadData(&answer, &m_data))
    return fail("ChcdELTEKO::parseEltekReadData - FAILED.");

  // Taken once, so all readings of a cycle carry the same time.
  const long now = Now();
  for (const _ELTEKO_DATA_INSTANCE& d : m_data) {
    auto item = m_items.find(d.idItem);
    if (item == m_items.end()) continue;
    auto entry = m_parameterMap.find(item->second.nameItem);
    if (entry == m_parameterMap.end()) continue;
    METERD_LOG(addDebug, "ChcdELTEKO::get_all_curtime_cur_integ_values nameItem = %s", showntext::shown(item->second.nameItem).c_str());
    // Values whose quality bit is 0 are passed on as well, marked OPC_BAD.
    out.emplace_back(entry->second.param, entry->second.type, d.value, "",
                     static_cast<JSONRPCOPCQuality>(d.quality), 0, entry->second.system, now);
  }
  return out;
}

int ChcdElteko::parseEltekoTemplate(std::list<unsigned char>* answer,
                                    std::map<unsigned short, _ELTEKO_TEMPLATE>* templates) {
  const std::vector<unsigned char> b = Bytes(answer);
  Reader r(b, kDataFrom);
  unsigned short count = 0;
  if (!CountedAnswer(b, &r, &count)) return 0;
  METERD_LOG(addDebug, "ChcdELTEKO::parseEltekoTemplate count = %d, answer %d bytes", count, static_cast<int>(b.size()));
  for (int i = 0; i < count; ++i) {
    _ELTEKO_TEMPLATE t;
    // The reads run from left to right and stop at the first that doesn't fit, so their order here
    // is the byte order of the record. The two counts at its end say how many state names and then
    // property descriptors follow.
    if (!r.U16(&t.idTempl) || !r.U16(&t.EUType) || !r.Text(&t.nameAtr) || !r.U8(&t.cAtr) || !r.U8(&t.cPrm)) return 0;
    for (int k = 0; k < t.cAtr; ++k) {
      std::string name;
      if (!r.Text(&name)) return 0;
      t.stateName.push_back(name);
    }
    for (int k = 0; k < t.cPrm; ++k) {
      _PROPERTY_DESCRIPTOR p;
      if (!r.U16(&p.propId) || !r.U16(&p.varType)) return 0;
      t.properties.push_back(p);
    }
    METERD_LOG(addDebug, "ChcdELTEKO::parseEltekoTemplate idTempl = %d, EUType = %d, nameAtr = %s, cAtr = %d, cPrm = %d", t.idTempl,
          t.EUType, showntext::shown(t.nameAtr).c_str(), t.cAtr, t.cPrm);
    // The first template with an id is kept; a later duplicate is read past but not stored.
    templates->insert({t.idTempl, t});
  }
  return 1;
}

// Takes the layouts from m_templates, not from an argument, so parseEltekoTemplate must have
// filled that member first.
int ChcdElteko::parseEltekoItems(std::list<unsigned char>* answer,
                                 std::map<unsigned short, _ELTEKO_ITEM_INSTANCE>* items) {
  const std::vector<unsigned char> b = Bytes(answer);
  Reader r(b, kDataFrom);
  unsigned short count = 0;
  if (!CountedAnswer(b, &r, &count)) return 0;
  METERD_LOG(addDebug, "ChcdELTEKO::parseEltekoItems count = %d", count);
  for (int i = 0; i < count; ++i) {
    _ELTEKO_ITEM_INSTANCE it;
    if (!r.U16(&it.idTempl) || !r.U16(&it.idItem) || !r.U16(&it.idParent) || !r.U8(&it.flags) ||
        !r.U8(&it.typeItem) || !r.Text(&it.nameItem))
      return 0;
    auto templ = m_templates.find(it.idTempl);
    if (templ == m_templates.end()) {
      METERD_LOG(addError, "WARNING! WARNING! WARNING! ChcdELTEKO::parseEltekoItem eItem.idTempl = %d", it.idTempl);
      // Without the template the length of this item's values is unknown, and so is the place
      // where the next item starts. Skipping just this one isn't possible.
      return 0;
    }
    for (size_t k = 0; k < templ->second.properties.size(); ++k) {
      const unsigned short varType = templ->second.properties[k].varType;
      int size = 0;
      // An array brings its own sizes in a 6-byte header, so the size table isn't asked. With 3
      // entries of 4 bytes it takes 6 + 12 = 18 bytes in all.
      if (varType & kArrayTypes) {
        unsigned short entries = 0, dims = 0, elem = 0;
        if (!r.U16(&entries) || !r.U16(&dims) || !r.U16(&elem)) return 0;
        for (int e = 0; e < entries; ++e) {
          std::vector<unsigned char> v;
          if (!r.Raw(elem, &v)) return 0;
          it.values.push_back(v);
        }
        size = entries * elem;
      } else {
        // Only the low byte names the type. One that isn't in the table ends the decoding, because
        // the next property can't be located.
        auto known = m_typeSizes.find(static_cast<ELTEKO_PR_TYPES>(varType & 0xFF));
        if (known == m_typeSizes.end()) {
          METERD_LOG(addError, "ChcdELTEKO::parseEltekoItems - unknown value type %d.", varType & 0xFF);
          return 0;
        }
        std::vector<unsigned char> v;
        if (!r.Raw(known->second, &v)) return 0;
        it.values.push_back(v);
        size = known->second;
      }
      METERD_LOG(addDebug, "ChcdELTEKO::parseEltekoItems cPrms i = %d; typeProp = %d; szPrm = %d;", static_cast<int>(k),
            varType & 0xFF, size);
    }
    items->insert({it.idItem, it});
  }
  return 1;
}

int ChcdElteko::parseEltekoDataOrder(std::list<unsigned char>* answer, std::list<unsigned short>* order) {
  const std::vector<unsigned char> b = Bytes(answer);
  if (b.size() < 2) return 0;
  const int length = b[0] | (b[1] << 8);
  // The first two bytes hold the answer's length, and the ids fill what lies behind byte 10:
  // length 17 gives (17 - 11) / 2 = 3 ids. A length below 11 gives no ids and still counts as
  // success; one that claims more than arrived fails at the read.
  const int count = length >= static_cast<int>(kDataFrom) ? (length - static_cast<int>(kDataFrom)) / 2 : 0;
  METERD_LOG(addDebug, "ChcdELTEKO::parseEltekoDataOrder count = %d", count);
  Reader r(b, kDataFrom);
  for (int i = 0; i < count; ++i) {
    unsigned short id = 0;
    if (!r.U16(&id)) return 0;
    METERD_LOG(addDebug, "ChcdELTEKO::parseEltekoDataOrder item %d", id);
    order->push_back(id);
  }
  return 1;
}

int ChcdElteko::parseEltekReadData(std::list<unsigned char>* answer, std::list<_ELTEKO_DATA_INSTANCE>* data) {
  const std::vector<unsigned char> b = Bytes(answer);
  Reader r(b, kReadDataFrom);
  // The data carry neither ids nor a count. The position in m_dataOrder alone ties a value to its
  // item, so a wrong width would shift all values after it.
  for (unsigned short id : m_dataOrder) {
    auto found = m_items.find(id);
    // An id without an item gets type 0, which no case handles, so it ends in the default branch
    // like an unknown type.
    const unsigned char type = found == m_items.end() ? 0 : found->second.typeItem;
    std::vector<unsigned char> v;
    std::string text;
    switch (type) {
      case 2:
        if (!r.Raw(2, &v)) return 0;
        text = std::to_string(v[0] | (v[1] << 8));
        break;
      case 4: {
        if (!r.Raw(4, &v)) return 0;
        // The top byte is widened before the shift, since 0x80 or more shifted by 24 doesn't fit
        // an int. The bits are then copied into a float: 00 00 AC 41 gives 0x41AC0000, which is
        // 21.5.
        const uint32_t u = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
        float f;
        memcpy(&f, &u, 4);
        text = ValueText(f);
        break;
      }
      case 16:
        if (!r.Raw(1, &v)) return 0;
        text = showntext::shown(std::string(1, static_cast<char>(v[0])));  // a character of the meter's
        break;
      case 19:
        if (!r.Raw(4, &v)) return 0;
        // Unsigned, so FF FF FF FF becomes 4294967295 and not -1.
        text = std::to_string(v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24));
        break;
      default:
        METERD_LOG(addError, "ChcdELTEKO::parseEltekReadData - item %d of unknown type %d.", id, type);
        return 0;
    }
    METERD_LOG(addDebug, "ChcdELTEKO::parseEltekReadData item %d = %s", id, text.c_str());
    // The quality is provisional, as the bits come only after the last value.
    data->push_back({id, text, OPC_BAD});
  }
  std::vector<unsigned char> bits;
  // One bit per value, rounded up to whole bytes: 9 values take 2. The size of the list stands for
  // the number of values, so the caller must pass it in empty.
  if (!r.Raw((data->size() + 7) / 8, &bits)) return 0;
  size_t i = 0;
  for (_ELTEKO_DATA_INSTANCE& d : *data) {
    // The lowest bit comes first: the value at index 10 has bit 2 of byte 1.
    d.quality = (bits[i / 8] >> (i % 8)) & 1 ? OPC_GOOD : OPC_BAD;
    METERD_LOG(addDebug, "ChcdELTEKO::parseEltekReadData item %d quality %d", d.idItem, d.quality);
    ++i;
  }
  return 1;
}

namespace {
// Constructed during static initialization, which registers the driver without a call from
// elsewhere in this code.
const RegisterDriver kRegistration({"ChcdElteko", {{14, "elteko-ts555", KeyMatch::Whole}}, &NewDriver<ChcdElteko>});
}  // namespace
