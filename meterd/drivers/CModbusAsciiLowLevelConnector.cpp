/*
 * Turns a binary request into a Modbus ASCII frame, exchanges it with the meter and hands back the
 * decoded, judged answer. SendString leads: it encodes the request once, then in each attempt
 * writes the frame, lets ReadCount1 collect characters in m_ucAnswer, decodes them into a local
 * buffer, checks the LRC and asks CheckResult for a verdict. Only an accepted answer is copied
 * back over the characters in m_ucAnswer, where the returned cursor points. The make's
 * kCharacterLRC selects the LRC rule, the served functions, the judge and what a refused answer
 * costs. m_ucLastError carries the verdict, 0 or 255.
 */
#include "meterd/drivers/CModbusAsciiLowLevelConnector.h"

#include <cstring>

#include "common/checksums.h"
#include "meterd/daemon/logger.h"

namespace {

// Lower-case digits are accepted as well, although BufToStr writes upper case. -1 keeps a bad
// character apart from a real '0'.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// Takes two characters per step, so `out` needs room for half of `len`, rounded up. "1G" gives
// 0x10, and an empty text gives a length of 0.
template <class Names>
void CModbusAsciiLowLevelConnector<Names>::BufFromStr(const char* text, unsigned short len, unsigned char* out,
                                                      unsigned short* outLen) {
  unsigned short n = 0;
  for (unsigned short i = 0; i < len; i += 2) {
    // A character that is no hex digit counts as 0; the LRC then refuses the frame.
    const int hi = HexValue(text[i]);
    // An odd last digit becomes the high half of its byte: "ABC" gives AB C0.
    const int lo = i + 1 < len ? HexValue(text[i + 1]) : 0;
    out[n++] = static_cast<unsigned char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  *outLen = n;
}

// Writes no terminating zero; `text` needs 2 x `len` characters, and SendString puts the frame's
// end behind them itself.
template <class Names>
void CModbusAsciiLowLevelConnector<Names>::BufToStr(const unsigned char* in, unsigned short len, char* text,
                                                    unsigned short* outLen) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (unsigned short i = 0; i < len; ++i) {
    text[2 * i] = kDigits[in[i] >> 4];
    text[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  *outLen = static_cast<unsigned short>(2 * len);
}

template <class Names>
unsigned char CModbusAsciiLowLevelConnector<Names>::CalcCS(const unsigned char* buf, int len) {
  return Lrc(buf, static_cast<size_t>(len));
}

// When the function is not served, `want` and `seconds` are left untouched, so the caller must set
// them first. `want` does not limit the read: ReadCount1 only logs it, and SendString uses it for
// TV7 as the least size of an answer.
template <class Names>
bool CModbusAsciiLowLevelConnector<Names>::ReaderParameters(const unsigned char* request, int* want, int* seconds) {
  const unsigned char f = request[1];
  if (Names::kCharacterLRC) {
    switch (f) {
      case 0x04: *want = 7, *seconds = 4; return true;
      case 0x14: *want = 9, *seconds = 4; return true;
      case 0x64:
        if (request[2] == 1) *want = 15, *seconds = 4;
        else *want = 7, *seconds = 5;
        return true;
      case 0x66: *want = 7, *seconds = 4; return true;
      case 0x68: *want = 13, *seconds = 5; return true;
      default: return false;
    }
  }
  switch (f) {
    case 0x03: *want = 4, *seconds = 4; return true;
    case 0x48: *want = 7, *seconds = 4; return true;
    default: return false;
  }
}

template <class Names>
int CModbusAsciiLowLevelConnector<Names>::ReadCount1(unsigned char* buf, int want, int* got, int seconds) {
  const char* cls = ClassName();
  // With a 272-byte buffer the limit is 271: a CR or other byte is stored at index 270 at the
  // highest, and an LF is refused once 271 bytes are held. `*got` is therefore at most 271, and
  // the write never passes the buffer.
  const int limit = kBufferSize - 1;  // the highest count a CR or other byte may come at
  METERD_LOG(addDebug, "%s::ReadCount: want read %d bytes\r\n", cls, want);
  long long deadline = m_clock->NowMs() + 1000LL * seconds;
  int count = 0;
  bool colon = false, cr = false, lastFailed = false;
  while (m_clock->NowMs() < deadline) {
    unsigned char b;
    const int rc = m_pConnector->ReadBuffer(&b, 1, m_bLed);
    // A failed read does not end the wait; the loop tries again until the deadline, which only a
    // received byte moves.
    if (rc < 0) {
      METERD_LOG(addError, "%s::ReadCount: ret -1, already read - \"%d\"!!!\r\n", cls, count);
      lastFailed = true;
      continue;
    }
    lastFailed = false;
    if (rc == 0) {
      m_clock->SleepMs(10);
      continue;
    }
    // The first byte replaces the longer wait for an answer with 2 s of allowed silence. Bytes
    // skipped ahead of the colon renew it too.
    deadline = m_clock->NowMs() + 2000;
    if (b == ':') {
      METERD_LOG(addWarning, "%s::ReadCount - got 0x3a(:), cnt %d \r\n", cls, count);
      // A second colon means that two frames ran together; the read is given up instead of
      // starting over at the new colon.
      if (colon) return 0;
      colon = true;
      buf[0] = b;
      count = 1;
    } else if (b == 0x0D) {
      METERD_LOG(addWarning, "%s::ReadCount - got 0x0d(CR), cnt %d \r\n", cls, count);
      if (!colon || cr || count > limit - 1) return 0;
      cr = true;
      buf[count++] = b;
    } else if (b == 0x0A) {
      METERD_LOG(addWarning, "%s::ReadCount - got 0x0a(LF), cnt %d \r\n", cls, count);
      if (!colon) continue;
      if (!cr || count >= limit) return 0;
      // The length includes the colon, CR and LF, which SendString subtracts before decoding.
      buf[count] = b;
      *got = count + 1;
      METERD_LOG(addWarning, "%s::ReadCount - Read full string %d\r\n", cls, *got);
      return 1;
    } else {
      if (!colon) continue;
      if (count > limit - 1) return 0;
      buf[count++] = b;
    }
  }
  // Reached only at the deadline. The line is logged again just when the last read failed, which
  // tells a port error from a silent meter.
  if (lastFailed) METERD_LOG(addError, "%s::ReadCount: ret -1, already read - \"%d\"!!!\r\n", cls, count);
  return 0;
}

// Both judges are compiled for both makes, since the choice is a plain conditional. The result
// must fit an unsigned char because SendString stores it in m_ucLastError.
template <class Names>
int CModbusAsciiLowLevelConnector<Names>::CheckResult(const unsigned char* q, const unsigned char* a, int n,
                                                      const char* name, bool returnOnError) {
  return Names::kCharacterLRC ? CheckOmega(q, a, n, name, returnOnError) : CheckTV7(q, a, n, name, returnOnError);
}

// Address and function are compared first, as the length rules depend on the function. With
// `returnOnError` a mismatch gives 255 instead of the exception; a wrong length gives 255 either
// way.
template <class Names>
int CModbusAsciiLowLevelConnector<Names>::CheckOmega(const unsigned char* q, const unsigned char* a, int n,
                                                     const char* name, bool returnOnError) {
  const char* cls = ClassName();
  // The decoder gives at least four bytes (an answer of more than 9 characters).
  if (a[0] != q[0]) {
    METERD_LOG(addError, "%s::CheckResult - Error on return answer. Wrong addr: sent %X, ret %X\r\n", cls, q[0], a[0]);
    if (returnOnError) return 255;
    throw CDisconnectException();
  }
  if (a[1] != q[1]) {
    METERD_LOG(addError, "%s::CheckResult - Error on return answer. Wrong func: sent %X, ret %X\r\n", cls, q[1], a[1]);
    if (returnOnError) return 255;
    throw CDisconnectException();
  }
  const unsigned char f = a[1];
  // This function's answer is not measured by a byte count in a[2]; only a minimum length is
  // asked.
  if (f == 0x68) {
    if (n >= 4) return 0;
    METERD_LOG(addError, "%s::CheckResult:Func %02X - wrong data len, need 4, got x%02x\r\n", cls, f, n);
    return 255;
  }
  if (f == 0x04 || f == 0x14 || f == 0x64 || f == 0x66) {
    if (f == 0x64 && a[2] != 0 && q[2] == 1 && a[3] != 0)
      METERD_LOG(addError, "%s::CheckResult - Error on return answer. Code error %X. Function %X\r\n", cls, a[3], 0x64);
    // An answer without data is logged but not refused: the length rule below then asks for 3
    // bytes only.
    if (a[2] == 0) {
      WriteErrorLog(f, 0, a[0], name);
      METERD_LOG(addError, "%s::CheckResult - No data in returned answer. Func %02X\r\n", cls, f);
    }
    // The 3 are address, function and the count itself, as `n` excludes the LRC. With a[2] = 4, 7
    // bytes are enough, and a longer answer passes too.
    if (n >= a[2] + 3) return 0;
    METERD_LOG(addError, "%s::CheckResult:Func %02X - wrong data len, need x%02x+3, got x%02x\r\n", cls, f, a[2], n);
    return 255;
  }
  // SendString does not come here: ReaderParameters serves exactly the functions judged above, and
  // others are never read.
  METERD_LOG(addError, "%s::CheckResult - Error on return answer. Wrong cmd: sent %X, ret %X\r\n", cls, q[2], a[2]);
  if (returnOnError) return 255;
  throw CDisconnectException();
}

template <class Names>
int CModbusAsciiLowLevelConnector<Names>::CheckTV7(const unsigned char* q, const unsigned char* a, int n,
                                                   const char* name, bool returnOnError) {
  const char* cls = ClassName();
  // The decoder gives at least four bytes (an answer longer than 10 characters).
  if (q[0] != 0 && a[0] != q[0]) {
    METERD_LOG(addError, "%s::CheckResult - Error on return answer. Wrong addr: sent %X, ret %X\r\n", cls, q[0], a[0]);
    if (returnOnError) return 255;
    throw CDisconnectException();
  }
  // Bit 7 is masked because the meter sets it in an error answer; such an answer must get past
  // this test to be sorted below.
  if ((a[1] & 0x7F) != (q[1] & 0x7F)) {
    METERD_LOG(addError, "%s::CheckResult - Error on return answer. Wrong func: sent x%02X, ret x%02X\r\n", cls, q[1],
              a[1]);
    if (returnOnError) return 255;
    throw CDisconnectException();
  }
  const unsigned char f = a[1] & 0x7F;
  if (a[1] & 0x80) {
    // Returns 0 although the meter reported an error, so the caller receives the error answer
    // itself and has to look at bit 7 of its function byte before using data.
    if (f == 0x48 && (a[2] == 0x84 || a[2] == 0x85)) {
      METERD_LOG(addError, "%s::CheckResult - func x%02X failed with error rd x%02X(NoData), wr x%02X\r\n", cls, f, a[2],
                a[3]);
      return 0;
    }
    if (f == 0x48)
      METERD_LOG(addError, "%s::CheckResult - func x%02X failed with error rd x%02X, wr x%02X\r\n", cls, f, a[2], a[3]);
    else
      METERD_LOG(addError, "%s::CheckResult - func x%02X failed with error x%02X\r\n", cls, f, a[2]);
    // SendString passes true for an answer with bit 7 set, so the exception is left to direct
    // callers that pass false.
    if (returnOnError) return 255;
    throw CDisconnectException();
  }
  if (f == 0x03) {
    if (a[2] == 0) {
      WriteErrorLog(f, 0, a[0], name);
      METERD_LOG(addError, "%s::CheckResult - No data in returned answer. Func x%02X\r\n", cls, f);
    }
    if (n >= a[2] + 3) return 0;
    METERD_LOG(addError, "%s::CheckResult:Func %02X - wrong data len, need x%02x+3, got x%02x\r\n", cls, f, a[2], n);
    return 255;
  }
  if (f == 0x48) {
    // Must come before the bytes at 4 and 5 are compared, so that these are received ones.
    if (n <= 7) {
      METERD_LOG(addError, "%s::CheckResult:Func x%02X - wrong data len, need >=8, got x%02x\r\n", cls, f, n);
      return 255;
    }
    if (a[2] == 0 && a[3] == 0) {
      WriteErrorLog(f, 0, a[0], name);
      METERD_LOG(addError, "%s::CheckResult - No data in returned answer. Func x%02X\r\n", cls, f);
    }
    // The request number is sent high byte first in bytes 12 and 13 (01 2C is 300) and must come
    // back in bytes 4 and 5, so an answer to another request is not taken for this one. A 0x48
    // request must therefore hold at least 14 bytes.
    const int sent = q[12] << 8 | q[13], echoed = a[4] << 8 | a[5];
    if (sent != echoed) {
      WriteErrorLog(f, 0, a[0], name);
      METERD_LOG(addError, "%s::CheckResult - wrong rqst number returned, need x%X, got x%X. Func x%02X\r\n", cls, sent,
                echoed, f);
      return 255;
    }
    return 0;
  }
  METERD_LOG(addError, "%s::CheckResult - Error on return answer. Wrong cmd: sent x%02X, ret x%02X\r\n", cls, q[1], a[1]);
  if (returnOnError) return 255;
  throw CDisconnectException();
}

// The frame takes 2 x (size + 1) + 4 characters: the digits of request and LRC, the colon, CR, LF
// and the zero byte. In 272 bytes a request of 133 just fits (2 x 134 + 4 = 272); 134 throws
// before anything is sent. An exception from CheckResult leaves at once, without a further
// attempt.
template <class Names>
typename CModbusAsciiLowLevelConnector<Names>::Cursor CModbusAsciiLowLevelConnector<Names>::SendString(
    unsigned char* request, unsigned short size, const char* name, bool returnOnError) {
  const char* cls = ClassName();
  // Requests are the drivers' templates; one that does not fit the frame is a fault.
  if (size < 2 || 2 * (size + 1) + 4 > kBufferSize) throw CDisconnectException();
  request[0] = m_ucNetAddr;
  unsigned short hexLen = 0;
  int frameLen;
  m_ucFrame[0] = ':';
  if (Names::kCharacterLRC) {
    BufToStr(request, size, reinterpret_cast<char*>(m_ucFrame + 1), &hexLen);
    // Summed over the digits already in the frame. For the bytes 01 04 these are "0104": 0x30 +
    // 0x31 + 0x30 + 0x34 = 0xC5, so the LRC is 0x3B.
    const unsigned char lrc = CalcCS(m_ucFrame + 1, hexLen);
    unsigned short lrcLen = 0;
    BufToStr(&lrc, 1, reinterpret_cast<char*>(m_ucFrame + 1 + hexLen), &lrcLen);
    hexLen = static_cast<unsigned short>(hexLen + lrcLen);
  } else {
    unsigned char withLrc[kBufferSize];
    // The LRC is appended to a copy, so the caller's array needs no spare byte. Here the bytes are
    // summed: 01 03 gives 04 and the LRC 0xFC.
    memcpy(withLrc, request, size);
    withLrc[size] = CalcCS(request, size);
    METERD_LOG(addDebug, "%s::SendString:CS 0x%X\r\n", cls, withLrc[size]);
    DumpAtDebug(withLrc, size + 1, "\r\n", "%s:: cmd buffer: \r\n", cls);
    BufToStr(withLrc, static_cast<unsigned short>(size + 1), reinterpret_cast<char*>(m_ucFrame + 1), &hexLen);
  }
  m_ucFrame[1 + hexLen] = 0x0D;
  m_ucFrame[2 + hexLen] = 0x0A;
  m_ucFrame[3 + hexLen] = 0x00;
  frameLen = hexLen + 4;
  METERD_LOG(addDebug, "%s::SendString: net_addr %d, buff size %u, pack size %d\r", cls, m_ucNetAddr, size, frameLen);
  m_ucLastError = 0;

  int want = 0, seconds = 0;
  // For a function that is not served the frame is still written, but no answer is read; each
  // attempt fails and the call ends in CWrongPacketException.
  const bool served = ReaderParameters(request, &want, &seconds);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    memset(m_ucAnswer, 0, sizeof m_ucAnswer);
    DumpFrame(frameLen);
    m_clock->SleepMs(10);
    bool failed = false;
    if (!WriteFrame(frameLen)) failed = true;
    int got = 0;
    if (!failed) {
      m_clock->SleepMs(100);
      if (!served || !ReadCount1(m_ucAnswer, want, &got, seconds)) {
        METERD_LOG(addDebug, "%s::SendString: cmd x%X failed!!!\r", cls, request[1]);
        failed = true;
      }
    }
    if (!failed) {
      DumpReceived(got);
      // A separate buffer is needed because the character LRC is still to be taken over the digits
      // in m_ucAnswer.
      unsigned char decoded[kBufferSize] = {};
      unsigned short count = 0;
      if (Names::kCharacterLRC) {
        if (got <= 9) {
          // Too short to hold an address, a function and a byte count: no answer.
          LogDone();
          return Cursor();
        }
        METERD_LOG(addDebug, "Check LRC\r\n");
        // Leaves out the colon, two LRC digits, CR and LF: 19 characters hold 14 digits, or 7
        // bytes.
        const int digits = got - 5;
        BufFromStr(reinterpret_cast<char*>(m_ucAnswer + 1), static_cast<unsigned short>(digits), decoded, &count);
        unsigned char received = 0;
        unsigned short one = 0;
        BufFromStr(reinterpret_cast<char*>(m_ucAnswer + 1 + digits), 2, &received, &one);
        const unsigned char byChars = CalcCS(m_ucAnswer + 1, digits), byBytes = CalcCS(decoded, count);
        if (received != byChars && received != byBytes) {
          METERD_LOG(addCritical, "%s::SendString - WRONG CS: x%02x, got x%02x\r\n", cls, byChars, received);
          failed = true;
        } else {
          METERD_LOG(addDebug, "%s::SendString: has %d bytes from response\n", cls, count);
          m_ucLastError = static_cast<unsigned char>(CheckResult(request, decoded, count, name, returnOnError));
          LogDone();
          // The `continue` also passes over the reset at the loop's end, so the 255 stays in
          // m_ucLastError as the next attempt begins.
          if (m_ucLastError != 0) {
            Settle(900);
            continue;  // the refused answer costs the attempt, without the 1 s pause
          }
        }
      } else {
        // The bound lets the shortest error answers through. For 0x03 `want` is 4, so 10
        // characters are refused and 11 pass: colon, four bytes with the LRC, CR, LF. For 0x48 it
        // is 7, and 17 pass.
        if (got <= 2 * (want + 1)) {
          m_ucLastError = 255;
        } else {
          // Only colon, CR and LF are left out, so the LRC is decoded as the last byte and taken
          // off again once it has matched.
          BufFromStr(reinterpret_cast<char*>(m_ucAnswer + 1), static_cast<unsigned short>(got - 3), decoded, &count);
          METERD_LOG(addDebug, "Check LRC\r\n");
          const unsigned char lrc = CalcCS(decoded, count - 1);
          if (lrc != decoded[count - 1]) {
            METERD_LOG(addCritical, "%s::SendString - WRONG CS: x%02x, got x%02x\r\n", cls, lrc, decoded[count - 1]);
            failed = true;
          } else {
            --count;
            const bool errorAnswer = (decoded[1] & 0x80) != 0;
            m_ucLastError =
                static_cast<unsigned char>(CheckResult(request, decoded, count, name, returnOnError || errorAnswer));
          }
        }
        if (!failed) {
          LogDone();
          // Unlike the OMEGA branch, a refused answer ends the exchange here; only a failed write,
          // read or LRC leads to another attempt.
          if (m_ucLastError != 0) {
            Settle(900);
            return Cursor();
          }
        }
      }
      if (!failed) {
        // The cursor must not point into `decoded`, which ends with this call. Clearing the rest
        // removes the hex characters still lying behind the shorter binary answer.
        memcpy(m_ucAnswer, decoded, count);
        memset(m_ucAnswer + count, 0, sizeof m_ucAnswer - count);
        DumpAtDebug(m_ucAnswer, count, "\r\n", "%s::SendString: dump %d bytes:\r", cls, count);
        return Cursor::FromFrame(m_ucAnswer, count);
      }
    }
    // Only failed attempts get here, the fifth included, so the pause also comes before the final
    // exception.
    Settle(1000);
    m_ucLastError = 0;
  }
  throw CWrongPacketException();
}

// The member definitions are in this file and the header declares both instantiations extern, so
// other sources link against these two. A further make needs its own line here.
template class CModbusAsciiLowLevelConnector<OMEGATRLinkNames>;
template class CModbusAsciiLowLevelConnector<TTRTV7LinkNames>;
