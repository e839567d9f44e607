// BaseSerialDriver: the base of the drivers that poll one device over a serial line that
// other users share.
//
// From the device's settings (`conf`, the device table entry) it takes the polling period,
// the port alias and the line settings; it finds the tty behind the alias in the
// configuration node ['uart'] (through HelperSerial's port key); it asks the derived
// driver for its request transport (get_protocol), handing it a function that opens the
// port and the lock of that tty (one lock per tty name for the whole process, so drivers
// on one line never interleave their exchanges); and start() runs one polling thread that,
// over and over, takes the port from HelperSerial, runs one update() of the derived
// driver, gives the port back and sleeps `period` seconds.
//
// Settings (a key that is present is used as stored):
//   period 10, log_errors false, port_alias "serial485.4", address "", echo ECHO (true),
//   retries 3, timeout 10 (the port's read time-out and the transport's read_timeout),
//   and at each opening of the port: baudrate 9600, bytesize 7, parity "E", timeout 10,
//   writeTimeout 20 (the class defaults of line_defaults()).
//
// A derived driver supplies available_value_names(), NAME(), get_protocol(), update()
// and, if it likes, a device name (set_device_name after construction). Build drivers
// with BaseDevDriver::make<T>(confstore, conf[, tty]): the constructor resolves the tty
// and the lock, init() then calls get_protocol (the constructor cannot reach the derived
// hook).
//
// Threads: construction on the managing thread; start() and stop() on the managing
// thread; update() and everything under it on the polling thread. stop() returns at once:
// it wakes the period sleep, a retry pause of the transport and a wait in acquire_port, so
// the thread ends after the exchange in flight; its thread goes to the ThreadReaper,
// which joins it. No failure leaves the thread: update() failures are logged
// ("update_values exception"), port-sharing failures too ("HelperSerial error"); a period
// that is not a number (or negative) ends the thread with a logged error.
//
// Construction fails when ['uart'] has no entry for the alias's port key or the entry no
// "name", when a setting has the wrong kind, or when get_protocol fails.
#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/config_access.h"
#include "devices/driver_base.h"
#include "devices/driver_clock.h"
#include "devices/serial_port.h"
#include "devices/serial_protocol.h"
#include "base/small_thread.h"

namespace host {
class HelperSerial;
}

namespace devices {

class BaseSerialDriver : public BaseDevDriver {
 public:
  static constexpr const char* kDefaultPortAlias = "serial485.4";
  static constexpr double kDefaultPeriod = 10;

  // The class defaults of the line (BAUDRATE, BYTESIZE, PARITY, TIMEOUT, WRITE_TIMEOUT,
  // ECHO); a derived driver may replace them.
  struct LineDefaults {
    long baudrate = 9600;
    int bytesize = 7;
    std::string parity = "E";
    double timeout = 10;
    double write_timeout = 20;
    bool echo = true;
  };

  BaseSerialDriver(sentrel::ConfigAccess& confstore, Json::Value conf,
                   std::optional<std::string> tty = std::nullopt);
  ~BaseSerialDriver() override;

  std::string class_name() const override { return "BaseSerialDriver"; }
  // The driver's name as a user of the port (attach and detach); "" in the base.
  virtual std::string NAME() const { return ""; }
  virtual LineDefaults line_defaults() const { return LineDefaults(); }

  // Hook: the request transport, built with these very arguments; none in the base.
  virtual ProtocolPtr get_protocol(SerialProtocolBase::SerialFunc serial_func,
                                   std::shared_ptr<std::mutex> lock, const std::string& address,
                                   bool echo, int retries, bool log_errors, double read_timeout);
  // Opens the port `tty` with the line settings read from `conf` now.
  SerialPortPtr get_serial(const std::string& tty);
  // The settings get_serial opens `tty` with; throws SerialIOError for a setting of the
  // wrong kind.
  SerialSettings serial_settings(const std::string& tty) const;
  // The one lock of a tty name, made on first use (process-wide table, never shrinks).
  static std::shared_ptr<std::mutex> get_lock(const std::string& tty);
  // Hook: one polling cycle, with the port taken from HelperSerial.
  virtual void update() {}
  // The body of the polling thread.
  void run();

  void start() override;
  void stop() override;

  // --- settings and state ---
  const Json::Value& period() const { return period_; }
  bool log_errors() const { return log_errors_; }
  const std::string& port_alias() const { return port_alias_; }
  const Json::Value& conf() const { return conf_; }
  const std::string& tty() const { return tty_; }
  const ProtocolPtr& protocol() const { return protocol_; }
  bool stop_flag() const { return stop_->requested(); }
  sentrel::ConfigAccess& confstore() const { return confstore_; }
  // The settings the transport was built with (the constructor's step 7).
  struct ProtocolOptions {
    std::string address;
    bool echo = true;
    int retries = 3;
    bool log_errors = false;
    double read_timeout = 10;
  };
  const ProtocolOptions& protocol_options() const { return protocol_options_; }

 protected:
  void init() override;
  host::HelperSerial& helper() const { return *helper_; }

 private:
  double period_seconds() const;

  sentrel::ConfigAccess& confstore_;
  std::shared_ptr<host::HelperSerial> helper_;
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<Clock> clock_;
  Json::Value period_;
  bool log_errors_ = false;
  std::string port_alias_;
  Json::Value conf_;
  std::string tty_;
  std::shared_ptr<std::mutex> lock_;
  ProtocolOptions protocol_options_;
  ProtocolPtr protocol_;
  std::mutex thread_mu_;  // start() and stop() against each other
  // Polling threads started since the last stop() (a second start() adds one, as the
  // manager's start() may start its devices again).
  std::vector<host::SmallThread> threads_;
};

using SerialDriverPtr = std::shared_ptr<BaseSerialDriver>;

}  // namespace devices
