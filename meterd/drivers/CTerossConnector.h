// The link of Teleross-TM and Metrolog-TM heat meters: one 16-byte request (the shared
// XOR/sum framing, the meter's 32-bit network address least significant byte first) and
// one answer of 16, 32 or 72 bytes, chosen by how many data bytes the caller expects
// (up to 9, 25 or 65). The five header bytes of an answer are not examined; its data
// starts at byte 5 and its last two bytes are the XOR and the sum of the bytes before.
//
// Some lines hear their own transmission. The first exchange after construction or
// resetProtocol sends a probe (command 0) and compares what comes back: the probe itself
// means the line echoes (mode 0: every later exchange reads and drops 16 echo bytes
// before its answer), other bytes mean it does not (mode 1); fewer than 16 bytes leave
// the question open (mode 2), and the next exchange probes again.
//
// SendReadRequest makes one attempt and reports every failure as -1 after its log line;
// nothing is thrown, and the caller's answer buffer is written only on success. An
// expected length of 66 or more is refused at once (nothing sent, nothing copied).
// Pauses (10 ms before a write, 1 ms before an echo, 50 ms before an answer) go through
// the link clock. Used on its driver's thread only; takes no port lock (the scheduler
// grants one poll cycle at a time).
#pragma once

#include <cstdint>

#include "meterd/family/FamilyLinkLayer.h"
#include "common/xorsum_frame.h"

class CTerossConnector : public FamilyLinkLayer<72> {
 public:
  enum EchoMode { kEchoes = 0, kNoEcho = 1, kUnknown = 2 };

  // Every port operation blinks the line's indicators, whatever the driver's LED setting:
  // `led` is taken for the family's link shape only.
  CTerossConnector(CConnector* port, bool led = true);

  void setNetAddress(unsigned int address) { m_netAddress = address; }
  unsigned int NetAddress() const { return m_netAddress; }
  // The next exchange probes the line for an echo again.
  void resetProtocol() { m_echoMode = kUnknown; }
  int echoMode() const { return m_echoMode; }

  // One exchange: `answerLength` bytes of answer data into `answer` (null when 0).
  // Returns answerLength, or -1.
  int SendReadRequest(unsigned char command, unsigned char dataLength, const unsigned char* data,
                      unsigned short answerLength, unsigned char* answer);
  // The echo probe; sets the echo mode.
  void CheckProtoRequest();

  // The answer frame that carries `answerLength` data bytes: 16, 32 or 72; 0 past 65.
  static int AnswerFrameSize(unsigned answerLength);
  // The request frame for this link's address.
  void BuildFrame(unsigned char command, unsigned char dataLength, const unsigned char* data,
                  unsigned char (&frame)[xorsum::kRequestSize]) const;

 private:
  uint32_t m_netAddress = 1;
  int m_echoMode = kUnknown;
};
