// CTEM10xConnector: the memory-read link of the TEM-104 and TEM-106 heat meters.
//
// Every request names the meter by its one-byte address and its inverted address, a
// memory area by two command bytes, where and how many bytes; the meter answers with the
// same head (start byte 0xAA instead of 0x55) and the bytes. Both directions end in a
// check byte: 0xFF minus the sum of the bytes before it, modulo 256.
//
// SendData reads any number of bytes of one area in pieces of at most 64 bytes; each piece
// gets four attempts. recordSearch asks for the number of the archive record of a date.
// Outcomes are kept apart: a short write, or a reply that stays short (or absent) through
// the last attempt, throws CDisconnectException (the line is lost); a reply that arrives
// whole but is wrong in content returns false (recordSearch: 0xFFFF); a refused call (no
// length, no buffer, an unknown area) returns false without touching the line. A Modbus
// port is refused with an Error line and CDisconnectException before the port lock is
// taken (that port's raw reads fail anyway, and its flush takes the lock itself).
//
// Each call holds the port's lock (CConnector::m_mutex) across all its pieces, attempts
// and pauses, and releases it on every way out. Called by its driver on the driver's
// thread; keeps no state between calls besides the port and the indicator flag.
#pragma once

#include "meterd/daemon/CConnector.h"
#include "meterd/family/LinkClock.h"

enum EDataArea { DA_IDENT = 0, DA_MEMORY = 1, DA_CLOCK = 2, DA_ARCHIVE = 3, DA_PARAMS = 4 };
enum ERecType { RT_HOUR = 0, RT_DAY = 1 };

class CTEM10xConnector {
 public:
  static constexpr unsigned kPiece = 64;           // data bytes of one request at most
  static constexpr int kAttempts = 4;              // per piece, and per record search
  static constexpr int kPauseMs = 100;             // before each request and before its reply
  static constexpr unsigned kSearchTimeoutMs = 5000;  // the wait for a record-search reply
  static constexpr unsigned short kNoRecord = 0xFFFF;

  CTEM10xConnector(CConnector* port, bool led) : m_pConnector(port), m_led(led) {}
  virtual ~CTEM10xConnector() = default;
  CTEM10xConnector(const CTEM10xConnector&) = delete;
  CTEM10xConnector& operator=(const CTEM10xConnector&) = delete;

  // Reads `length` bytes of `area` from `memoryAddress` on into `buffer`. True when all
  // arrived; false when refused or a piece stayed wrong through its attempts (the pieces
  // before it are in `buffer`). CDisconnectException when the line is lost.
  bool SendData(EDataArea area, unsigned char address, unsigned int memoryAddress, unsigned int length,
                unsigned char* buffer);

  // The record number the meter gives for `kind` and the four key bytes; kNoRecord when
  // no valid answer came in four attempts. CDisconnectException as SendData.
  unsigned short recordSearch(unsigned char address, ERecType kind, unsigned char b1, unsigned char b2,
                              unsigned char b3, unsigned char b4);

  // The check byte of `n` bytes: 0xFF minus their sum modulo 256.
  static unsigned char Checksum(const unsigned char* data, int n);

  // The request for one piece of `n` bytes into `frame` (room for 12 bytes); its length,
  // or 0 for an area above DA_PARAMS.
  static int BuildRequest(EDataArea area, unsigned char address, unsigned int memoryAddress, unsigned int n,
                          unsigned char* frame);

  enum class Verdict { Good, Checksum, Start, Address, Command, Length };
  // The checks of a whole reply of `size` bytes (head, `dataLength` data bytes, check
  // byte) against its request, in the order the link makes them.
  static Verdict CheckReply(const unsigned char* reply, int size, const unsigned char* request, unsigned dataLength);

  void SetClock(LinkClock* clock) { m_clock = clock; }

  CConnector* m_pConnector;
  bool m_led;

 private:
  // Refuses a Modbus port (Error line, CDisconnectException).
  void RefuseModbusPort(const char* fn) const;
  // Flush, pause, dump and write the request; CDisconnectException after `shortWriteText`
  // when the port did not take all of it.
  void WriteRequest(const unsigned char* frame, int size, const char* shortWriteText);
  // Pause, then read `size` bytes with the port's cycle read; the count received.
  int ReadReply(unsigned char* reply, int size, unsigned timeoutMs);

  LinkClock* m_clock = LinkClock::Real();
};
