// The link layer of the ESKO meters (MTR-06 and TM-3E): one implementation, two names.
//
// A request is a 13-byte block (byte 0 zero, byte 1 the address, byte 2 the command
// letter, byte 3 a sub-command, bytes 4..12 parameters). SendString copies it, puts the
// network address into byte 1, appends the 8-bit sum and writes the 14 bytes; 100 ms
// later it reads the answer: 261 bytes for an 'A' request whose sub-command is not 3,
// otherwise 14, collected within 5 s. The answer's byte 2 must be a known command letter
// with bit 7 set and its last byte the sum of the bytes before it; bytes 0, 1, 3 and 4
// are not judged. A good answer comes back as the make's cursor over the receive buffer,
// without the sum byte (260 or 13 bytes, never more than were received), valid until
// the next exchange.
//
// Failures:
//  - a short write, a wrong command letter, a wrong sum: CDisconnectException;
//  - no complete answer in 5 s, or the meter's error answer (bit 7 of byte 2 clear):
//    CDisconnectException, or an empty cursor with `returnOnError` (m_ucLastError then
//    holds the error answer's byte 2);
//  - a port read that fails or returns nothing costs one attempt (flush, Resend line);
//    after five attempts: CWrongPacketException.
// Every pause and deadline goes through the LinkClock; the members and the log lines all
// makes share live in FamilyLinkLayer. Used on its driver's thread only; takes no port
// lock (the scheduler grants one poll cycle at a time).
#pragma once

#include "meterd/family/FamilyLinkLayer.h"
#include "meterd/family/FamilySmartBuffer.h"

struct MTR06LinkNames {
  static constexpr FamilyMake kMake = FamilyMake::MTR06;
  typedef CMTR06SmartBuffer Cursor;
};

struct TM3ELinkNames {
  static constexpr FamilyMake kMake = FamilyMake::TM3E;
  typedef CTM3ESmartBuffer Cursor;
};

template <class Names>
class CEskoLowLevelConnector : public FamilyLinkLayer<272> {
 public:
  typedef typename Names::Cursor Cursor;
  static const int kAttempts = 5;
  static const int kRequestSize = 13;
  static const int kPageAnswer = 261;
  static const int kShortAnswer = 14;

  CEskoLowLevelConnector(CConnector* connector, bool led) : FamilyLinkLayer(Names::kMake, connector, led) {}

  Cursor SendString(const unsigned char* request, unsigned short size, const char* name, bool returnOnError);
  // 1 when `count` bytes arrived, 0 when the 5 s deadline passed first; throws
  // CWrongPacketException when the port fails, gives nothing, or gives too much.
  int ReadCount(unsigned char* buf, int count);
  // The sum modulo 256 of `len` bytes.
  static unsigned char CalcCS(const unsigned char* buf, int len);
};

class CMTR06LowLevelConnector : public CEskoLowLevelConnector<MTR06LinkNames> {
 public:
  using CEskoLowLevelConnector::CEskoLowLevelConnector;
};

class CTM3ELowLevelConnector : public CEskoLowLevelConnector<TM3ELinkNames> {
 public:
  using CEskoLowLevelConnector::CEskoLowLevelConnector;
};

extern template class CEskoLowLevelConnector<MTR06LinkNames>;
extern template class CEskoLowLevelConnector<TM3ELinkNames>;
