/*
 * Turns the port settings into a line description, opens the device with it and moves raw bytes
 * with a time-out on each wait. The descriptor is the whole state of the port: it is -1 while
 * closed, and the later operations test it first or pass through a method that does. Both reads
 * wait in wait_readable, which turns a stop request into an exception, so a stop is never mistaken
 * for a time-out.
 */
#include "meterd/daemon/CRSConnector.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/stop_request.h"
#include "meterd/daemon/logger.h"
#include "common/syspaths.h"

CRSConnector::CRSConnector(std::map<std::string, std::string> settings, unsigned timeoutMs)
    : m_timeout(timeoutMs) {
  // Must come before open_device, which needs m_name. A failed open doesn't throw: the object
  // exists with a closed port.
  m_name = TakeSettings(std::move(settings), &m_ledSend, &m_ledReceive);
  open_device();
}

CRSConnector::~CRSConnector() {
  delete m_ledSend;
  delete m_ledReceive;
  if (m_fd >= 0) close(m_fd);
}

// Only the speed can make this fail. Other values fall back quietly: data "9" gives 8 bits, parity
// "e" none, stop "1.5" one stop bit. On false, `line` may be partly filled.
bool CRSConnector::LineOf(const std::map<std::string, std::string>& settings, unsigned timeoutMs,
                          base::LineSettings* line) {
  int baud = 0;
  // The sign is tested before the cast, which would turn a negative speed into a huge one.
  if (!CConnector::ParseSpeed(settings, &baud) || baud <= 0) return false;
  line->baud = static_cast<unsigned>(baud);
  line->data_bits = 8;
  auto it = settings.find("data");
  if (it != settings.end()) {
    const int data = atoi(it->second.c_str());
    if (data >= 5 && data <= 8) line->data_bits = data;
  }
  line->parity = base::LineParity::None;
  it = settings.find("parity");
  if (it != settings.end() && it->second == "E") line->parity = base::LineParity::Even;
  if (it != settings.end() && it->second == "O") line->parity = base::LineParity::Odd;
  it = settings.find("stop");
  line->two_stop_bits = it != settings.end() && it->second == "2";
  line->extended_input = false;
  // The termios time-out counts tenths of a second in one byte: 10000 ms gives 100, 30000 ms would
  // give 300 and is held at 255, and less than 100 ms gives 0.
  const unsigned tenths = timeoutMs / 100;
  line->read_timeout_tenths = static_cast<uint8_t>(tenths > 255 ? 255 : tenths);
  speed_t speed;
  // The speed code itself is dropped here; the call only tells whether the table knows the baud
  // rate.
  return base::serial_line_speed(line->baud, &speed);
}

bool CRSConnector::LineSettings(const std::map<std::string, std::string>& settings, unsigned timeoutMs,
                               struct termios* tio) {
  base::LineSettings line;
  return LineOf(settings, timeoutMs, &line) && base::serial_line_termios(line, tio);
}

int CRSConnector::open_device() {
  base::LineSettings line;
  if (!LineOf(m_settings, m_timeout, &line)) {
    // An unknown speed must not become B0, which hangs the line up.
    METERD_LOG(addCritical, "CRSConnector::open_device - Unacceptable speed \"%s\" of device %s.",
                           m_settings["speed"].c_str(), m_name.c_str());
    m_fd = -1;
    return 0;
  }
  std::string error;
  m_fd = base::open_serial_line(m_name, &error);
  if (m_fd < 0) {
    METERD_LOG(addCritical, "CRSConnector::open_device - Unable open device %s.", m_name.c_str());
    return 0;
  }
  if (!base::set_serial_line(m_fd, line, &error)) {
    // Closed, so that no meter is polled at a speed or framing it does not speak.
    METERD_LOG(addCritical, "CRSConnector::open_device - Unable to set up device %s: %s.", m_name.c_str(),
               error.c_str());
    close(m_fd);
    m_fd = -1;
    return 0;
  }
  return 1;
}

int CRSConnector::close_device() {
  if (m_fd < 0) return m_fd;
  int rc = close(m_fd);
  // Reset even when close fails, so the destructor can't close a number that may by then belong to
  // another file.
  m_fd = -1;
  return rc;
}

int CRSConnector::Flushes() { return m_fd >= 0 ? tcflush(m_fd, TCIOFLUSH) : -1; }

int CRSConnector::Drain() { return m_fd >= 0 ? tcdrain(m_fd) : -1; }

int CRSConnector::WriteBuffer(unsigned char* buf, unsigned short len, bool led) {
  if (led) m_ledSend->SwichLED(true);
  if (m_fd < 0) return -1;
  // write may take fewer than `len` bytes; the count goes to the caller as it is, with no second
  // try.
  return static_cast<int>(write(m_fd, buf, len));
}

int CRSConnector::wait_readable(unsigned ms) {
  struct pollfd p = {m_fd, POLLIN, 0};
  const int rc = stopreq::poll(&p, 1, static_cast<int>(ms));
  if (rc == stopreq::kStopped) throw stopreq::Stopped();
  return rc;
}

int CRSConnector::ReadBuffer(unsigned char* buf, unsigned short len, bool led) {
  if (m_fd < 0) return -1;
  const int rc = wait_readable(m_timeout);
  if (rc <= 0) {
    METERD_LOG(addError, "CRSConnector::ReadBuffer - Timeout receiving data. %d - %d", rc, errno);
    return -1;
  }
  if (led) m_ledReceive->SwichLED(true);
  // A single read: it returns what has arrived so far, which may be less than `len`.
  return static_cast<int>(read(m_fd, buf, len));
}

int CRSConnector::ReadBufferCycle(unsigned char* buf, unsigned short len, bool led, unsigned int ms) {
  if (m_fd < 0) return -1;
  const int protoType = m_protoType;
  // The wait starts anew for each chunk, so a slow answer may take longer than `ms` in total. 0
  // selects the port time-out.
  if (ms == 0) ms = m_timeout;
  int total = 0;
  int remaining = len;
  while (remaining > 0) {
    const int rc = wait_readable(ms);
    if (rc <= 0) break;
    if (led) m_ledReceive->SwichLED(true);
    const ssize_t n = read(m_fd, buf + total, static_cast<size_t>(remaining));
    // A read error gives -1 even when earlier chunks are already in buf.
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;  // the line hung up: nothing more will come
    total += static_cast<int>(n);
    remaining -= static_cast<int>(n);
    if (remaining == 0) return total;
    // With protocol type 1, byte 4 counts blocks of eight bytes, so the frame can end before
    // `len`: a count of 8 ends it at 64 bytes. The byte may be looked at only once five have come.
    if (protoType == 1 && total >= 5 && total >= 8 * buf[4]) return total;
  }
  if (remaining == 0) return total;
  METERD_LOG(addError, "CRSConnector::ReadBufferCycle - Timeout receiving data.");
  // A partial answer is returned with its length, so callers must compare it with `len`; -1 means
  // that nothing came.
  return total > 0 ? total : -1;
}
