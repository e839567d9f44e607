/*
 * Runs one KM-5 command as a framed request, repeated until an answer is accepted or the attempts
 * run out. SendData has MakePacket build the frame once and sends the same bytes each time.
 * ReplyMatches then decides whether m_ucAnswer goes to the caller.
 */
#include "meterd/drivers/CKM5Connector.h"

#include <cstring>

void CKM5Connector::MakePacket(unsigned int address, unsigned char selector, unsigned char command,
                               const unsigned char* data, unsigned char (&frame)[xorsum::kRequestSize]) {
  // Each pass packs two decimal digits into one byte: 12345 gives the pairs 45, 23, 1 and 0, hence
  // 0x45 0x23 0x01 0x00.
  unsigned char bcd[4];
  unsigned int v = address;
  for (int i = 0; i < 4; ++i) {
    const unsigned pair = v % 100;
    bcd[i] = static_cast<unsigned char>((pair / 10) << 4 | (pair % 10));
    v /= 100;
  }
  bcd[3] |= selector;
  xorsum::BuildRequest(bcd, command, data, data ? xorsum::kRequestData : 0, frame);
}

unsigned char CKM5Connector::CRC(const unsigned char* bytes, unsigned char length, unsigned char kind) {
  if (length == 0) return 0;
  if (kind == kXor) return xorsum::Xor(bytes, length);
  if (kind == kSum) return xorsum::Sum(bytes, length);
  return 0;
}

bool CKM5Connector::ReplyMatches(const unsigned char* reply, int len, unsigned char command) {
  // The length test stands first so that byte 4 and both check bytes exist; a read result of 0 or
  // below fails it too.
  return len > 5 && len <= kReplySize && xorsum::ChecksHold(reply, len) && reply[4] == command;
}

int CKM5Connector::SendData(unsigned int address, unsigned char selector, unsigned char command,
                            const unsigned char* data, unsigned char (&reply)[kReplySize]) {
  unsigned char frame[xorsum::kRequestSize];
  MakePacket(address, selector, command, data, frame);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    m_pConnector->Flushes();
    m_pConnector->WriteBuffer(frame, sizeof frame, m_bLed);
    m_clock->SleepMs(100);
    // Clearing before each read keeps bytes of a refused longer answer out of the tail of a
    // shorter one.
    memset(m_ucAnswer, 0, sizeof m_ucAnswer);
    const int n = m_pConnector->ReadBuffer(m_ucAnswer, kReplySize, m_bLed);
    if (!ReplyMatches(m_ucAnswer, n, command)) continue;
    memcpy(reply, m_ucAnswer, kReplySize);
    return 1;
  }
  return 0;
}
