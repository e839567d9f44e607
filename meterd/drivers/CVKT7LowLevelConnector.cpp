/*
 * Runs an exchange as a bounded retry loop, with SendString handling the frames and ReadCount
 * gathering the bytes. The exception type steers it: CWrongPacketException from ReadCount is
 * caught and costs an attempt, while CDisconnectException leaves at once without a resend. The CRC
 * is placed before the loop, so each attempt sends the same bytes.
 */
#include "meterd/drivers/CVKT7LowLevelConnector.h"

#include <cstring>

#include "common/checksums.h"
#include "meterd/daemon/logger.h"

unsigned short CVKT7LowLevelConnector::CRC16(const unsigned char* buf, int len) { return ModbusCrc16(buf, len); }

// Returns only once exactly `count` bytes are in. A short read is continued: 3 bytes of 7 lead to
// a pause and a request for 4 more at buf + 3. A zero or negative result throws even after partial
// progress.
int CVKT7LowLevelConnector::ReadCount(unsigned char* buf, int count) {
  int got = 0;
  for (;;) {
    const int rc = m_pConnector->ReadBuffer(buf + got, static_cast<unsigned short>(count - got), m_bLed);
    if (rc <= 0) {
      METERD_LOG(addError, 
            "CVKT7LowLevelConnector::ReadCount - readed %d - need to read - \"%d\", already readed - \"%d\"!!!", rc,
            count, got);
      throw CWrongPacketException();
    }
    // Past `count` the equality test below could no longer end the loop.
    if (rc > count - got) {
      METERD_LOG(addError, "CVKT7LowLevelConnector::ReadCount - readed more!!!");
      throw CWrongPacketException();
    }
    got += rc;
    if (got == count) return 1;
    METERD_LOG(addWarning, "CVKT7LowLevelConnector::ReadCount - Readed not full string");
    m_clock->SleepMs(100);
  }
}

CVKT7SmartBuffer CVKT7LowLevelConnector::SendString(const unsigned char* frame, unsigned short size, const char* name,
                                                    bool returnOnError) {
  // Preamble and CRC alone take 4 bytes; anything shorter would make size - 4 negative.
  if (size < 4 || size > kBufferSize) throw CDisconnectException();  // no such request exists
  memcpy(m_ucFrame, frame, size);
  const unsigned short crc = CRC16(m_ucFrame + 2, size - 4);
  m_ucFrame[size - 2] = static_cast<unsigned char>(crc & 0xFF);
  m_ucFrame[size - 1] = static_cast<unsigned char>(crc >> 8);
  // Read after the CRC is stored, so in a 4-byte frame this is a CRC byte.
  const unsigned char function = size > 3 ? m_ucFrame[3] : 0;

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    memset(m_ucAnswer, 0, sizeof m_ucAnswer);
    if (m_pConnector->WriteBuffer(m_ucFrame, size, m_bLed) != size) {
      METERD_LOG(addCritical, "CVKT7LowLevelConnector::SendString - Sended not full string");
      throw CDisconnectException();
    }
    m_clock->SleepMs(100);
    int dataLen = 0;
    try {
      ReadCount(m_ucAnswer, 3);
      const unsigned char answerFunction = m_ucAnswer[1];
      int rest;
      switch (answerFunction) {
        // The longest case is a byte count of 255: 3 + 255 + 2 = 260 bytes.
        case 0x03: dataLen = m_ucAnswer[2]; rest = dataLen + 2; break;
        case 0x10: dataLen = 3; rest = 5; break;
        case 0x83:
        case 0x90: dataLen = 1; rest = 3; break;
        default:
          METERD_LOG(addCritical, "CVKT7LowLevelConnector::SendString - WrongTypePacket");
          throw CDisconnectException();
      }
      // Masking bit 7 lets 83 pass as the reply to an 03 request.
      if ((answerFunction & 0x7F) != function) {
        METERD_LOG(addCritical, "CVKT7LowLevelConnector::SendString - Foreign answer: function x%X", answerFunction);
        throw CDisconnectException();
      }
      ReadCount(m_ucAnswer + 3, rest);
    } catch (const CWrongPacketException&) {
      METERD_LOG(addCritical, "CVKT7LowLevelConnector::Resend %d time", attempt);
      continue;
    }
    const unsigned short crc2 = CRC16(m_ucAnswer, dataLen + 3);
    if (m_ucAnswer[dataLen + 3] != (crc2 & 0xFF) || m_ucAnswer[dataLen + 4] != (crc2 >> 8)) {
      METERD_LOG(addCritical, "CVKT7LowLevelConnector::SendString - WRONG CRC");
      throw CDisconnectException();
    }
    unsigned char result = 0;
    // Tested after the CRC, so a garbled byte is not reported as the meter's code.
    if (m_ucAnswer[1] & 0x80) {
      const unsigned char code = m_ucAnswer[2];
      WriteErrorLog(code, m_ucAnswer[1], m_ucAnswer[2] | m_ucAnswer[3] << 8, name);
      METERD_LOG(addError, "CVKT7LowLevelConnector::CheckResult - Error on return answer. Code error %X. Type packet - "
                          "%X. function %X",
                          code, m_ucAnswer[1], code);
      if (!returnOnError) {
        // Stored before the throw, so whoever catches it can still read the code.
        m_ucLastError = code;
        throw CDisconnectException();
      }
      result = code;
    }
    m_ucLastError = result;
    if (result != 0) return CVKT7SmartBuffer();
    // Address, function, byte count and data; never the CRC or what was not received.
    const int length = m_ucAnswer[2] + 3 < dataLen + 3 ? m_ucAnswer[2] + 3 : dataLen + 3;
    // In a 10 answer byte 2 is not a count, hence the smaller bound: 0x3F + 3 = 66 loses to 3 + 3
    // = 6.
    return CVKT7SmartBuffer(m_ucAnswer, length);
  }
  throw CWrongPacketException();
}
