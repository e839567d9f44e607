/*
 * Reads meter memory by sending framed requests over a shared port and copying out the data of
 * replies that pass every check. SendData cuts a read into pieces and has BuildRequest frame each
 * one, while recordSearch fills its own fixed frame; both then go through WriteRequest, ReadReply
 * and CheckReply. The Modbus refusal has to come before the port lock, and the lock is then held
 * until the call ends. A reply's size is tested before CheckReply, which indexes into it, and the
 * request stays unchanged through the attempts because the reply is compared with it.
 */
#include "meterd/drivers/CTEM10xConnector.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "meterd/daemon/JSONRPCParameterMap.h"  // CDisconnectException
#include "meterd/daemon/cmodbusconnector.h"
#include "meterd/daemon/logger.h"
#include "common/checksums.h"

namespace {

// Request heads: command group and command of each area, and of the record search.
struct AreaCommand {
  unsigned char group, command;
};
// Indexed by the EDataArea value, so the entries must keep the enum's order. An area added after
// DA_PARAMS needs an entry here, a case in BuildRequest and a new upper bound in both range
// checks.
const AreaCommand kAreaCommands[] = {
    {0x00, 0x00},  // DA_IDENT
    {0x0F, 0x01},  // DA_MEMORY
    {0x0F, 0x02},  // DA_CLOCK
    {0x0F, 0x03},  // DA_ARCHIVE
    {0x0C, 0x01},  // DA_PARAMS
};
const AreaCommand kSearchCommand = {0x0D, 0x11};
const unsigned char kRequestStart = 0x55;
const unsigned char kReplyStart = 0xAA;
// Also the offset of the first data byte. A whole frame is kHead + data + 1 bytes, so a full
// 64-byte piece comes back as 71.
const int kHead = 6;  // start, address, inverted address, group, command, length

// Unlocks in the destructor, so returns and exceptions alike release the port. Copying is deleted
// because a copy would unlock the mutex a second time.
class PortLock {
 public:
  explicit PortLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~PortLock() { pthread_mutex_unlock(m_); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// The warning of each refused reply, by verdict (Good has none).
const char* const kVerdictTexts[] = {"", "Wrong CRC.", "No sign of the beginning of the packet.",
                                     "Not the address of the device.", "not the correct command.",
                                     "Wrong message length."};

// The text goes in as an argument, so a percent sign in it would not be taken for a format.
void Warn(const char* text) {
  METERD_LOG(addWarning, "%s", text);
}

// The verdict's value is the index into kVerdictTexts, so the enum and the table must change
// together.
void WarnVerdict(const char* fn, CTEM10xConnector::Verdict v) {
  METERD_LOG(addWarning, "TEM10xConnector::%s - %s", fn, kVerdictTexts[static_cast<int>(v)]);
}

}  // namespace

// Equals the inverted low byte of the sum: 55 01 FE 0F 02 02 10 0A add up to 0x181, and 0xFF -
// 0x81 is 0x7E.
unsigned char CTEM10xConnector::Checksum(const unsigned char* data, int n) {
  return static_cast<unsigned char>(0xFF - Sum8(data, static_cast<size_t>(n)));
}

int CTEM10xConnector::BuildRequest(EDataArea area, unsigned char address, unsigned int memoryAddress, unsigned int n,
                                   unsigned char* frame) {
  // The cast turns a negative value into a large one, so this single comparison keeps the table
  // index in range at both ends.
  if (static_cast<unsigned>(area) > DA_PARAMS) return 0;
  const AreaCommand& c = kAreaCommands[area];
  frame[0] = kRequestStart;
  frame[1] = address;
  frame[2] = static_cast<unsigned char>(address ^ 0xFF);
  frame[3] = c.group;
  frame[4] = c.command;
  unsigned char* d = frame + kHead;
  const unsigned char count = static_cast<unsigned char>(n);
  switch (area) {
    case DA_IDENT:
      break;
    // Two address bytes, high first, then the count. Higher address bits are dropped: 0x1ABCD goes
    // out as AB CD.
    case DA_MEMORY:
    case DA_PARAMS:
      *d++ = static_cast<unsigned char>(memoryAddress >> 8);
      *d++ = static_cast<unsigned char>(memoryAddress);
      *d++ = count;
      break;
    // The clock area takes a single address byte, so 0x110 goes out as 10.
    case DA_CLOCK:
      *d++ = static_cast<unsigned char>(memoryAddress);
      *d++ = count;
      break;
    // Here the count comes before the address, which takes four bytes. With five data bytes this
    // is the longest request, 12 bytes in all.
    case DA_ARCHIVE:
      *d++ = count;
      *d++ = static_cast<unsigned char>(memoryAddress >> 24);
      *d++ = static_cast<unsigned char>(memoryAddress >> 16);
      *d++ = static_cast<unsigned char>(memoryAddress >> 8);
      *d++ = static_cast<unsigned char>(memoryAddress);
      break;
  }
  const int dataBytes = static_cast<int>(d - (frame + kHead));
  // Must be stored before the check byte is computed, since the sum covers it.
  frame[5] = static_cast<unsigned char>(dataBytes);
  frame[kHead + dataBytes] = Checksum(frame, kHead + dataBytes);
  return kHead + dataBytes + 1;
}

CTEM10xConnector::Verdict CTEM10xConnector::CheckReply(const unsigned char* reply, int size,
                                                       const unsigned char* request, unsigned dataLength) {
  // Checked first, so that a reply damaged on the line is reported as such and not as a foreign
  // address or command.
  if (Checksum(reply, size - 1) != reply[size - 1]) return Verdict::Checksum;
  if (reply[0] != kReplyStart) return Verdict::Start;
  if (reply[1] != request[1] || reply[2] != static_cast<unsigned char>(request[1] ^ 0xFF)) return Verdict::Address;
  if (reply[3] != request[3] || reply[4] != request[4]) return Verdict::Command;
  if (reply[5] != dataLength) return Verdict::Length;
  return Verdict::Good;
}

void CTEM10xConnector::RefuseModbusPort(const char* fn) const {
  // The cast gives null for a port of another kind, which passes without a log line.
  if (!dynamic_cast<CModbusConnector*>(m_pConnector)) return;
  METERD_LOG(addError, "CTEM10xConnector::%s - The port is a Modbus port; the meter cannot be read on it.", fn);
  throw CDisconnectException();
}

void CTEM10xConnector::WriteRequest(const unsigned char* frame, int size, const char* shortWriteText) {
  // Drops what is left of an earlier reply; otherwise a late byte would shift the next reply and
  // fail its checks.
  m_pConnector->Flushes();
  m_clock->SleepMs(kPauseMs);
  // WriteBuffer takes a non-const pointer, so it gets a copy and the caller's frame stays intact
  // for later attempts and for CheckReply. The longest request is 12 bytes.
  unsigned char copy[16];
  memcpy(copy, frame, static_cast<size_t>(size));
  METERD_LOG(dump, "Send >>", copy, size);
  if (m_pConnector->WriteBuffer(copy, static_cast<unsigned short>(size), m_led) != size) {
    // A short write is not retried: the exception leaves the caller's attempt loop at once.
    Warn(shortWriteText);
    throw CDisconnectException();
  }
}

int CTEM10xConnector::ReadReply(unsigned char* reply, int size, unsigned timeoutMs) {
  m_clock->SleepMs(kPauseMs);
  const int got = m_pConnector->ReadBufferCycle(reply, static_cast<unsigned short>(size), m_led, timeoutMs);
  // The port can return a negative count when nothing came; only received bytes are dumped, but
  // the count is passed on as it is.
  if (got > 0) METERD_LOG(dump, "Receive <<", reply, got);
  return got;
}

bool CTEM10xConnector::SendData(EDataArea area, unsigned char address, unsigned int memoryAddress,
                                unsigned int length, unsigned char* buffer) {
  if (length == 0 || buffer == nullptr) {
    METERD_LOG(addCritical, 
          "CTEM10xConnector::SendData - The transmitted data is zero length or null-pointer of receiver.");
    return false;
  }
  if (static_cast<unsigned>(area) > DA_PARAMS) {
    METERD_LOG(addError, "CTEM10xConnector::SendData - Unknown data area.");
    return false;
  }
  RefuseModbusPort("SendData");
  PortLock lock(&m_pConnector->m_mutex);
  unsigned char frame[16];
  unsigned char reply[kPiece + kHead + 1];
  while (length > 0) {
    // A read of 115 bytes takes two rounds, 64 and then 51.
    const unsigned n = std::min(length, kPiece);
    const int size = BuildRequest(area, address, memoryAddress, n, frame);
    const int replySize = static_cast<int>(n) + kHead + 1;
    // The loop has no condition of its own: it ends by break on a good reply, or by the throw or
    // return on the last attempt. The kind of the last failure alone decides between the exception
    // and false.
    for (int attempt = 1;; ++attempt) {
      WriteRequest(frame, size, "TEM10xConnector::SendData - Sended not full string");
      if (ReadReply(reply, replySize, 0) != replySize) {
        Warn("TEM10xConnector::SendData - Readed not full data.");
        if (attempt == kAttempts) throw CDisconnectException();
        continue;
      }
      const Verdict v = CheckReply(reply, replySize, frame, n);
      if (v == Verdict::Good) break;
      WarnVerdict("SendData", v);
      if (attempt == kAttempts) return false;
    }
    // Reached only after a good verdict, so no byte of a refused reply gets into the caller's
    // buffer.
    memcpy(buffer, reply + kHead, n);
    buffer += n;
    memoryAddress += n;
    length -= n;
  }
  return true;
}

unsigned short CTEM10xConnector::recordSearch(unsigned char address, ERecType kind, unsigned char b1,
                                              unsigned char b2, unsigned char b3, unsigned char b4) {
  unsigned char frame[12] = {kRequestStart,
                             address,
                             static_cast<unsigned char>(address ^ 0xFF),
                             kSearchCommand.group,
                             kSearchCommand.command,
                             0x05,
                             static_cast<unsigned char>(kind),
                             b1,
                             b2,
                             b3,
                             b4,
                             0};
  // Fills the last byte, left 0 above, from the eleven before it.
  frame[11] = Checksum(frame, 11);
  RefuseModbusPort("recordSearch");
  PortLock lock(&m_pConnector->m_mutex);
  // Six head bytes, two for the record number and the check byte.
  unsigned char reply[9];
  unsigned short result = kNoRecord;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    WriteRequest(frame, sizeof frame, "TEM10xConnector::recordSearch - Sended not full string");
    if (ReadReply(reply, sizeof reply, kSearchTimeoutMs) != static_cast<int>(sizeof reply)) {
      Warn("TEM10xConnector::recordSearch - Readed not full data.");
      if (attempt == kAttempts) throw CDisconnectException();
      continue;
    }
    const Verdict v = CheckReply(reply, sizeof reply, frame, 2);
    if (v == Verdict::Good) {
      // High byte first: 01 02 gives 0x0102. A reply of FF FF gives the same value as kNoRecord.
      result = static_cast<unsigned short>(reply[6] << 8 | reply[7]);
      break;
    }
    // After a fourth refused reply the loop simply ends and result is still kNoRecord.
    WarnVerdict("recordSearch", v);
  }
  METERD_LOG(addDebug, "CTEM10xConnector::recordSearch - Find the entry #%#4x.", result);
  return result;
}
