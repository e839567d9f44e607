// The link layers of the Modbus ASCII meters (OMEGA-TR and TV7): one implementation,
// two makes.
//
// A frame on the wire is ":", two upper-case hex digits per byte (high nibble first), the
// LRC as two more digits, CR, LF and one 0x00 byte. The LRC is the two's complement of a
// sum modulo 256: OMEGA-TR sums the hex characters of the request, TV7 its bytes.
// SendString writes the network address into byte 0 of the caller's request (the
// templates carry 0 there), frames it, sends it and reads one frame back (":" ... LF,
// bytes before ":" skipped), then decodes and judges it:
//
//  OMEGA-TR: an answer of 9 characters or fewer ends the exchange with an empty cursor.
//    The answer's LRC is taken when it matches either rule (the character rule of the
//    requests, or the byte rule of standard Modbus ASCII); otherwise the attempt fails.
//    An answer from another address or with another function: CDisconnectException.
//    A short data part costs an attempt (900 ms pause, flush).
//  TV7: an answer of at most 2 x (want + 1) characters, a short one or one with a wrong
//    request number ends the exchange with an empty cursor after a 900 ms pause; a wrong
//    LRC costs an attempt. The meter's error answer never throws: 0x84 / 0x85 to an
//    archive request (no record for that date) comes back as the 6-byte error answer,
//    any other as an empty cursor. Another address or function: CDisconnectException
//    unless `returnOnError`.
//
// A read that gets no frame costs an attempt (1 s pause, flush); after five attempts:
// CWrongPacketException. The returned cursor lies over the decoded answer in m_ucAnswer
// (address, function, data; no LRC), never longer than what was decoded, and is valid
// until the next exchange. Every pause and deadline goes through the LinkClock. Used on
// its driver's thread only; takes no port lock (one poll cycle at a time).
#pragma once

#include "meterd/family/FamilyLinkLayer.h"
#include "meterd/family/FamilySmartBuffer.h"

struct OMEGATRLinkNames {
  static constexpr FamilyMake kMake = FamilyMake::OMEGATR;
  static constexpr int kBufferSize = 272;
  static constexpr bool kCharacterLRC = true;
  typedef COMEGATRSmartBuffer Cursor;
};

struct TTRTV7LinkNames {
  static constexpr FamilyMake kMake = FamilyMake::TTRTV7;
  static constexpr int kBufferSize = 640;
  static constexpr bool kCharacterLRC = false;
  typedef CTTRTV7SmartBuffer Cursor;
};

template <class Names>
class CModbusAsciiLowLevelConnector : public FamilyLinkLayer<Names::kBufferSize> {
  typedef FamilyLinkLayer<Names::kBufferSize> Link;

 public:
  typedef typename Names::Cursor Cursor;
  using Link::kBufferSize;
  static const int kAttempts = 5;

  CModbusAsciiLowLevelConnector(CConnector* connector, bool led) : Link(Names::kMake, connector, led) {}

  // One exchange (above). `request` is written to (byte 0, and the TV7 LRC after it is
  // computed in the frame only); `size` must leave room for the frame in the buffers.
  Cursor SendString(unsigned char* request, unsigned short size, const char* name, bool returnOnError);

  // Reads one frame (":" to LF) into `buf`: 1 and its length in `*got`, or 0 when none
  // came before the deadline (`seconds`, moved to 2 s after each byte), or the frame was
  // broken (a second ":", a CR without ":" or twice, an LF without CR, too long).
  int ReadCount1(unsigned char* buf, int want, int* got, int seconds);

  // The decoded answer `a` of `n` bytes against the request `q`: 0 good, 255 refused
  // (an attempt or the answer is lost), or CDisconnectException (see above).
  int CheckResult(const unsigned char* q, const unsigned char* a, int n, const char* name, bool returnOnError);

  // Hex codec: pairs of digits, high first, ceil(len / 2) bytes; and two upper-case
  // digits per byte.
  static void BufFromStr(const char* text, unsigned short len, unsigned char* out, unsigned short* outLen);
  static void BufToStr(const unsigned char* in, unsigned short len, char* text, unsigned short* outLen);
  // The two's complement of the sum modulo 256 (0 for nothing).
  static unsigned char CalcCS(const unsigned char* buf, int len);
  static unsigned char mb_LRC(const unsigned char* buf, int len) { return CalcCS(buf, len); }

  // The base's members, named here because the base depends on the make.
  using Link::m_pConnector;
  using Link::m_bLed;
  using Link::m_ucNetAddr;
  using Link::m_ucLastError;
  using Link::m_ucAnswer;
  using Link::m_ucFrame;

 protected:
  using Link::m_clock;
  using Link::ClassName;
  using Link::WriteErrorLog;
  using Link::Settle;
  using Link::WriteFrame;
  using Link::DumpAtDebug;
  using Link::DumpFrame;
  using Link::DumpReceived;
  using Link::LogDone;

 private:
  // The reader's (want, seconds) for a request; false for a function it does not serve.
  static bool ReaderParameters(const unsigned char* request, int* want, int* seconds);
  int CheckOmega(const unsigned char* q, const unsigned char* a, int n, const char* name, bool returnOnError);
  int CheckTV7(const unsigned char* q, const unsigned char* a, int n, const char* name, bool returnOnError);
};

class COMEGATRLowLevelConnector : public CModbusAsciiLowLevelConnector<OMEGATRLinkNames> {
 public:
  using CModbusAsciiLowLevelConnector::CModbusAsciiLowLevelConnector;
};

class CTTRTV7LowLevelConnector : public CModbusAsciiLowLevelConnector<TTRTV7LinkNames> {
 public:
  using CModbusAsciiLowLevelConnector::CModbusAsciiLowLevelConnector;
};

extern template class CModbusAsciiLowLevelConnector<OMEGATRLinkNames>;
extern template class CModbusAsciiLowLevelConnector<TTRTV7LinkNames>;
