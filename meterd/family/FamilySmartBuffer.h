// The answer cursors of the low-level connector family: one checked cursor, with the
// texts, the error-log writer and the length rule of each make.
//
// A cursor is two words (position, remaining count) over bytes that belong to a link
// layer's receive buffer; it is copied freely and is valid until the next exchange on
// that link layer. Every access is checked: an index must lie in [0, remaining), an
// advance must not take remaining below 0, a getter needs as many bytes as it reads (and
// at least `size`). A failed check writes one line through the make's error-log writer
// (codes 0, 0, 0 and the check's name) and throws CDisconnectException: an answer that
// is not what the meter should send counts as a lost meter.
//
// FromFrame over a whole answer frame (OMEGA-TR, VKT-9, TV7) takes the remaining count
// from the frame's function code, but never more than the bytes received; the
// two-argument constructor of every cursor takes position and count as they are.
//
// Getters read at the position without moving it; `power` divides the value by 10 to
// that power; `littleEndian` non-zero means the byte at the position is the least
// significant; `out`, when given, receives the value. Used on one driver thread only.
#pragma once

#include <map>
#include <string>

#include "meterd/family/FamilyDebugLog.h"
#include "meterd/daemon/JSONRPCParameterMap.h"

template <class Traits>
class FamilyCursor {
 public:
  FamilyCursor() = default;
  FamilyCursor(unsigned char* data, int remaining) : m_pData(data), m_iRemaining(data ? remaining : 0) {}

  int operator[](int i) const {
    if (i < 0 || i >= m_iRemaining) Fail(Traits::kSubscriptText);
    return m_pData[i];
  }
  int operator+=(int n) {
    m_pData += n;
    m_iRemaining -= n;
    if (m_iRemaining < 0) Fail(Traits::kAdvanceText);
    return 0;
  }
  int Remaining() const { return m_iRemaining; }
  const unsigned char* Data() const { return m_pData; }
  bool Empty() const { return m_pData == nullptr; }

  // Fails with `name` unless `bytes` (and `size`) can be read at the position; for the
  // decoders of callers that read bytes themselves.
  void Need(int size, int bytes, const char* name) const {
    if (size > m_iRemaining || bytes > m_iRemaining) Fail(name);
  }

 protected:
  [[noreturn]] static void Fail(const char* name) {
    Traits::WriteLog(0, 0, 0, name);
    throw CDisconnectException();
  }

  unsigned char* m_pData = nullptr;
  int m_iRemaining = 0;
};

namespace cursortext {
// printf "%.<digits>g": the standard stream's general notation with that many
// significant digits (6 is the stream default).
std::string General(double v, int digits);
// printf "%.<decimals>f".
std::string Fixed(double v, int decimals);
// 10 to the power `power` as the divisor of a scaled value.
double Scale(double raw, int power);
// The 32-bit word of the 4 bytes at `p`, `littleEndian` choosing the order.
unsigned Word32(const unsigned char* p, int littleEndian);
// The single whose bit pattern is the low `size` bytes (at most 4) of `word`.
float SingleOfLowBytes(unsigned word, int size);
}  // namespace cursortext

#define FAMILY_CURSOR_TRAITS(Name, Subscript, Advance, Log)      \
  struct Name {                                                   \
    static constexpr const char* kSubscriptText = Subscript;      \
    static constexpr const char* kAdvanceText = Advance;          \
    static void WriteLog(int a, int b, int c, const char* text) { \
      Log(a, b, c, text);                                         \
    }                                                             \
  }

FAMILY_CURSOR_TRAITS(OMEGATRCursorTraits, "COMEGATRBuffer []", "COMEGATRBuffer +=", COMEGATRfuncWriteLog);
FAMILY_CURSOR_TRAITS(VKT9CursorTraits, "CVKT9Buffer []", "CVKT9Buffer +=", CVKT9funcWriteLog);
FAMILY_CURSOR_TRAITS(VKT7CursorTraits, "CVKT7Buffer []", "CVKT7Buffer +=", funcWriteLog);
FAMILY_CURSOR_TRAITS(TTRTV7CursorTraits, "CTTRTV7Buffer []", "CTTRTV7Buffer +=", CTTRTV7funcWriteLog);
FAMILY_CURSOR_TRAITS(MTR06CursorTraits, "CMTR06Buffer []", "CMTR06Buffer +=", CMTR06funcWriteLog);
FAMILY_CURSOR_TRAITS(TM3ECursorTraits, "CTM3EBuffer []", "CTM3EBuffer +=", CTM3EfuncWriteLog);

#undef FAMILY_CURSOR_TRAITS

class COMEGATRSmartBuffer : public FamilyCursor<OMEGATRCursorTraits> {
 public:
  using FamilyCursor::FamilyCursor;
  // Over a received frame of `received` bytes (address first).
  static COMEGATRSmartBuffer FromFrame(unsigned char* frame, int received);
  std::string GetULongAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                               double* out) const;
  std::string GetFloatAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                               double* out) const;
  std::string GetDoubleAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                                double* out) const;
};

class CVKT9SmartBuffer : public FamilyCursor<VKT9CursorTraits> {
 public:
  using FamilyCursor::FamilyCursor;
  static CVKT9SmartBuffer FromFrame(unsigned char* frame, int received);
  std::string GetByteAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                              double* out) const;
  std::string GetUByteAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                               double* out) const;
};

class CVKT7SmartBuffer : public FamilyCursor<VKT7CursorTraits> {
 public:
  using FamilyCursor::FamilyCursor;
  // The `len` bytes at the position as they are.
  std::string MakeStringDiapason(int len) const;
  // The first `len` bytes (at most 4) as a little-endian single, stream default text.
  std::string GetFloatAsString(unsigned short len, JSONRPCparameter param) const;
};

class CTTRTV7SmartBuffer : public FamilyCursor<TTRTV7CursorTraits> {
 public:
  using FamilyCursor::FamilyCursor;
  static CTTRTV7SmartBuffer FromFrame(unsigned char* frame, int received);
  // Big-endian registers, the less significant register first; `littleEndian` unused.
  std::string GetFloatAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                               double* out) const;
  std::string GetDoubleAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                                double* out) const;
};

// The ESKO getters (MTR-06 and TM-3E): packed BCD, singles, integer-plus-single.
template <class Traits>
class EskoSmartBuffer : public FamilyCursor<Traits> {
 public:
  using FamilyCursor<Traits>::FamilyCursor;
  std::string GetBCD14AsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                               double* out) const;
  std::string GetBCD8AsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                              double* out) const;
  std::string GetFloatAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                               double* out) const;
  std::string GetDoubleAsString(unsigned short size, JSONRPCparameter param, int power, int littleEndian,
                                double* out) const;
};

using CMTR06SmartBuffer = EskoSmartBuffer<MTR06CursorTraits>;
using CTM3ESmartBuffer = EskoSmartBuffer<TM3ECursorTraits>;
extern template class EskoSmartBuffer<MTR06CursorTraits>;
extern template class EskoSmartBuffer<TM3ECursorTraits>;

// The OPC quality of a VKT-7 quality code; codes outside the map give
// g_DefaultWrongOPCQuality (0, bad).
typedef int VKT7OPCQuality;
extern const JSONRPCOPCQuality g_DefaultWrongOPCQuality;
extern const std::map<VKT7OPCQuality, JSONRPCOPCQuality> s_mapOPCQualityVKT7;
JSONRPCOPCQuality OPCQualityVKT7(VKT7OPCQuality code);
