/*
 * Performs one request and answer exchange with a meter, resending only when the port read itself
 * fails. SendString completes the frame, writes it and lets ReadCount gather the fixed number of
 * bytes the command calls for. The answer is then judged in a set order: complete, not an error
 * answer, known letter, right sum. A CWrongPacketException from the read leads to another attempt,
 * while every other failure ends the exchange.
 */
#include "meterd/drivers/CEskoLowLevelConnector.h"

#include <cstring>

#include "common/checksums.h"
#include "meterd/daemon/logger.h"

namespace {

bool KnownLetter(unsigned char letter) {
  static const char kLetters[] = "AGLNOQRSTW";
  // Zero is excluded because strchr would find the string's terminator and report a match.
  return letter != 0 && strchr(kLetters, letter) != nullptr;
}

}  // namespace

template <class Names>
unsigned char CEskoLowLevelConnector<Names>::CalcCS(const unsigned char* buf, int len) {
  return Sum8(buf, static_cast<size_t>(len));
}

template <class Names>
int CEskoLowLevelConnector<Names>::ReadCount(unsigned char* buf, int count) {
  METERD_LOG(addDebug, "%s::ReadCount: want read %d bytes\r\n", ClassName(), count);
  const long long deadline = m_clock->NowMs() + 5000;
  int got = 0;
  for (;;) {
    // The deadline is looked at only between reads, so a read begun just before it may still
    // complete the answer.
    if (m_clock->NowMs() >= deadline) return 0;
    got += ReadMore(buf, got, count);
    if (got == count) return 1;
    METERD_LOG(addWarning, "%s::ReadCount - Read not full string, got %d, need %d \r\n", ClassName(), got, count);
    m_clock->SleepMs(10);
  }
}

template <class Names>
typename CEskoLowLevelConnector<Names>::Cursor CEskoLowLevelConnector<Names>::SendString(
    const unsigned char* request, unsigned short size, const char* name, bool returnOnError) {
  // Bytes 2 and 3 are read below, hence at least 4; the upper bound leaves room for the sum byte.
  if (size < 4 || size >= kBufferSize) throw CDisconnectException();  // no such request exists
  memcpy(m_ucFrame, request, size);
  m_ucFrame[1] = m_ucNetAddr;
  // The sum must follow the address change, as it covers byte 1.
  m_ucFrame[size] = CalcCS(m_ucFrame, size);
  const int frameLen = size + 1;
  const unsigned char command = m_ucFrame[2];
  const int expected = (command == 'A' && m_ucFrame[3] != 3) ? kPageAnswer : kShortAnswer;
  METERD_LOG(addDebug, "%s::SendString: net_addr %d, buff size %u\r", ClassName(), m_ucNetAddr, frameLen);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Receive storage is reused, so a cursor from an earlier exchange loses its data here.
    memset(m_ucAnswer, 0, sizeof m_ucAnswer);
    DumpFrame(frameLen);
    if (!WriteFrame(frameLen)) throw CDisconnectException();
    m_clock->SleepMs(100);
    int complete;
    try {
      complete = ReadCount(m_ucAnswer, expected);
    } catch (const CWrongPacketException&) {
      Settle(500);
      LogResend(attempt);
      continue;
    }
    if (!complete) {
      METERD_LOG(addDebug, "%s::SendString: cmd x%X(%c) failed!!!\r", ClassName(), command, command);
      Settle(500);
      if (returnOnError) return Cursor();
      throw CDisconnectException();
    }
    DumpReceived(expected);
    const unsigned char kind = m_ucAnswer[2];
    // Comes before the sum check, so an error answer is reported whatever its sum.
    if (!(kind & 0x80)) {
      WriteErrorLog(kind, 0, m_ucAnswer[1], name);
      METERD_LOG(addError, "%s::CheckResult - Error on return answer. Cmd x%X\r\n", ClassName(), kind);
      m_ucLastError = kind;
      Settle(500);
      if (returnOnError) return Cursor();
      throw CDisconnectException();
    }
    if (!KnownLetter(kind & 0x7F)) {
      METERD_LOG(addCritical, "%s::SendString - Wrong Packet Type\r\n", ClassName());
      Settle(500);
      throw CDisconnectException();
    }
    METERD_LOG(addDebug, "Check CS\r\n");
    const unsigned char sum = CalcCS(m_ucAnswer, expected - 1);
    if (sum != m_ucAnswer[expected - 1]) {
      METERD_LOG(addCritical, "%s::SendString - WRONG CS: x%02x, got x%02x\r\n", ClassName(), sum,
                             m_ucAnswer[expected - 1]);
      Settle(500);
      throw CDisconnectException();
    }
    m_ucLastError = 0;
    LogDone();
    // The answer's own kind names its length; what was read bounds it.
    int length = ((kind & 0x7F) == 'A' && m_ucAnswer[3] != 3) ? kPageAnswer - 1 : kShortAnswer - 1;
    // An 'A' answer with sub-command 1 to a 'G' request names 260 bytes, but only 14 were read, so
    // the cursor gets 13.
    if (length > expected - 1) length = expected - 1;
    return Cursor(m_ucAnswer, length);
  }
  Settle(500);
  throw CWrongPacketException();
}

// The member bodies are visible only here, so another make needs its own instantiation line.
template class CEskoLowLevelConnector<MTR06LinkNames>;
template class CEskoLowLevelConnector<TM3ELinkNames>;
