/*
 * Carries one request and its answer over the line, with m_ucFrame for what is sent and m_ucAnswer
 * for what comes back. SendString reads the head through ReadCount, asks DataLength how much
 * follows, reads that and compares the CRC before it hands out a cursor. Only a
 * CWrongPacketException from the reads leads to another attempt; every refusal leaves the loop at
 * once as CDisconnectException.
 */
#include "meterd/drivers/CVKT9LowLevelConnector.h"

#include <cstring>

#include "common/checksums.h"
#include "meterd/daemon/logger.h"

namespace {

// Data bytes after the head of an answer with function `function`; -1: not an answer
// this link layer knows.
int DataLength(const unsigned char* head) {
  switch (head[1]) {
    case 0x03:
    case 0x04:
    case 0x11:
      return head[2];
    case 0x06:
      // The 3-byte head already holds the first register byte, so the second one and the two value
      // bytes are left.
      return 3;
    case 0x42:
      return 5;
    case 0x41: {
      const unsigned char mask = head[3];
      // The two bits 0x18 choose one base length and 0x20 adds to it: mask 0x38 gives 153 + 106 =
      // 259, mask 0x28 gives 47 + 106 = 153, and mask 0 leaves 3.
      int n = 3;
      if ((mask & 0x18) == 0x10) n = 109;
      if ((mask & 0x18) == 0x08) n = 47;
      if ((mask & 0x18) == 0x18) n = 153;
      if (mask & 0x20) n += 106;
      return n;
    }
    default:
      return -1;
  }
}

}  // namespace

unsigned short CVKT9LowLevelConnector::CRC16(const unsigned char* buf, int len) { return ModbusCrc16(buf, len); }

int CVKT9LowLevelConnector::ReadCount(unsigned char* buf, int count) {
  METERD_LOG(addDebug, "%s::ReadCount: want read %d bytes\r\n", ClassName(), count);
  int got = 0;
  for (;;) {
    // The loop has no limit of its own. It ends because a port read that brings nothing throws
    // instead of returning 0.
    got += ReadMore(buf, got, count);
    if (got == count) return 1;
    METERD_LOG(addWarning, "%s::ReadCount - Read not full string\r\n", ClassName());
    m_clock->SleepMs(100);
  }
}

CVKT9SmartBuffer CVKT9LowLevelConnector::SendString(const unsigned char* request, unsigned short size,
                                                    const char* name, bool returnOnError) {
  if (size < 1 || size + 3 > kBufferSize) throw CDisconnectException();  // no such request exists
  m_ucFrame[0] = m_ucNetAddr;
  memcpy(m_ucFrame + 1, request, size);
  // The CRC covers the address as well as the request, hence size + 1 bytes.
  const unsigned short crc = CRC16(m_ucFrame, size + 1);
  m_ucFrame[size + 1] = static_cast<unsigned char>(crc & 0xFF);
  m_ucFrame[size + 2] = static_cast<unsigned char>(crc >> 8);
  const int frameLen = size + 3;
  const unsigned char function = request[0];
  const int headLen = function == 0x41 ? 4 : 3;
  METERD_LOG(addDebug, "%s::SendString: net_addr %d, buff size %u\r", ClassName(), m_ucNetAddr, frameLen);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    memset(m_ucAnswer, 0, sizeof m_ucAnswer);
    if (!WriteFrame(frameLen)) throw CDisconnectException();
    m_clock->SleepMs(100);
    int received = 0;
    try {
      ReadCount(m_ucAnswer, headLen);
      received = headLen;
      DumpReceived(headLen);
      const unsigned char answerFunction = m_ucAnswer[1];
      // Bit 7 is masked so that an exception answer still matches: 0xC2 belongs to request 0x42.
      if ((answerFunction & 0x7F) != function || (m_ucNetAddr != 0 && m_ucAnswer[0] != m_ucNetAddr)) {
        METERD_LOG(addCritical, "%s::SendString - Foreign answer: address %d, function x%X\r\n", ClassName(),
                               m_ucAnswer[0], answerFunction);
        Settle(100);
        throw CDisconnectException();
      }
      if (answerFunction & 0x80) {
        const unsigned char code = m_ucAnswer[2];
        WriteErrorLog(code, 0, answerFunction, name);
        METERD_LOG(addError, "%s::CheckResult - Error on return answer. Code error %X. Function %X\r\n", ClassName(),
                            code, answerFunction);
        m_ucLastError = code;
        Settle(100);
        if (returnOnError) return CVKT9SmartBuffer();
        throw CDisconnectException();
      }
      const int dataLen = DataLength(m_ucAnswer);
      // The function already matched the request's, so this is reached only when the request
      // itself used a function DataLength doesn't list.
      if (dataLen < 0) {
        METERD_LOG(addCritical, "%s::SendString - Wrong Packet Type\r\n", ClassName());
        Settle(500);
        throw CDisconnectException();
      }
      const int rest = dataLen + 2;
      if (headLen + rest > kBufferSize) {
        METERD_LOG(addCritical, "%s::SendString - Wrong Packet Type\r\n", ClassName());
        Settle(500);
        throw CDisconnectException();
      }
      ReadCount(m_ucAnswer + headLen, rest);
      received = headLen + rest;
    } catch (const CWrongPacketException&) {
      // Drops what is left of a partial answer, which would otherwise be read as the head of the
      // next one.
      m_pConnector->Flushes();
      LogResend(attempt);
      continue;
    }
    const int checked = received - 2;
    DumpAtDebug(m_ucAnswer, received, "Check CRC\r\n", "%s::SendString: ret %d:\r", ClassName(), received);
    const unsigned short crc2 = CRC16(m_ucAnswer, checked);
    if (m_ucAnswer[checked] != (crc2 & 0xFF) || m_ucAnswer[checked + 1] != (crc2 >> 8)) {
      METERD_LOG(addCritical, "%s::SendString - WRONG CRC: x%02x%02x(LH)\r\n", ClassName(), crc2 & 0xFF, crc2 >> 8);
      Settle(100);
      throw CDisconnectException();
    }
    m_ucLastError = 0;
    LogDone();
    // The cursor covers the frame without its two CRC bytes.
    return CVKT9SmartBuffer::FromFrame(m_ucAnswer, checked);
  }
  Settle(500);
  throw CWrongPacketException();
}
