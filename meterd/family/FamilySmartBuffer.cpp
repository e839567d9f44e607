/*
 * Decodes the bytes of meter answers into numbers and their texts. FromFrame works out how many
 * bytes of a frame may be read. A getter then checks that count with Need, assembles the raw
 * number in the byte order of its make, divides it with Scale and hands the result to Store, which
 * fills the optional output and returns the text. Getters leave the position alone, so the caller
 * advances the cursor between values. A separate constant map at the end translates VKT-7 quality
 * codes.
 */
#include "meterd/family/FamilySmartBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cursortext {

// The 64 bytes suffice for the 6 to 16 digits asked for in this file, as %g switches to an
// exponent for large and small values.
std::string General(double v, int digits) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

std::string Fixed(double v, int decimals) {
  // Fixed notation of a large double is long: size the buffer by the result.
  const int n = snprintf(nullptr, 0, "%.*f", decimals, v);
  // One byte more than the text, for the terminator snprintf writes; the resize below drops it.
  // 2.5 with 2 decimals gives n = 4, a buffer of 5 and the text "2.50".
  std::string s(static_cast<size_t>(n) + 1, '\0');
  snprintf(&s[0], s.size(), "%.*f", decimals, v);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Power 3 turns 12345 into 12.345; a negative power multiplies, so -2 turns 5 into 500.
double Scale(double raw, int power) { return power == 0 ? raw : raw / pow(10.0, power); }

// Bytes 01 02 03 04 give 0x04030201 when littleEndian is set, else 0x01020304. Each byte is cast
// before the shift, because a promoted int would overflow when 0x80 or more moves up 24 bits.
unsigned Word32(const unsigned char* p, int littleEndian) {
  if (littleEndian)
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8 | static_cast<unsigned>(p[2]) << 16 |
           static_cast<unsigned>(p[3]) << 24;
  return static_cast<unsigned>(p[3]) | static_cast<unsigned>(p[2]) << 8 | static_cast<unsigned>(p[1]) << 16 |
         static_cast<unsigned>(p[0]) << 24;
}

float SingleOfLowBytes(unsigned word, int size) {
  // Size 2 keeps the mask 0xFFFF and size 0 gives 0.0. Size 4 must skip the mask, since shifting a
  // 32-bit value by 32 is undefined.
  if (size < 4) word &= size <= 0 ? 0u : (1u << (8 * size)) - 1u;
  uint32_t bits = word;
  float f;
  // Copies the bit pattern; a cast would convert the integer's value instead.
  memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace cursortext

using namespace cursortext;

namespace {

// The remaining count of a frame: the make's rule, but never past the bytes received.
// A rule that needs a byte beyond the received ones gives 0.
int Bounded(int rule, int received) { return std::max(0, std::min(rule, received)); }

std::string Store(double v, double* out, std::string text) {
  if (out) *out = v;
  return text;
}

}  // namespace

// ------------------------------------------------------------------ OMEGA-TR

COMEGATRSmartBuffer COMEGATRSmartBuffer::FromFrame(unsigned char* frame, int received) {
  // A null frame gives an empty cursor with nothing remaining, so a later checked read fails
  // through Need or the subscript instead of touching the pointer.
  if (!frame) return COMEGATRSmartBuffer();
  int rule = 0;
  if (received >= 2) {
    switch (frame[1]) {
      // The count in byte 2 plus the three bytes before the data: a count of 8 gives 11. With 13
      // bytes received the cursor covers 11, with 9 received only 9.
      case 4: case 20: case 100: case 102: rule = received >= 3 ? frame[2] + 3 : 0; break;
      case 104: rule = 4; break;
      case 128: rule = 259; break;
      default: rule = 0;
    }
  }
  return COMEGATRSmartBuffer(frame, Bounded(rule, received));
}

// The text has six significant digits, so 1234567 reads "1.23457e+06", while out receives the full
// value.
std::string COMEGATRSmartBuffer::GetULongAsString(unsigned short size, JSONRPCparameter, int power,
                                                  int littleEndian, double* out) const {
  Need(size, 4, "GetULongAsString");
  const double v = Scale(Word32(m_pData, littleEndian), power);
  return Store(v, out, General(v, 6));
}

std::string COMEGATRSmartBuffer::GetFloatAsString(unsigned short size, JSONRPCparameter, int power,
                                                  int littleEndian, double* out) const {
  Need(size, 4, "GetFloatAsString");
  // Four bytes are read whatever size says; a smaller size only masks the assembled word.
  const double v = Scale(SingleOfLowBytes(Word32(m_pData, littleEndian), size), power);
  return Store(v, out, Fixed(v, 12));
}

std::string COMEGATRSmartBuffer::GetDoubleAsString(unsigned short size, JSONRPCparameter, int power,
                                                   int littleEndian, double* out) const {
  Need(size, 8, "GetDoubleAsString");
  // The value is split into a 32-bit whole part and a single that is added to it: 1234 and 0.5
  // give 1234.5. The power applies to the sum.
  const double v = Scale(static_cast<double>(Word32(m_pData, littleEndian)) +
                             SingleOfLowBytes(Word32(m_pData + 4, littleEndian), 4),
                         power);
  return Store(v, out, Fixed(v, 16));
}

// ------------------------------------------------------------------ VKT-9

CVKT9SmartBuffer CVKT9SmartBuffer::FromFrame(unsigned char* frame, int received) {
  if (!frame) return CVKT9SmartBuffer();
  int rule = 0;
  if (received >= 3) {
    if (frame[1] == 65) {
      // The rules for code 65 read bytes 2, 3 and 6, so a shorter frame leaves nothing readable.
      if (received < 7) {
        rule = 0;
      } else if (frame[6] == 0) {
        rule = 7;
      } else if (frame[2] == 4 || frame[2] == 5) {
        rule = 7 + 16 * frame[6];
      } else {
        // Each flag of byte 3 adds the length of one block, and byte 6 says how often the set
        // repeats. Flags 0x18 with a repeat of 2 give 7 + 2 * (44 + 106) = 307, which Bounded then
        // cuts to the bytes received.
        const int per = ((frame[3] & 0x08) ? 44 : 0) + ((frame[3] & 0x10) ? 106 : 0) + ((frame[3] & 0x20) ? 106 : 0);
        rule = 7 + frame[6] * per;
      }
    } else if (frame[1] == 66) {
      rule = 9;
    } else {
      rule = frame[2] + 3;
    }
  }
  return CVKT9SmartBuffer(frame, Bounded(rule, received));
}

std::string CVKT9SmartBuffer::GetByteAsString(unsigned short size, JSONRPCparameter, int power, int littleEndian,
                                              double* out) const {
  // In big-endian order the value is the second byte of a pair, so two bytes must be present.
  Need(size, littleEndian ? 1 : 2, "GetByteAsString");
  const double v = Scale(m_pData[littleEndian ? 0 : 1], power);
  return Store(v, out, General(v, 6));
}

std::string CVKT9SmartBuffer::GetUByteAsString(unsigned short size, JSONRPCparameter, int power,
                                               int littleEndian, double* out) const {
  Need(size, littleEndian ? 1 : 2, "GetUByteAsString");
  const double v = Scale(m_pData[littleEndian ? 0 : 1], power);
  return Store(v, out, General(v, 6));
}

// ------------------------------------------------------------------ VKT-7

std::string CVKT7SmartBuffer::MakeStringDiapason(int len) const {
  // A length of zero or less returns before the check, so it succeeds even on an exhausted cursor.
  if (len <= 0) return std::string();
  Need(len, len, "MakeStringDiapason");
  return std::string(reinterpret_cast<const char*>(m_pData), static_cast<size_t>(len));
}

std::string CVKT7SmartBuffer::GetFloatAsString(unsigned short len, JSONRPCparameter) const {
  Need(len, len, "GetFloatAsString");
  unsigned char bytes[4] = {0, 0, 0, 0};
  // Fewer than four bytes leave zeros in the high places; beyond four the rest is ignored, though
  // Need has required all of len.
  memcpy(bytes, m_pData, std::min<size_t>(len, 4));
  return General(SingleOfLowBytes(Word32(bytes, 1), 4), 6);
}

// ------------------------------------------------------------------ TV7

CTTRTV7SmartBuffer CTTRTV7SmartBuffer::FromFrame(unsigned char* frame, int received) {
  if (!frame) return CTTRTV7SmartBuffer();
  int rule = 0;
  if (received >= 2) {
    const int f = frame[1];
    // A set top bit marks a Modbus error reply, which has its own fixed length. Code 72 carries a
    // two-byte length, high byte first: 1 and 4 give 256 + 4 + 6 = 266.
    if (f & 0x80) rule = (f & 0x7F) == 72 ? 6 : 3;
    else if (f == 3) rule = received >= 3 ? frame[2] + 3 : 0;
    else if (f == 16) rule = 6;
    else if (f == 72) rule = received >= 4 ? 256 * frame[2] + frame[3] + 6 : 0;
  }
  return CTTRTV7SmartBuffer(frame, Bounded(rule, received));
}

std::string CTTRTV7SmartBuffer::GetFloatAsString(unsigned short size, JSONRPCparameter, int power, int,
                                                 double* out) const {
  Need(size, 4, "GetFloatAsString");
  const unsigned char* p = m_pData;
  // Swaps the two registers but keeps each one big-endian: bytes 00 00 3F 80 become 0x3F800000,
  // which is 1.0.
  const unsigned word = static_cast<unsigned>(p[1]) | static_cast<unsigned>(p[0]) << 8 |
                        static_cast<unsigned>(p[3]) << 16 | static_cast<unsigned>(p[2]) << 24;
  const double v = Scale(SingleOfLowBytes(word, size), power);
  return Store(v, out, Fixed(v, 12));
}

std::string CTTRTV7SmartBuffer::GetDoubleAsString(unsigned short size, JSONRPCparameter, int power, int,
                                                  double* out) const {
  Need(size, 8, "GetDoubleAsString");
  const unsigned char* p = m_pData;
  uint64_t bits = 0;
  const int order[8] = {1, 0, 3, 2, 5, 4, 7, 6};  // least significant first
  // Walks from the most significant byte down, taking p[6], p[7], p[4], p[5] and so on. Bytes 00
  // 00 00 00 00 00 3F F0 give 1.0; unlike the other makes' doubles in this file, this is a true
  // 64-bit one.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[order[i]];
  double d;
  memcpy(&d, &bits, sizeof d);
  const double v = Scale(d, power);
  return Store(v, out, Fixed(v, 16));
}

// ------------------------------------------------------------------ ESKO

namespace {
// The packed BCD digits of `n` bytes, most significant byte first; nibbles of 10 to 15
// count with their value at their place.
uint64_t PackedBcd(const unsigned char* p, int n) {
  uint64_t v = 0;
  // Each byte adds two decimal digits: 0x12 0x34 gives 12 * 100 + 34 = 1234.
  for (int i = 0; i < n; ++i) v = v * 100 + (p[i] >> 4) * 10 + (p[i] & 0x0F);
  return v;
}
}  // namespace

template <class Traits>
std::string EskoSmartBuffer<Traits>::GetBCD14AsString(unsigned short size, JSONRPCparameter, int power, int,
                                                      double* out) const {
  // this-> is required because the base class depends on Traits and its members are not found by
  // plain name.
  this->Need(size, 7, "GetBCD14AsString");
  const double v = Scale(static_cast<double>(PackedBcd(this->m_pData, 7)), power);
  // Seven bytes hold 14 digits, which a double keeps exactly and 16 significant digits print in
  // full.
  return Store(v, out, General(v, 16));
}

template <class Traits>
std::string EskoSmartBuffer<Traits>::GetBCD8AsString(unsigned short size, JSONRPCparameter, int power, int,
                                                     double* out) const {
  this->Need(size, 4, "GetBCD8AsString");
  const double v = Scale(static_cast<double>(PackedBcd(this->m_pData, 4)), power);
  return Store(v, out, General(v, 12));
}

template <class Traits>
std::string EskoSmartBuffer<Traits>::GetFloatAsString(unsigned short size, JSONRPCparameter, int power,
                                                      int littleEndian, double* out) const {
  this->Need(size, 4, "GetFloatAsString");
  const double v = Scale(SingleOfLowBytes(Word32(this->m_pData, littleEndian), size), power);
  return Store(v, out, Fixed(v, 12));
}

template <class Traits>
std::string EskoSmartBuffer<Traits>::GetDoubleAsString(unsigned short size, JSONRPCparameter, int power,
                                                       int littleEndian, double* out) const {
  this->Need(size, 8, "GetDoubleAsString");
  const double v = Scale(static_cast<double>(Word32(this->m_pData, littleEndian)) +
                             static_cast<double>(SingleOfLowBytes(Word32(this->m_pData + 4, littleEndian), 4)),
                         power);
  return Store(v, out, Fixed(v, 16));
}

// The getters are defined only here, so a further Traits needs its own line, as well as an extern
// template in the header.
template class EskoSmartBuffer<MTR06CursorTraits>;
template class EskoSmartBuffer<TM3ECursorTraits>;

// ------------------------------------------------------------------ VKT-7 quality map

const JSONRPCOPCQuality g_DefaultWrongOPCQuality = OPC_BAD;

namespace {
// Code 4 is passed on as its number through a cast, while the others use named qualities.
std::map<VKT7OPCQuality, JSONRPCOPCQuality> get_map_OPC_Quality() {
  return {{0, OPC_BAD},       {4, static_cast<JSONRPCOPCQuality>(4)}, {12, OPC_BAD_DEVICE_FAILURE},
          {64, OPC_UNCERTAIN}, {80, OPC_UNCERTAIN_NOT_ACCURATE},       {192, OPC_GOOD}};
}
}  // namespace

// Filled during static initialisation, so initialisers of globals in other source files must not
// rely on it.
const std::map<VKT7OPCQuality, JSONRPCOPCQuality> s_mapOPCQualityVKT7 = get_map_OPC_Quality();

// Uses find because the map is const and operator[] would need to insert; a code such as 8, which
// is not listed, gives the default.
JSONRPCOPCQuality OPCQualityVKT7(VKT7OPCQuality code) {
  auto it = s_mapOPCQualityVKT7.find(code);
  return it == s_mapOPCQualityVKT7.end() ? g_DefaultWrongOPCQuality : it->second;
}
