/*
 * Turns a baud rate and framing into a termios record, opens the device and applies the record to
 * it. One table of rates serves both directions: from number to speed code when building the
 * record, and back again for error messages. Setting a line goes through the record builder first,
 * so unsupported settings are refused before the descriptor is touched, and ends by comparing what
 * the line reports with what was asked.
 */
#include "base/serial_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

namespace {

struct Rate {
  unsigned baud;
  speed_t speed;
};
const Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// A speed code outside the table gives 0, which then appears as "0 baud" in the message of
// set_serial_line().
unsigned baud_of(speed_t speed) {
  for (const Rate& r : kRates)
    if (r.speed == speed) return r.baud;
  return 0;
}

// Callers may pass a null `error` when they do not want the reason.
void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

// `*out` is left untouched when the rate is not in the table.
bool serial_line_speed(unsigned baud, speed_t* out) {
  for (const Rate& r : kRates)
    if (r.baud == baud) {
      *out = r.speed;
      return true;
    }
  return false;
}

// The record is built in a local and copied out at the end, so `*out` changes only on success.
bool serial_line_termios(const LineSettings& settings, struct termios* out) {
  speed_t speed;
  if (!serial_line_speed(settings.baud, &speed)) return false;
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // This check must come before the table is indexed: 7 data bits pick kSizes[2], which is CS7,
  // but 4 would index -1.
  if (settings.data_bits < 5 || settings.data_bits > 8) return false;
  struct termios t;
  std::memset(&t, 0, sizeof t);
  t.c_cflag = kSizes[settings.data_bits - 5] | CREAD | CLOCAL;
  switch (settings.parity) {
    case LineParity::None: break;
    case LineParity::Even: t.c_cflag |= PARENB; break;
    case LineParity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case LineParity::OddFlagOnly: t.c_cflag |= PARODD; break;
  }
  if (settings.two_stop_bits) t.c_cflag |= CSTOPB;
  if (settings.extended_input) t.c_lflag = IEXTEN;
  // With VMIN 0 a read returns as soon as a byte arrives, or with 0 bytes when the time is up: a
  // VTIME of 6 waits at most 0.6 seconds. A VTIME of 0 makes a read return at once.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = settings.read_timeout_tenths;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  *out = t;
  return true;
}

int open_serial_line(const std::string& device, std::string* error) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, "cannot open " + device + ": " + std::strerror(errno));
    return -1;
  }
  struct stat st;
  // The check looks at the open descriptor and not at the path, so it judges the very object that
  // was opened, even if the name has since been pointed elsewhere.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    set_error(error, device + " is not a serial device");
    return -1;
  }
  return fd;
}

bool is_pseudo_terminal(int fd) {
  // The slaves of /dev/ptmx have the majors 136..143 (UNIX98_PTY_SLAVE_MAJOR and on).
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

bool set_serial_line(int fd, const LineSettings& settings, std::string* error) {
  struct termios want;
  if (!serial_line_termios(settings, &want)) {
    set_error(error, "no line runs at " + std::to_string(settings.baud) + " baud with " +
                         std::to_string(settings.data_bits) + " data bits");
    return false;
  }
  ::tcflush(fd, TCIFLUSH);
  const int rc = ::tcsetattr(fd, TCSAFLUSH, &want);
  // errno is saved at once because the calls below can overwrite it. It has a meaning only when
  // `rc` is not 0.
  const int err = errno;
  struct termios got;
  // The settings are read back even after a failed tcsetattr, because an EINVAL can be forgiven
  // only once the line is known to be a pseudo-terminal.
  const bool readBack = ::tcgetattr(fd, &got) == 0;
  // When the read-back failed, is_pseudo_terminal() is not called, which keeps errno from
  // tcgetattr for the message below.
  const bool pty = readBack && is_pseudo_terminal(fd);
  // The C library reports the framing a pseudo-terminal cannot keep as EINVAL; such a
  // line has no framing, so only its speed counts there.
  if (rc != 0 && !(pty && err == EINVAL)) {
    set_error(error, "cannot set the line to " + std::to_string(settings.baud) + " baud: " + std::strerror(err));
    return false;
  }
  if (!readBack) {
    set_error(error, std::string("cannot read the line's settings back: ") + std::strerror(errno));
    return false;
  }
  // tcsetattr succeeds when any of the settings took; speed and framing are what must have.
  if (::cfgetospeed(&got) != ::cfgetospeed(&want) || ::cfgetispeed(&got) != ::cfgetispeed(&want)) {
    set_error(error, "the line runs at " + std::to_string(baud_of(::cfgetospeed(&got))) + " baud, not " +
                         std::to_string(settings.baud));
    return false;
  }
  // Only these bits are compared. Differences in other flags or in the read timeout do not fail
  // the call.
  const tcflag_t framing = CSIZE | PARENB | PARODD | CSTOPB;
  if (!pty && (got.c_cflag & framing) != (want.c_cflag & framing)) {
    set_error(error, "the line does not take " + std::to_string(settings.data_bits) +
                         " data bits with the parity and stop bits asked for");
    return false;
  }
  return true;
}

}  // namespace base
