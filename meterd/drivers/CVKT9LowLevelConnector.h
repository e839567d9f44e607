// The link layer of the VKT-9 meters: Modbus RTU over the raw serial connector.
//
// SendString frames a request (Modbus function code first) as the network address, the
// request bytes and their CRC-16/MODBUS (low byte first), writes it and, 100 ms later,
// reads the answer in two counted steps: a head of 3 bytes (4 for the archive-page
// function 0x41), then the rest, whose length follows from the answer's function (the
// byte count of 0x03, 0x04 and 0x11; 3 for 0x06; 5 for 0x42; for 0x41 the part mask of
// head byte 3). A good answer comes back as CVKT9SmartBuffer over the receive buffer,
// valid until the next exchange.
//
// An answer belongs to the request only when its function (bit 7 aside) is the request's
// and, for a non-zero request address, its address is the request's: on a shared line a
// late answer of another meter or request must not become this meter's values. A foreign
// answer is refused like a bad CRC.
//
// Failures:
//  - a short write, a foreign answer, an unknown answer function, a bad CRC:
//    CDisconnectException (after 100 ms, or 500 ms for an unknown function, and a flush);
//  - the meter's exception answer (bit 7 of the function): CDisconnectException, or with
//    `returnOnError` an empty cursor, m_ucLastError holding the exception code;
//  - a port read that fails or returns nothing costs one attempt (flush, Resend line);
//    after three attempts: CWrongPacketException.
// Pauses go through the LinkClock; the members, the debug files and the log lines all
// makes share live in FamilyLinkLayer. Used on its driver's thread only; takes no port
// lock (the scheduler grants one poll cycle at a time).
#pragma once

#include "meterd/family/FamilyLinkLayer.h"
#include "meterd/family/FamilySmartBuffer.h"

class CVKT9LowLevelConnector : public FamilyLinkLayer<300> {
 public:
  static const int kAttempts = 3;

  CVKT9LowLevelConnector(CConnector* connector, bool led) : FamilyLinkLayer(FamilyMake::VKT9, connector, led) {}

  CVKT9SmartBuffer SendString(const unsigned char* request, unsigned short size, const char* name,
                              bool returnOnError);
  // 1 when `count` bytes arrived; throws CWrongPacketException when a port read fails,
  // gives nothing, or gives too much.
  int ReadCount(unsigned char* buf, int count);
  static unsigned short CRC16(const unsigned char* buf, int len);
};
