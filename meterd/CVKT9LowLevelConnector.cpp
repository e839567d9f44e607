/*
 * Exchanges one request and answer with the meter in Modbus style: address, function, data, then a
 * CRC with its low byte first. SendString builds the frame, reads a short head through ReadCount,
 * lets DataLength work out how much follows, and reads and checks the rest. A read that fails
 * leads to a resend, up to kAttempts tries, while a foreign, unknown or corrupt answer throws
 * CDisconnectException after Settle has flushed the line. The frame and answer buffers are members
 * reused by each call, so calls on one object must not overlap.
 */
#include "CVKT9LowLevelConnector.h"

#include <cstring>

#include "ModbusCrc.h"
#include "logger.h"

namespace {

const char kClass[] = "CVKT9LowLevelConnector";

// Data bytes after the head of an answer with function `function`; -1: not an answer
// this link layer knows.
int DataLength(const unsigned char* head) {
  // Counts exclude the two CRC bytes. For 0x06 the head of 3, 3 more bytes and the CRC make an
  // 8-byte answer.
  switch (head[1]) {
    case 0x03:
    case 0x04:
    case 0x11:
      return head[2];
    case 0x06:
      return 3;
    case 0x42:
      return 5;
    case 0x41: {
      // Bits 0x18 choose one of four base lengths and bit 0x20 adds a block. Mask 0x38 gives 153 +
      // 106 = 259. Reading head[3] relies on SendString having fetched 4 bytes for this function.
      const unsigned char mask = head[3];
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

void CVKT9LowLevelConnector::logging(const unsigned char* buf, int len, const std::string& caption) {
  familylog::AppendDump(FamilyMake::VKT9, buf, len, caption);
}

void CVKT9LowLevelConnector::Settle(int pauseMs) {
  // The pause comes first so that bytes still arriving are there to be flushed, not left over for
  // the next exchange.
  m_clock->SleepMs(pauseMs);
  m_pConnector->Flushes();
  memset(m_ucAnswer, 0, sizeof m_ucAnswer);
}

int CVKT9LowLevelConnector::ReadCount(unsigned char* buf, int count) {
  if (gl_pLog) gl_pLog->addDebug("%s::ReadCount: want read %d bytes\r\n", kClass, count);
  // Collects the bytes over several reads: if 3 are wanted and 1 arrives, the next read asks for 2
  // at buf + 1. It returns only when all are there; every other outcome throws
  // CWrongPacketException, which SendString turns into a resend.
  int got = 0;
  for (;;) {
    const int rc = m_pConnector->ReadBuffer(buf + got, static_cast<unsigned short>(count - got), m_bLed);
    if (rc <= 0) {
      // Nothing at all (time-out, error, or a line that hung up): this attempt is lost.
      if (gl_pLog)
        gl_pLog->addError("%s::ReadCount: ret %d, need to read - \"%d\", already read - \"%d\"!!!\r\n", kClass, rc,
                          count, got);
      throw CWrongPacketException();
    }
    if (rc > count - got) {
      if (gl_pLog) gl_pLog->addError("%s::ReadCount - read more!!!\r\n", kClass);
      throw CWrongPacketException();
    }
    got += rc;
    if (got == count) return 1;
    if (gl_pLog) gl_pLog->addWarning("%s::ReadCount - Read not full string\r\n", kClass);
    m_clock->SleepMs(100);
  }
}

CVKT9SmartBuffer CVKT9LowLevelConnector::SendString(const unsigned char* request, unsigned short size,
                                                    const char* name, bool returnOnError) {
  // The 3 extra bytes are the address in front and the CRC behind.
  if (size < 1 || size + 3 > kBufferSize) throw CDisconnectException();  // no such request exists
  m_ucFrame[0] = m_ucNetAddr;
  memcpy(m_ucFrame + 1, request, size);
  // The CRC covers the address as well: a 5-byte request is summed over 6 bytes, and the CRC goes
  // to positions 6 and 7 of an 8-byte frame.
  const unsigned short crc = CRC16(m_ucFrame, size + 1);
  m_ucFrame[size + 1] = static_cast<unsigned char>(crc & 0xFF);
  m_ucFrame[size + 2] = static_cast<unsigned char>(crc >> 8);
  const int frameLen = size + 3;
  const unsigned char function = request[0];
  // The head must reach the byte that gives the length: the mask at position 3 for 0x41, position
  // 2 or earlier for the others.
  const int headLen = function == 0x41 ? 4 : 3;
  if (gl_pLog) gl_pLog->addDebug("%s::SendString: net_addr %d, buff size %u\r", kClass, m_ucNetAddr, frameLen);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    memset(m_ucAnswer, 0, sizeof m_ucAnswer);
    if (m_pConnector->WriteBuffer(m_ucFrame, static_cast<unsigned short>(frameLen), m_bLed) != frameLen) {
      if (gl_pLog) gl_pLog->addCritical("%s::SendString failed - Sent not full string\r", kClass);
      throw CDisconnectException();
    }
    m_clock->SleepMs(100);
    int received = 0;
    try {
      ReadCount(m_ucAnswer, headLen);
      received = headLen;
      if (gl_pLog && gl_pLog->isAvailable(7)) {
        gl_pLog->addDebug("%s::SendString: got %d bytes:\r", kClass, headLen);
        gl_pLog->dump("", m_ucAnswer, headLen);
        gl_pLog->addDebug("Check and read the rest\r");
      }
      const unsigned char answerFunction = m_ucAnswer[1];
      // The top bit marks an error answer, so it is masked off before comparing: 0x83 still
      // answers 0x03. With net address 0 an answer from any address is accepted.
      if ((answerFunction & 0x7F) != function || (m_ucNetAddr != 0 && m_ucAnswer[0] != m_ucNetAddr)) {
        if (gl_pLog)
          gl_pLog->addCritical("%s::SendString - Foreign answer: address %d, function x%X\r\n", kClass, m_ucAnswer[0],
                               answerFunction);
        Settle(100);
        throw CDisconnectException();
      }
      if (answerFunction & 0x80) {
        // Taken before Settle zeroes the answer buffer. The rest of the error frame is not read
        // but left to the flush. With returnOnError the caller gets an empty buffer and finds the
        // code in m_ucLastError.
        const unsigned char code = m_ucAnswer[2];
        CVKT9funcWriteLog(code, 0, answerFunction, name);
        if (gl_pLog)
          gl_pLog->addError("%s::CheckResult - Error on return answer. Code error %X. Function %X\r\n", kClass, code,
                            answerFunction);
        m_ucLastError = code;
        Settle(100);
        if (returnOnError) return CVKT9SmartBuffer();
        throw CDisconnectException();
      }
      const int dataLen = DataLength(m_ucAnswer);
      if (dataLen < 0) {
        if (gl_pLog) gl_pLog->addCritical("%s::SendString - Wrong Packet Type\r\n", kClass);
        Settle(500);
        throw CDisconnectException();
      }
      const int rest = dataLen + 2;
      // Checked before reading, because the length comes from the answer itself: a count byte of
      // 255 would need 3 + 255 + 2 = 260 bytes.
      if (headLen + rest > kBufferSize) {
        if (gl_pLog) gl_pLog->addCritical("%s::SendString - Wrong Packet Type\r\n", kClass);
        Settle(500);
        throw CDisconnectException();
      }
      ReadCount(m_ucAnswer + headLen, rest);
      received = headLen + rest;
    } catch (const CWrongPacketException&) {
      // Drops what did arrive, so that the remains of this answer are not read as the head of the
      // next one.
      m_pConnector->Flushes();
      if (gl_pLog) gl_pLog->addCritical("%s::Resend %d time\r\n", kClass, attempt);
      continue;
    }
    // The last two bytes are the CRC itself, so they stay out of the sum and out of the returned
    // buffer.
    const int checked = received - 2;
    if (gl_pLog && gl_pLog->isAvailable(7)) {
      gl_pLog->addDebug("%s::SendString: ret %d:\r", kClass, received);
      gl_pLog->dump("", m_ucAnswer, received);
      gl_pLog->addDebug("Check CRC\r\n");
    }
    const unsigned short crc2 = CRC16(m_ucAnswer, checked);
    if (m_ucAnswer[checked] != (crc2 & 0xFF) || m_ucAnswer[checked + 1] != (crc2 >> 8)) {
      if (gl_pLog)
        gl_pLog->addCritical("%s::SendString - WRONG CRC: x%02x%02x(LH)\r\n", kClass, crc2 & 0xFF, crc2 >> 8);
      Settle(100);
      throw CDisconnectException();
    }
    m_ucLastError = 0;
    if (gl_pLog) gl_pLog->addDebug("%s::SendString: Done, m_ucLastError = %d.\r\n", kClass, m_ucLastError);
    return CVKT9SmartBuffer::FromFrame(m_ucAnswer, checked);
  }
  // Reached only when each attempt ended in a failed read.
  Settle(500);
  throw CWrongPacketException();
}
