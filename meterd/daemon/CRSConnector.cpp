#include "meterd/daemon/CRSConnector.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/stop_request.h"
#include "meterd/daemon/logger.h"
#include "common/syspaths.h"

namespace {
const int dataMap[4] = {CS5, CS6, CS7, CS8};
}

CRSConnector::CRSConnector(std::map<std::string, std::string> settings, unsigned timeoutMs)
    : m_timeout(timeoutMs) {
  m_name = TakeSettings(std::move(settings), &m_ledSend, &m_ledReceive);
  open_device();
}

CRSConnector::~CRSConnector() {
  delete m_ledSend;
  delete m_ledReceive;
  if (m_fd > 0) close(m_fd);
}

bool CRSConnector::LineSettings(const std::map<std::string, std::string>& settings, unsigned timeoutMs,
                               struct termios* tio) {
  int baud = 0;
  const int code = CConnector::ParseSpeed(settings, &baud) ? CConnector::SpeedCode(baud) : -1;
  if (code < 0) return false;
  memset(tio, 0, sizeof *tio);
  cfsetispeed(tio, static_cast<speed_t>(code));
  cfsetospeed(tio, static_cast<speed_t>(code));
  tio->c_cflag |= CREAD | CLOCAL;
  int data = 8;
  auto it = settings.find("data");
  if (it != settings.end()) data = atoi(it->second.c_str());
  tio->c_cflag |= (data >= 5 && data <= 8) ? dataMap[data - 5] : CS8;
  it = settings.find("parity");
  if (it != settings.end() && it->second == "E") tio->c_cflag |= PARENB;
  if (it != settings.end() && it->second == "O") tio->c_cflag |= PARENB | PARODD;
  it = settings.find("stop");
  if (it != settings.end() && it->second == "2") tio->c_cflag |= CSTOPB;
  tio->c_cc[VMIN] = 0;
  tio->c_cc[VTIME] = static_cast<cc_t>(timeoutMs / 100);
  return true;
}

int CRSConnector::open_device() {
  struct termios tio;
  if (!LineSettings(m_settings, m_timeout, &tio)) {
    // An unknown speed must not become B0, which hangs the line up.
    METERD_LOG(addCritical, "CRSConnector::open_device - Unacceptable speed \"%s\" of device %s.",
                           m_settings["speed"].c_str(), m_name.c_str());
    m_fd = -1;
    return 0;
  }
  m_fd = open(m_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_fd > 0 && !isatty(m_fd)) {
    // Only a serial device may be driven as a meter line.
    close(m_fd);
    m_fd = -1;
  }
  if (m_fd <= 0) {
    METERD_LOG(addCritical, "CRSConnector::open_device - Unable open device %s.", m_name.c_str());
    return 0;
  }
  tcsetattr(m_fd, TCSAFLUSH, &tio);
  return 1;
}

int CRSConnector::close_device() {
  if (m_fd <= 0) return m_fd;
  int rc = close(m_fd);
  m_fd = -1;
  return rc;
}

int CRSConnector::Flushes() { return m_fd > 0 ? tcflush(m_fd, TCIOFLUSH) : -1; }

int CRSConnector::Drain() { return m_fd > 0 ? tcdrain(m_fd) : -1; }

int CRSConnector::WriteBuffer(unsigned char* buf, unsigned short len, bool led) {
  if (led) m_ledSend->SwichLED(true);
  if (m_fd <= 0) return -1;
  return static_cast<int>(write(m_fd, buf, len));
}

int CRSConnector::wait_readable(unsigned ms) {
  struct pollfd p = {m_fd, POLLIN, 0};
  const int rc = stopreq::poll(&p, 1, static_cast<int>(ms));
  if (rc == stopreq::kStopped) throw stopreq::Stopped();
  return rc;
}

int CRSConnector::ReadBuffer(unsigned char* buf, unsigned short len, bool led) {
  if (m_fd <= 0) return -1;
  const int rc = wait_readable(m_timeout);
  if (rc <= 0) {
    METERD_LOG(addError, "CRSConnector::ReadBuffer - Timeout receiving data. %d - %d", rc, errno);
    return -1;
  }
  if (led) m_ledReceive->SwichLED(true);
  return static_cast<int>(read(m_fd, buf, len));
}

int CRSConnector::ReadBufferCycle(unsigned char* buf, unsigned short len, bool led, unsigned int ms) {
  if (m_fd <= 0) return -1;
  const int protoType = m_protoType;
  if (ms == 0) ms = m_timeout;
  int total = 0;
  int remaining = len;
  while (remaining > 0) {
    const int rc = wait_readable(ms);
    if (rc <= 0) break;
    if (led) m_ledReceive->SwichLED(true);
    const ssize_t n = read(m_fd, buf + total, static_cast<size_t>(remaining));
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;  // the line hung up: nothing more will come
    total += static_cast<int>(n);
    remaining -= static_cast<int>(n);
    if (remaining == 0) return total;
    if (protoType == 1 && total >= 5 && total >= 8 * buf[4]) return total;
  }
  if (remaining == 0) return total;
  METERD_LOG(addError, "CRSConnector::ReadBufferCycle - Timeout receiving data.");
  return total > 0 ? total : -1;
}
