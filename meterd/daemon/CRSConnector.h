// CRSConnector: the raw serial port (termios, raw mode) behind CConnector.
//
// The constructor opens the device named by "name" (default "/dev/ttyS1") with the
// speed, data bits, parity and stop bits of the settings (base/serial_line.h); a speed
// outside the table (0 included: it would hang the line up), a path that is not a
// terminal, or a line that does not take its settings leaves the port closed (logged at
// Crit), and every later operation on it fails with -1. Every descriptor is a port, 0
// included. A stop request ends a read at once (stopreq::Stopped, see
// common/stop_request.h). Reads wait at most the port time-out (10000 ms) per
// chunk; ReadBufferCycle collects a whole answer chunk by chunk. Takes no lock; the
// callers take turns (see CConnector).
#pragma once

#include <termios.h>

#include "base/serial_line.h"
#include "meterd/daemon/CConnector.h"
#include "meterd/daemon/CLed.h"

class CRSConnector : public CConnector {
 public:
  static const unsigned kPortTimeoutMs = 10000;

  // `timeoutMs` exists for tests; the daemon always uses kPortTimeoutMs.
  explicit CRSConnector(std::map<std::string, std::string> settings, unsigned timeoutMs = kPortTimeoutMs);
  ~CRSConnector() override;

  // The line for the port settings; false when the speed is not a known baud rate.
  static bool LineOf(const std::map<std::string, std::string>& settings, unsigned timeoutMs,
                     base::LineSettings* line);
  // The same as the raw-mode termios record.
  static bool LineSettings(const std::map<std::string, std::string>& settings, unsigned timeoutMs,
                           struct termios* tio);

  int WriteBuffer(unsigned char* buf, unsigned short len, bool led) override;
  int ReadBuffer(unsigned char* buf, unsigned short len, bool led) override;
  int ReadBufferCycle(unsigned char* buf, unsigned short len, bool led, unsigned int ms) override;
  int open_device() override;
  int close_device() override;
  int Flushes() override;
  int Drain() override;

 private:
  // 1 readable, 0 time-out, -1 error; restarts after a signal with the time left. Throws
  // stopreq::Stopped once the process is asked to stop.
  int wait_readable(unsigned ms);

  int m_fd = -1;
  std::string m_name;
  CLed* m_ledSend;
  CLed* m_ledReceive;
  unsigned m_timeout;
};
