// CMKTSConnector: the link of the MKTS heat meters. Every frame is made of whole 8-byte
// blocks: the meter's 32-bit network address (least significant byte first), the block
// count, the function (the reply sets bit 7), an optional sub-code (the reply puts a result
// byte there), the data, fill bytes (0) and a CRC-16/KERMIT over all the rest, low byte
// first, in the last two bytes of the last block.
//
// SendReadRequest makes up to five exchanges and returns the first positive result: the
// number of reply data bytes copied out, fewer than asked when the meter answers with fewer
// blocks. An exchange flushes the port, waits 100 ms, writes the frame, waits 200 ms and
// cycle-reads the expected reply plus up to four stray bytes ahead of it. Only for that read
// is the port's protocol type 1 (a cycle read ends when 8 x byte 4 bytes have come); the
// type the port had is put back afterwards, so the reads of other makes on the same line are
// never cut at an MKTS block count.
//
// A reply is used only within the bytes that arrived: its start must lie in the first five
// bytes, carry our address and our function with bit 7, a result byte with its low five
// bits clear (sub-coded requests), a block count from 1 (2 with a sub-code) up to the one
// expected, and it must end within what was received; anything else is refused with its
// error line and the result -1. Throws nothing; the driver decides what a failure costs.
//
// Used on its driver's thread only; takes no port lock (the scheduler grants one poll cycle
// at a time). Pauses go through the LinkClock.
#pragma once

#include <cstdint>

#include "meterd/daemon/CConnector.h"
#include "meterd/family/LinkClock.h"

class CMKTSConnector {
 public:
  static constexpr int kAttempts = 5;
  static constexpr int kStrayBytes = 4;

  explicit CMKTSConnector(CConnector* port);

  void setNetAddress(unsigned int address) { m_netAddress = address; }
  unsigned int netAddress() const { return m_netAddress; }
  void SetClock(LinkClock* clock) { m_clock = clock; }

  // A sub-code of 0: the frame carries none. Returns the reply data bytes copied into
  // replyData (at most replyLength), or -1.
  int SendReadRequest(unsigned char function, unsigned char subcode, int length, const unsigned char* data,
                      int replyLength, unsigned char* replyData);
  int SendOneReadRequest(unsigned char function, unsigned char subcode, int length, const unsigned char* data,
                         int replyLength, unsigned char* replyData);

  // Blocks of a frame with `length` data bytes.
  static int BlockCount(int length, bool subcode) { return (length + 9 - (subcode ? 0 : 1) + 7) / 8; }
  // Writes a request frame of `blocks` blocks into `frame`; returns the bytes under the CRC.
  static int makeRequest(unsigned int address, unsigned char function, unsigned char subcode, unsigned short length,
                         const unsigned char* data, unsigned char blocks, unsigned char* frame);
  // CRC-16/KERMIT continued over `length` bytes.
  static unsigned short AddCRC16(unsigned short crc, const void* data, unsigned short length);

  // Judges `got` received bytes as the reply to `request` (a frame of makeRequest) with
  // `expectedBlocks` blocks; copies at most replyLength data bytes. -1 after the error line.
  static int CheckReply(const unsigned char* request, unsigned char subcode, const unsigned char* received, int got,
                        int expectedBlocks, int replyLength, unsigned char* replyData);

 private:
  CConnector* m_pConnector;
  unsigned int m_netAddress = 1;
  LinkClock* m_clock = LinkClock::Real();
};
