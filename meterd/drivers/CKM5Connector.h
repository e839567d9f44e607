// The link of KM-5 heat meters (KM5-1 to KM5-6 and the three-system KM5-6i): one
// 16-byte request in the shared XOR/sum framing, whose four address bytes are the
// meter's address as eight BCD digits, lowest pair first, with the heat-system selector
// ORed into the last byte; one answer of at most 72 bytes whose byte 4 repeats the
// command and whose last two bytes are the XOR and the sum of the bytes before.
//
// SendData makes up to kAttempts attempts: flush the port (so that a late answer to an
// earlier request, of this meter or of another on the line, is never taken), write, wait
// 100 ms, one port read of up to 72 bytes. An answer of 5 bytes or fewer, with wrong
// check bytes or another command costs the attempt. The answer's address bytes are not
// compared with the request. Logs nothing itself (the port logs its time-outs) and
// throws nothing. Used on its driver's thread only; takes no port lock.
#pragma once

#include "meterd/family/FamilyLinkLayer.h"
#include "common/xorsum_frame.h"

class CKM5Connector : public FamilyLinkLayer<72> {
 public:
  static const int kAttempts = 15;
  static const int kReplySize = 72;
  enum CheckKind { kXor = 1, kSum = 2 };

  explicit CKM5Connector(CConnector* port, bool led = true) : FamilyLinkLayer(FamilyMake::KM5, port, led) {}

  // The request frame: `address` reduced to its lowest eight decimal digits.
  static void MakePacket(unsigned int address, unsigned char selector, unsigned char command,
                         const unsigned char* data, unsigned char (&frame)[xorsum::kRequestSize]);
  // 1 with a valid answer in `reply` (all 72 bytes, zero past the received length); 0
  // when none came in kAttempts attempts.
  int SendData(unsigned int address, unsigned char selector, unsigned char command, const unsigned char* data,
               unsigned char (&reply)[kReplySize]);
  // kXor: the XOR of the bytes; kSum: their sum modulo 256; 0 for no bytes or another kind.
  static unsigned char CRC(const unsigned char* bytes, unsigned char length, unsigned char kind);
  // The accepted answers' rule: more than 5 bytes, both check bytes right, byte 4 the command.
  static bool ReplyMatches(const unsigned char* reply, int len, unsigned char command);
};
