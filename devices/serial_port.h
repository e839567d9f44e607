// SerialPort: the serial-port layer of the device drivers (termios, time-outs by poll()).
//
// A port is opened by device name with its line settings and stays open until close() or
// destruction. Reads and writes wait at most the port's time-outs; the port is raw (no
// echo, no line editing, no flow control), one stop bit.
//
// Line settings: baud rate from the termios table (50 ... 4000000), character size 5 to 8
// bits, parity "N", "E" or "O" (the drivers' defaults are 7 bits, even parity); any other
// value fails the opening. Time-outs are seconds (fractions allowed).
//
// Failures:
//  - SerialIOError: the port could not be opened or configured, the line reported an
//    input/output error or hung up (the far end went away), or a write timed out. The
//    request transport reopens the port after these.
//  - ReplyOverrun (from read_until_silence): the peer did not fall silent within the
//    bounds; a failed exchange, but the port itself is fine.
// One thread at a time uses a port (the transport holds the device lock).
#pragma once

#include <termios.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace devices {

class SerialIOError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReplyOverrun : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SerialSettings {
  std::string device;
  long baudrate = 9600;
  int bytesize = 7;
  std::string parity = "E";
  double timeout = 10;        // read time-out, seconds
  double write_timeout = 20;  // seconds
};

// The termios of `s`, as open() applies it (raw, CLOCAL|CREAD, 1 stop bit); throws
// SerialIOError for a baud rate, size or parity outside the ranges above.
struct termios make_termios(const SerialSettings& s);

class SerialPort {
 public:
  explicit SerialPort(SerialSettings settings);  // opens; throws SerialIOError
  virtual ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const SerialSettings& settings() const { return settings_; }
  bool is_open() const { return fd_ >= 0; }

  // Drops everything received and not read yet.
  virtual void discard_input();
  // Writes all of `data` within the write time-out.
  virtual void write(const std::string& data);
  // Up to `count` bytes: returns when `count` arrived or the read time-out passed (in
  // all), with what arrived by then (maybe nothing).
  virtual std::string read(size_t count);
  // Everything that arrives until the line stays silent for the read time-out. Fails with
  // ReplyOverrun when more than `max_bytes` arrive or bytes still arrive `limit_seconds`
  // after the call began (a chattering line).
  virtual std::string read_until_silence(size_t max_bytes, double limit_seconds);
  virtual void close();

 private:
  // Waits until readable; false on time-out. Throws SerialIOError on a hang-up or error.
  bool wait_readable(int timeout_ms);
  std::string read_some(size_t max);

  SerialSettings settings_;
  int fd_ = -1;
};

using SerialPortPtr = std::shared_ptr<SerialPort>;

}  // namespace devices
