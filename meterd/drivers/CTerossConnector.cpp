/*
 * Carries one request and its answer per SendReadRequest call, over a line that may or may not
 * return what was sent. The echo mode outlives the call: CheckProtoRequest settles it, and later
 * exchanges use it to tell whether 16 bytes must be read off before the answer. BuildFrame serves
 * both the probe and real requests, so both carry the same address. Whatever arrives is gathered
 * in m_ucAnswer, and the caller's buffer is touched only after length and check bytes have held.
 */
#include "meterd/drivers/CTerossConnector.h"

#include <cstring>

#include "meterd/daemon/logger.h"

CTerossConnector::CTerossConnector(CConnector* port, bool) : FamilyLinkLayer(FamilyMake::TEROSS, port, true) {}

// Each limit is the frame size less 7, for five header bytes before the data and two check bytes
// after it: 72 - 7 = 65. Zero is the refusal that SendReadRequest tests for.
int CTerossConnector::AnswerFrameSize(unsigned answerLength) {
  if (answerLength <= 9) return 16;
  if (answerLength <= 25) return 32;
  if (answerLength <= 65) return 72;
  return 0;
}

void CTerossConnector::BuildFrame(unsigned char command, unsigned char dataLength, const unsigned char* data,
                                  unsigned char (&frame)[xorsum::kRequestSize]) const {
  // Shifting the value, instead of copying its memory, keeps the byte order independent of the
  // host.
  const unsigned char address[4] = {static_cast<unsigned char>(m_netAddress & 0xFF),
                                    static_cast<unsigned char>((m_netAddress >> 8) & 0xFF),
                                    static_cast<unsigned char>((m_netAddress >> 16) & 0xFF),
                                    static_cast<unsigned char>((m_netAddress >> 24) & 0xFF)};
  xorsum::BuildRequest(address, command, data, dataLength, frame);
}

void CTerossConnector::CheckProtoRequest() {
  unsigned char probe[xorsum::kRequestSize];
  BuildFrame(0, 0, nullptr, probe);
  // Input left from earlier traffic would be compared with the probe and settle the mode wrongly.
  m_pConnector->Flushes();
  m_clock->SleepUs(100);
  if (m_pConnector->WriteBuffer(probe, sizeof probe, m_bLed) != xorsum::kRequestSize) {
    m_echoMode = kEchoes;
    return;
  }
  m_clock->SleepMs(1);
  unsigned char back[xorsum::kRequestSize] = {};
  const int got = m_pConnector->ReadBufferCycle(back, sizeof back, m_bLed, 0);
  // Returning here leaves m_echoMode as it was; the caller still sends its request, and reads no
  // echo if the mode is kUnknown.
  if (got < xorsum::kRequestSize) {
    METERD_LOG(addWarning, 
          "CTerossConnector::CheckProtoRequest. WARNING! Received wrong data count: %d. Expected min data count is %d",
          got, xorsum::kRequestSize);
    return;
  }
  // The same bytes: the line gave the probe back. Other bytes: the meter's own answer to
  // command 0. On an echoing line that answer still waits in the input; the next
  // exchange's flush drops it.
  m_echoMode = memcmp(back, probe, sizeof probe) == 0 ? kEchoes : kNoEcho;
}

int CTerossConnector::SendReadRequest(unsigned char command, unsigned char dataLength, const unsigned char* data,
                                      unsigned short answerLength, unsigned char* answer) {
  const int n = AnswerFrameSize(answerLength);
  if (n == 0) {
    METERD_LOG(addError, "CTerossConnector::SendReadRequest. ERROR! Wrong result data length requested!");
    return -1;
  }
  if (m_echoMode == kUnknown) CheckProtoRequest();

  unsigned char frame[xorsum::kRequestSize];
  BuildFrame(command, dataLength, data, frame);
  m_pConnector->Flushes();
  m_clock->SleepMs(10);
  if (m_pConnector->WriteBuffer(frame, sizeof frame, m_bLed) != xorsum::kRequestSize) {
    METERD_LOG(addError, "CTerossConnector::SendReadRequest. ERROR! Failed to send data.");
    return -1;
  }
  if (m_echoMode == kEchoes) {
    // The echo's content is not compared: a line that garbles it would lose nothing else.
    m_clock->SleepMs(1);
    unsigned char echo[xorsum::kRequestSize];
    // The echo has to be taken off first, or the answer read below would start with these 16
    // bytes.
    const int got = m_pConnector->ReadBufferCycle(echo, sizeof echo, m_bLed, 0);
    if (got < xorsum::kRequestSize) {
      METERD_LOG(addWarning, 
            "CTerossConnector::SendReadRequest. WARNING! Received wrong ECHO data count: %d. Expected min data count "
            "is %d",
            got, xorsum::kRequestSize);
      return -1;
    }
  }
  m_clock->SleepMs(50);
  memset(m_ucAnswer, 0, sizeof m_ucAnswer);
  const int got = m_pConnector->ReadBufferCycle(m_ucAnswer, static_cast<unsigned short>(n), m_bLed, 0);
  if (got < n) {
    METERD_LOG(addWarning, 
          "CTerossConnector::SendReadRequest. WARNING! Received wrong data count: %d. Expected min data count is %d",
          got, n);
    return -1;
  }
  if (!xorsum::ChecksHold(m_ucAnswer, n)) {
    METERD_LOG(addError, "CTerossConnector::SendReadRequest. ERROR! Received corrupted data. CRC failed.");
    // Both lines log the computed values, not the received ones. For a 32-byte answer they cover
    // bytes 0 to 29 and belong at bytes 30 and 31.
    METERD_LOG(addDebug, "CTerossConnector::crc mod 2 need %#x", xorsum::Xor(m_ucAnswer, n - 2));
    METERD_LOG(addDebug, "CTerossConnector::crc mod 256 need %#x", xorsum::Sum(m_ucAnswer, n - 2));
    return -1;
  }
  // For 10 expected bytes the frame is 32 long: bytes 5 to 14 are copied and the rest is dropped.
  if (answer && answerLength > 0) memcpy(answer, m_ucAnswer + 5, answerLength);
  return answerLength;
}
