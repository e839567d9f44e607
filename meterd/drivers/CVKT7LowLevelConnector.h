// The link layer of the VKT-7 meters: Modbus RTU behind an FF FF preamble, over the raw
// serial connector.
//
// The caller passes the whole frame: FF FF, address, function, data and two bytes for the
// CRC. SendString copies it, writes CRC-16/MODBUS of bytes 2 .. size-3 into the copy's
// last two bytes (low byte first) and sends the copy (the caller's template is never
// written); 100 ms later it reads a 3-byte head and the rest by the answer's function:
// 03 the byte count and the CRC, 10 three bytes and the CRC, 83 and 90 (the meter's
// exception answers: address, function, code, one more byte) one byte and the CRC.
// A good answer comes back as CVKT7SmartBuffer over address, function, byte count and
// data, valid until the next exchange.
//
// An answer whose function (bit 7 aside) is not the request's is refused like a bad CRC:
// on a shared line a late answer of another request must not become this one's values.
//
// Failures:
//  - a short write, an unknown or foreign answer function, a bad CRC: CDisconnectException;
//  - the meter's exception answer: CDisconnectException, or with `returnOnError` an empty
//    cursor, m_ucLastError holding the exception code;
//  - a port read that fails or returns nothing costs one attempt (Resend line, no pause);
//    after three attempts: CWrongPacketException.
// The members and the debug files live in FamilyLinkLayer. Used on its driver's thread
// only; takes no port lock.
#pragma once

#include "meterd/family/FamilyLinkLayer.h"
#include "meterd/family/FamilySmartBuffer.h"

class CVKT7LowLevelConnector : public FamilyLinkLayer<300> {
 public:
  static const int kAttempts = 3;

  CVKT7LowLevelConnector(CConnector* connector, bool led) : FamilyLinkLayer(FamilyMake::VKT7, connector, led) {}

  CVKT7SmartBuffer SendString(const unsigned char* frame, unsigned short size, const char* name, bool returnOnError);
  int ReadCount(unsigned char* buf, int count);
  static unsigned short CRC16(const unsigned char* buf, int len);
};
