// What every link layer of the heat-meter family holds and does alike; each make's link
// layer (CVKT9LowLevelConnector, CVKT7LowLevelConnector, the ESKO and the Modbus ASCII
// ones) derives from it and keeps its own framing, reader, checks and attempt count.
//
// It holds the shared port (not owned) with the LED flag passed to every port operation,
// the meter's network address (set by the owning driver right after construction), the
// verdict of the last answer check, the answer and frame buffers of `BufferSize` bytes
// (the cursor a link layer returns points into the answer buffer and stays valid until
// the next exchange), and the clock of every pause and deadline (the real one unless a
// test sets another).
//
// The helpers write the lines a link layer's exchange logs under its own class name
// ("CVKT9LowLevelConnector::...") and the make's two debug files; a missing logger or
// debug file only skips the line. Only ReadMore throws (CWrongPacketException, when the
// port gives no bytes or more than asked); the make decides what that costs.
//
// Called by its driver, on that driver's thread only; takes no port lock (the scheduler
// grants one poll cycle at a time). Instantiated for the buffer sizes the makes use
// (272, 300, 640: see the .cpp); a make with another size adds its line there.
#pragma once

#include <string>

#include "meterd/daemon/CConnector.h"
#include "meterd/family/FamilyDebugLog.h"
#include "meterd/family/LinkClock.h"

template <int BufferSize>
class FamilyLinkLayer {
 public:
  static const int kBufferSize = BufferSize;

  virtual ~FamilyLinkLayer() = default;
  FamilyLinkLayer(const FamilyLinkLayer&) = delete;
  FamilyLinkLayer& operator=(const FamilyLinkLayer&) = delete;

  // Appends a captioned hex dump to the make's dump file (the drivers call it).
  void logging(const unsigned char* buf, int len, const std::string& caption);

  void SetClock(LinkClock* clock) { m_clock = clock; }

  CConnector* m_pConnector;
  bool m_bLed;
  unsigned char m_ucNetAddr = 0;
  unsigned char m_ucLastError = 0;
  unsigned char m_ucAnswer[kBufferSize] = {};
  unsigned char m_ucFrame[kBufferSize] = {};

 protected:
  FamilyLinkLayer(FamilyMake make, CConnector* connector, bool led)
      : m_pConnector(connector), m_bLed(led), m_make(make) {}

  // "CVKT9LowLevelConnector" and the like: the name every log line starts with.
  const char* ClassName() const { return familylog::LinkClassName(m_make); }

  // One line of the make's error log.
  void WriteErrorLog(int code, int reserved, int function, const char* name);

  // Pause, flush the port, clear the answer: what a refused answer costs.
  void Settle(int pauseMs);

  // One port read of a counted answer, `got` of `count` bytes in: the number of bytes
  // read. CWrongPacketException, after its Error line ("::ReadCount: ret ..." or
  // "::ReadCount - read more!!!"), when the port failed, gave nothing or gave too much.
  int ReadMore(unsigned char* buf, int got, int count);

  // Writes `len` bytes of the frame buffer; false, after the Critical
  // "::SendString failed - Sent not full string" line, when the port took fewer.
  bool WriteFrame(int len);

  // At Debug only: a head line, the hex dump of `len` bytes of `data`, a tail line.
  void DumpAtDebug(const unsigned char* data, int len, const char* tail, const char* headFormat, ...)
      __attribute__((format(printf, 5, 6)));
  // The frame about to be written ("::WriteBuffer:").
  void DumpFrame(int len);
  // The first part of an answer, before it is judged ("::SendString: got %d bytes:").
  void DumpReceived(int len);
  // "::SendString: Done, m_ucLastError = %d." at Debug.
  void LogDone();
  // "::Resend %d time" at Critical: the attempt `attempt` (from 0) got no answer.
  void LogResend(int attempt);

  LinkClock* m_clock = LinkClock::Real();

 private:
  const FamilyMake m_make;
};

extern template class FamilyLinkLayer<272>;
extern template class FamilyLinkLayer<300>;
extern template class FamilyLinkLayer<640>;
