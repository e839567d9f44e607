/*
 * Exchanges requests and replies built from 8-byte blocks, each frame closed by a CRC-16 in its
 * last two bytes. SendReadRequest repeats SendOneReadRequest until one brings data; that call
 * builds the frame with makeRequest, drives the port and hands what arrived to CheckReply.
 * CheckReply finds the frame among stray bytes, verifies it and copies the data out. The port's
 * protocol type is shared state, changed for the read and then put back.
 */
#include "meterd/drivers/CMKTSConnector.h"

#include <cstring>
#include <vector>

#include "common/checksums.h"
#include "meterd/daemon/logger.h"

namespace {

const int kHeader = 6;  // address, block count, function

void Dump(const char* title, const unsigned char* data, int len) {
  if (gl_pLog && len > 0) gl_pLog->dump(title, const_cast<unsigned char*>(data), len);
}

void Error(const char* text) {
  METERD_LOG(addError, "%s", text);
}

}  // namespace

CMKTSConnector::CMKTSConnector(CConnector* port) : m_pConnector(port) {}

// crc is the starting value; both callers here pass 0 and cover a whole frame except its check
// word.
unsigned short CMKTSConnector::AddCRC16(unsigned short crc, const void* data, unsigned short length) {
  return Crc16Reflected(static_cast<const unsigned char*>(data), length, kKermitPolynomial, crc);
}

// The caller supplies a frame of 8 * blocks bytes with room for header, subcode, data and check
// word. With a subcode and 3 data bytes that is 6 + 1 + 3 + 2 = 12, so at least 2 blocks. The
// result is the offset of the check word, not the full size.
int CMKTSConnector::makeRequest(unsigned int address, unsigned char function, unsigned char subcode,
                                unsigned short length, const unsigned char* data, unsigned char blocks,
                                unsigned char* frame) {
  const int size = 8 * blocks;
  memset(frame, 0, static_cast<size_t>(size));  // the fill bytes are 0
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<unsigned char>(address >> (8 * i));
  frame[4] = blocks;
  frame[5] = function;
  int at = kHeader;
  // Subcode 0 means none: no byte is spent on it and the data starts right after the header.
  if (subcode != 0) frame[at++] = subcode;
  if (length > 0) memcpy(frame + at, data, length);
  // The fill bytes are covered by the CRC too, so they must be in place before this line.
  const unsigned short crc = AddCRC16(0, frame, static_cast<unsigned short>(size - 2));
  frame[size - 2] = static_cast<unsigned char>(crc & 0xFF);
  frame[size - 1] = static_cast<unsigned char>(crc >> 8);
  return size - 2;
}

int CMKTSConnector::CheckReply(const unsigned char* request, unsigned char subcode, const unsigned char* received,
                               int got, int expectedBlocks, int replyLength, unsigned char* replyData) {
  // A reply repeats the request's function with the top bit set, for example 0x03 comes back as
  // 0x83.
  const unsigned char function = static_cast<unsigned char>(request[5] | 0x80);
  int v = -1;
  // The reply may start after up to kStrayBytes foreign bytes; the second bound keeps the function
  // byte at + 5 within what arrived.
  for (int at = 0; at <= kStrayBytes && at + kHeader <= got; ++at) {
    if (memcmp(received + at, request, 4) == 0 && received[at + 5] == function) {
      v = at;
      break;
    }
  }
  // The reply must hold its result byte, and a block count that leaves room for the header,
  // the result byte and the check word, and must end within what arrived.
  const int blocks = v < 0 ? 0 : received[v + 4];
  // With a subcode the header, result byte and check word need 9 bytes, which do not fit one
  // block; without it they fill exactly 8.
  const int minBlocks = subcode != 0 ? 2 : 1;
  // A count above the expected one skips the length test here, so that it gets its own message
  // further down.
  if (v < 0 || (subcode != 0 && v + kHeader + 1 > got) || blocks < minBlocks ||
      (blocks <= expectedBlocks && v + 8 * blocks > got)) {
    Error("CMKTSConnector::SendReadRequest. ERROR! Received wrong data.");
    return -1;
  }
  // Only the low five bits report an error; the upper three are ignored.
  if (subcode != 0 && (received[v + 6] & 0x1F) != 0) {
    METERD_LOG(addError, "CMKTSConnector::SendReadRequest. ERROR! OPC does not SUCCESSFUL %d.", received[v + 6]);
    return -1;
  }
  if (blocks > expectedBlocks) {
    METERD_LOG(addError, "CMKTSConnector::SendReadRequest. ERROR! Received more data %d when expected %d.", blocks,
                        expectedBlocks);
    return -1;
  }
  if (blocks < expectedBlocks) {
    // A shorter reply can carry only what its blocks hold: 2 blocks with a subcode leave 16 - 9 =
    // 7 data bytes, and the result is cut to that.
    const int carried = 8 * blocks - (subcode != 0 ? 9 : 8);
    if (carried < replyLength) replyLength = carried;
  }
  const unsigned char* frame = received + v;
  const unsigned short crc = AddCRC16(0, frame, static_cast<unsigned short>(8 * blocks - 2));
  if (frame[8 * blocks - 2] != (crc & 0xFF) || frame[8 * blocks - 1] != (crc >> 8)) {
    Error("CMKTSConnector::SendReadRequest. ERROR! Received corrupted data. CRC failed.");
    return -1;
  }
  // Copying comes after every check, so a refused reply leaves replyData untouched. The data
  // starts after the result byte when there is one.
  if (replyLength > 0) memcpy(replyData, frame + (subcode != 0 ? 7 : 6), static_cast<size_t>(replyLength));
  return replyLength;
}

int CMKTSConnector::SendOneReadRequest(unsigned char function, unsigned char subcode, int length,
                                       const unsigned char* data, int replyLength, unsigned char* replyData) {
  const int blocks = BlockCount(length, subcode != 0);
  // The block count travels in a single byte, hence the limit of 255; nothing has been sent yet at
  // this point.
  if (length < 0 || replyLength < 0 || blocks > 255) return -1;
  std::vector<unsigned char> frame(static_cast<size_t>(8 * blocks));
  makeRequest(m_netAddress, function, subcode, static_cast<unsigned short>(length), data,
              static_cast<unsigned char>(blocks), frame.data());
  m_pConnector->Flushes();
  m_clock->SleepMs(100);
  Dump("Send >>", frame.data(), static_cast<int>(frame.size()));
  if (m_pConnector->WriteBuffer(frame.data(), static_cast<unsigned short>(frame.size()), true) !=
      static_cast<int>(frame.size())) {
    Error("CMKTSConnector::SendReadRequest. ERROR! Failed to send data.");
    return -1;
  }
  m_clock->SleepMs(200);
  const int expected = 8 * BlockCount(replyLength, subcode != 0);
  METERD_LOG(addDebug, "CMKTSConnector::start read %d bytes", expected);
  // The spare bytes let a full reply fit even when stray bytes come before it.
  std::vector<unsigned char> received(static_cast<size_t>(expected + kStrayBytes), 0);
  // The block-count end of a cycle read is ours alone: set it for this read only.
  const int oldType = m_pConnector->getProtoType();
  m_pConnector->setProtoType(1);
  int got = m_pConnector->ReadBufferCycle(received.data(), static_cast<unsigned short>(received.size()), true, 0);
  m_pConnector->setProtoType(oldType);
  // A failed read counts as nothing received, and CheckReply then finds no frame.
  if (got < 0) got = 0;
  Dump("Receive <<", received.data(), got);
  // This only warns, because a reply with fewer blocks can still be valid; CheckReply decides.
  if (got < expected)
    METERD_LOG(addWarning, 
        "CMKTSConnector::SendReadRequest. WARNING! Received wrong data count: %d. Expected min data count is %d", got,
        expected);
  return CheckReply(frame.data(), subcode, received.data(), got, expected / 8, replyLength, replyData);
}

int CMKTSConnector::SendReadRequest(unsigned char function, unsigned char subcode, int length,
                                    const unsigned char* data, int replyLength, unsigned char* replyData) {
  int rc = -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    rc = SendOneReadRequest(function, subcode, length, data, replyLength, replyData);
    // A valid reply without data gives 0 and is asked again like a failure; after the last attempt
    // its own result is returned.
    if (rc > 0) return rc;
  }
  return rc;
}
