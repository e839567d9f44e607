/*
 * Turns line settings into a termios, opens the device non-blocking and moves bytes through it,
 * with poll() as the one place that waits. The constructor builds the termios first, then opens,
 * configures and flushes the port. Reads wait in wait_readable() and then collect bytes with
 * read_some(), while write() tries the descriptor first and polls only when it takes nothing.
 * Time-outs are measured on the steady clock, so a change of the system time does not stretch or
 * cut them.
 */
#include "devices/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

namespace devices {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Only exact table rates pass, with no rounding to a neighbour: 9600 gives B9600, 9601 throws.
speed_t speed_of(long baud) {
  struct Entry {
    long baud;
    speed_t speed;
  };
  static const Entry table[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},
      {150, B150},       {200, B200},       {300, B300},       {600, B600},
      {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Entry& e : table)
    if (e.baud == baud) return e.speed;
  throw SerialIOError("unsupported baud rate " + std::to_string(baud));
}

std::string errno_text(const std::string& what, const std::string& device, int err) {
  return what + " " + device + ": [Errno " + std::to_string(err) + "] " + strerror(err);
}

// Rounds up so that a tiny positive time-out still waits: 0.0004 s becomes 1 ms, not 0. Zero,
// negative and NaN all give 0, and large values stop at the int maximum that poll() accepts.
int to_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

// Never negative, because poll() takes a negative time-out as "wait forever".
int ms_left(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

SteadyClock::time_point after(double seconds) {
  return SteadyClock::now() + std::chrono::milliseconds(to_ms(seconds));
}

}  // namespace

struct termios make_termios(const SerialSettings& s) {
  struct termios t;
  memset(&t, 0, sizeof t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // cfmakeraw() has chosen 8 bits, so the size bits must be cleared before the switch ORs in
  // another size.
  t.c_cflag &= ~(CSTOPB | CRTSCTS | CSIZE | PARENB | PARODD);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  switch (s.bytesize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: throw SerialIOError("unsupported character size " + std::to_string(s.bytesize));
  }
  if (s.parity == "E") {
    t.c_cflag |= PARENB;
    // With INPCK on and IGNPAR and PARMRK off, a byte received with a parity error reads as a zero
    // byte instead of being dropped.
    t.c_iflag |= INPCK;
  } else if (s.parity == "O") {
    t.c_cflag |= PARENB | PARODD;
    t.c_iflag |= INPCK;
  } else if (s.parity != "N") {
    throw SerialIOError("unsupported parity '" + s.parity + "'");
  }
  // Reads are timed by poll(); the descriptor itself never blocks.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t speed = speed_of(s.baudrate);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return t;
}

SerialPort::SerialPort(SerialSettings settings) : settings_(std::move(settings)) {
  struct termios t = make_termios(settings_);  // a bad setting fails before opening
  fd_ = ::open(settings_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw SerialIOError(errno_text("could not open port", settings_.device, errno));
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
    // errno is saved before close() can overwrite it. The explicit close is needed because the
    // destructor does not run when a constructor throws.
    int err = errno;
    close();
    throw SerialIOError(errno_text("could not configure port", settings_.device, err));
  }
  ::tcflush(fd_, TCIOFLUSH);
}

SerialPort::~SerialPort() { close(); }

// May be called repeatedly: fd_ becomes -1 at the first call, and the destructor then finds
// nothing to close.
void SerialPort::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SerialPort::discard_input() {
  if (fd_ < 0) throw SerialIOError("port not open");
  ::tcflush(fd_, TCIFLUSH);
}

void SerialPort::write(const std::string& data) {
  if (fd_ < 0) throw SerialIOError("port not open");
  // One deadline covers the whole buffer, however many partial writes it takes. It is looked at
  // only when the descriptor accepts nothing.
  const auto deadline = after(settings_.write_timeout);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw SerialIOError(errno_text("write failed on", settings_.device, errno));
    struct pollfd p = {fd_, POLLOUT, 0};
    int left = ms_left(deadline);
    if (left == 0) throw SerialIOError("Write timeout");
    int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno != EINTR)
      throw SerialIOError(errno_text("write failed on", settings_.device, errno));
    if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
      throw SerialIOError("write failed on " + settings_.device + ": line hung up");
  }
}

bool SerialPort::wait_readable(int timeout_ms) {
  for (;;) {
    struct pollfd p = {fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw SerialIOError(errno_text("read failed on", settings_.device, errno));
    }
    if (rc == 0) return false;
    // POLLIN is tested before any hang-up flag, so bytes that arrived before the far end left are
    // still delivered.
    if (p.revents & POLLIN) return true;
    // A hang-up without data: the far end is gone.
    throw SerialIOError("device reports readiness to read but returned no data "
                        "(device disconnected?)");
  }
}

// Returns at most 512 bytes a call, so callers loop. An empty string means that nothing was there
// after all, and the caller simply waits again.
std::string SerialPort::read_some(size_t max) {
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd_, buf, max < sizeof buf ? max : sizeof buf);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::string();
    if (n == 0)
      throw SerialIOError("device reports readiness to read but returned no data "
                          "(device disconnected?)");
    throw SerialIOError(errno_text("read failed on", settings_.device, errno));
  }
}

std::string SerialPort::read(size_t count) {
  if (fd_ < 0) throw SerialIOError("port not open");
  std::string out;
  const auto deadline = after(settings_.timeout);
  while (out.size() < count) {
    // The remaining time shrinks with each pass. At 0 left, poll() still reports bytes already
    // waiting, so a zero time-out collects what is there without blocking.
    if (!wait_readable(ms_left(deadline))) break;
    out += read_some(count - out.size());
  }
  return out;
}

std::string SerialPort::read_until_silence(size_t max_bytes, double limit_seconds) {
  if (fd_ < 0) throw SerialIOError("port not open");
  std::string out;
  const auto start = SteadyClock::now();
  const auto limit = std::chrono::duration<double>(limit_seconds);
  // Each wait gets the full read time-out again, so it measures the gap between bytes, not the
  // whole reply. A device that sends nothing yields an empty string, not an error.
  while (wait_readable(to_ms(settings_.timeout))) {
    // Asks for one byte more than allowed so that an overrun shows: with a maximum of 64 and 100
    // bytes waiting, 65 are read and the check below throws. As out never exceeds max_bytes here,
    // the subtraction cannot wrap.
    out += read_some(max_bytes + 1 - out.size());
    if (out.size() > max_bytes)
      throw ReplyOverrun("reply longer than " + std::to_string(max_bytes) + " bytes");
    if (SteadyClock::now() - start >= limit)
      throw ReplyOverrun("line still busy after " + std::to_string(limit_seconds) + " s");
  }
  return out;
}

}  // namespace devices
