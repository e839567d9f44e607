// SerialProtocolBase: the base of the request transports of serial drivers. One transport
// belongs to one driver (BaseSerialDriver::get_protocol builds it) and carries every
// request of that driver to the device and the reply back.
//
// It owns the driver's serial port, opened lazily through `serial_func` on the first
// exchange and reopened after failures, and serialises the exchanges on one serial device
// through the device's lock (shared by every transport of that device), so drivers that
// share a line never interleave their bytes.
//
//  - send_request_raw(data, read_func): one exchange under the lock: discard stale input,
//    write, wait REPLY_DELAY, skip the echo, read the reply (read_func, or everything until
//    the line is silent, at most kMaxReplyBytes and read_timeout seconds of chatter).
//    An input/output error (SerialIOError) reopens the port and passes on; any other
//    failure is logged ("send_request_raw"), counted, and past reopen_serial_errors
//    reopens the port (the count restarts at 0), then passes on.
//  - send_request(req_type, args): one logical request: the derived transport's
//    create_request() builds a request object once; its send_request() is tried up to
//    `retries` times, RETRY_DELAY seconds apart (without the lock), then
//    DriverBaseException "Request failed: {0}" with the last failure's message.
//
// A derived transport defines create_request() and its request objects (which frame the
// bytes, call send_request_raw and parse the reply); it may replace retry_delay(),
// reply_delay() and the logger.
//
// Threads: everything runs on the calling driver's polling thread. stop() (through the
// StopSignal the driver hands over with set_stop_signal) cuts a retry pause or reply
// delay short; a request stopped in a pause fails at once without another try.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/driver_base.h"
#include "devices/driver_clock.h"
#include "base/logging.h"
#include "devices/serial_port.h"

namespace devices {

class SerialProtocolBase {
 public:
  static constexpr double RETRY_DELAY = 5;
  static constexpr double REPLY_DELAY = 0;
  // The bound of a reply read until silence.
  static constexpr size_t kMaxReplyBytes = 4096;

  using SerialFunc = std::function<SerialPortPtr()>;
  // Reads one reply from the open port within `read_timeout` seconds; runs under the
  // device lock and must not start another exchange on the same device.
  using ReadFunc = std::function<std::string(SerialPort& port, double read_timeout)>;

  // One logical request; send_request() performs one try and throws to signal a bad one.
  class Request {
   public:
    virtual ~Request() = default;
    virtual Json::Value send_request() = 0;
  };

  SerialProtocolBase(SerialFunc serial_func, std::shared_ptr<std::mutex> lock,
                     std::string address = "", bool echo = true, int retries = 3,
                     bool log_errors = true, double read_timeout = 2,
                     int reopen_serial_errors = 10);
  virtual ~SerialProtocolBase();
  SerialProtocolBase(const SerialProtocolBase&) = delete;
  SerialProtocolBase& operator=(const SerialProtocolBase&) = delete;

  // Closes the port if open (a failing close is ignored) and opens a new one; an opening
  // failure passes on with the port closed. Takes the device lock.
  void reopen_serial();
  std::string send_request_raw(const std::string& data, const ReadFunc& read_func = nullptr);
  Json::Value send_request(const std::string& req_type,
                           const Json::Value& args = Json::Value(Json::arrayValue));

  // Hook of the derived transport: the request object for `req_type` and `args` (all the
  // arguments of send_request after the type). Called once per send_request, before any
  // try; its failure reaches the caller at once.
  virtual std::unique_ptr<Request> create_request(const std::string& req_type,
                                                  const Json::Value& args) = 0;

  const std::string& address() const { return address_; }
  bool echo() const { return echo_; }
  int retries() const { return retries_; }
  bool log_errors() const { return log_errors_; }
  double read_timeout() const { return read_timeout_; }
  int reopen_serial_errors() const { return reopen_serial_errors_; }
  const std::shared_ptr<std::mutex>& lock() const { return lock_; }
  int errors_count() const;
  bool has_serial() const;

  // Set by the owning driver after building the transport.
  void set_stop_signal(std::shared_ptr<StopSignal> stop);
  void set_clock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

 protected:
  virtual double retry_delay() const { return RETRY_DELAY; }
  virtual double reply_delay() const { return REPLY_DELAY; }
  host::log::Logger& logger() const { return *logger_; }
  void set_logger(host::log::Logger& logger) { logger_ = &logger; }

 private:
  void reopen_serial_locked();

  host::log::Logger* logger_;
  SerialFunc serial_func_;
  std::shared_ptr<std::mutex> lock_;
  const std::string address_;
  const bool echo_;
  const int retries_;
  const bool log_errors_;
  const double read_timeout_;
  const int reopen_serial_errors_;
  int errors_count_ = 0;   // guarded by *lock_
  SerialPortPtr serial_;   // guarded by *lock_
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<Clock> clock_;
};

using ProtocolPtr = std::shared_ptr<SerialProtocolBase>;

}  // namespace devices
