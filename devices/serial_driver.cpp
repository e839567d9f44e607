/*
 * Polls one device over a shared serial line. The constructor settles the settings, the tty and
 * its lock; init() then builds the transport, and start() launches a thread that repeats a cycle
 * of acquiring the port, update(), releasing it and sleeping. stop() raises a stop signal shared
 * by the thread and the transport, and leaves the joining to the reaper. Nothing here clears that
 * signal, so polling does not resume on a stopped driver.
 */
#include "devices/serial_driver.h"

#include <cmath>

#include "devices/helper_serial.h"
#include "base/pyvalue.h"
#include "devices/thread_reaper.h"

namespace devices {

namespace {

std::mutex g_tty_lock_mu;
// One mutex per tty for the whole process, so drivers on the same tty get the same one. Entries
// are not removed.
std::map<std::string, std::shared_ptr<std::mutex>> g_tty_lock;  // guarded by g_tty_lock_mu

// conf[key], or `fallback` when the key is missing.
Json::Value setting(const Json::Value& conf, const char* key, const Json::Value& fallback) {
  // The fallback covers only a missing key. A key that is present with null gives null, which the
  // typed readers below refuse.
  return conf.isObject() && conf.isMember(key) ? conf[key] : fallback;
}

// Booleans are accepted wherever a number is.
bool is_number(const Json::Value& v) { return v.isNumeric() || v.isBool(); }

double number_setting(const Json::Value& conf, const char* key, double fallback) {
  Json::Value v = setting(conf, key, fallback);
  if (!is_number(v)) throw std::invalid_argument(std::string("setting '") + key + "' is not a number");
  return host::py_float(v);
}

long long int_setting(const Json::Value& conf, const char* key, long long fallback) {
  Json::Value v = setting(conf, key, Json::Int64(fallback));
  // Text is not parsed: a baud rate of "9600" in quotes is refused, while 9600 is accepted.
  if (!is_number(v)) throw std::invalid_argument(std::string("setting '") + key + "' is not a number");
  return host::py_int(v);
}

std::string text_setting(const Json::Value& conf, const char* key, const std::string& fallback) {
  Json::Value v = setting(conf, key, fallback);
  if (v.isString()) return v.asString();
  // A number is taken as its text, so an address entered as 12 becomes "12".
  if (is_number(v)) return host::py_str(v);
  throw std::invalid_argument(std::string("setting '") + key + "' is not a text");
}

}  // namespace

BaseSerialDriver::BaseSerialDriver(sentrel::ConfigAccess& confstore, Json::Value conf,
                                   std::optional<std::string> tty)
    : confstore_(confstore),
      helper_(host::HelperSerial::instance()),
      stop_(std::make_shared<StopSignal>()),
      clock_(driver_clock()) {
  set_logger(host::log::get_logger("legacydriver"));
  if (!conf.isObject()) throw std::invalid_argument("the device settings are not a map");
  // Kept as configured and checked only in period_seconds(), so a bad period does not stop
  // construction but ends the polling thread after its first cycle.
  period_ = setting(conf, "period", kDefaultPeriod);
  log_errors_ = host::py_truth(setting(conf, "log_errors", false));
  Json::Value alias = setting(conf, "port_alias", kDefaultPortAlias);
  if (!alias.isString()) throw std::invalid_argument("setting 'port_alias' is not a text");
  port_alias_ = alias.asString();
  conf_ = std::move(conf);

  // A tty given by the caller skips the ['uart'] lookup, and the alias then serves only for
  // sharing the port through the helper.
  if (tty) {
    tty_ = *tty;
  } else {
    Json::Value uart = confstore_.read_config({"uart"});
    std::string key = helper_->get_port_key_by_alias(confstore_, port_alias_);
    if (!uart.isObject() || !uart.isMember(key))
      throw std::out_of_range("no port '" + key + "' in ['uart'] for alias '" + port_alias_ + "'");
    const Json::Value& name = uart[key]["name"];
    if (!uart[key].isObject() || !name.isString())
      throw std::out_of_range("port '" + key + "' of ['uart'] has no device name");
    tty_ = name.asString();
  }
  lock_ = get_lock(tty_);

  protocol_options_.address = text_setting(conf_, "address", "");
  protocol_options_.echo = host::py_truth(setting(conf_, "echo", line_defaults().echo));
  protocol_options_.retries = static_cast<int>(int_setting(conf_, "retries", 3));
  protocol_options_.log_errors = log_errors_;
  // The same key also sets the port timeout in serial_settings(), but with another fallback:
  // without it the transport gets 10 and the port gets the line default.
  protocol_options_.read_timeout = number_setting(conf_, "timeout", 10);
}

BaseSerialDriver::~BaseSerialDriver() {
  // A driver dropped while polling (never stopped): its thread ends before the driver goes.
  stop_->request();
  // stop() empties this list, so there is something to join only when the driver was not stopped
  // after its last start.
  for (host::SmallThread& t : threads_) t.join();
}

// Separate from the constructor because weak_from_this() yields nothing until a shared_ptr owns
// the driver.
void BaseSerialDriver::init() {
  BaseDevDriver::init();
  // The port-opening function keeps only a weak reference, so a transport kept elsewhere
  // never keeps its driver alive.
  std::weak_ptr<BaseDevDriver> weak = weak_from_this();
  const std::string tty = tty_;
  SerialProtocolBase::SerialFunc serial_func = [weak, tty]() -> SerialPortPtr {
    // Holding the locked pointer keeps the driver alive while the port is being opened. If the
    // driver has gone, the transport sees an ordinary serial error.
    auto self = std::static_pointer_cast<BaseSerialDriver>(weak.lock());
    if (!self) throw SerialIOError("the driver of " + tty + " is gone");
    return self->get_serial(tty);
  };
  const ProtocolOptions& o = protocol_options_;
  protocol_ = get_protocol(serial_func, lock_, o.address, o.echo, o.retries, o.log_errors,
                           o.read_timeout);
  // A driver class without a transport gets null from the base get_protocol(), which is allowed
  // here.
  if (protocol_) {
    // The transport shares the polling loop's signal and clock, so one stop request is visible to
    // both.
    protocol_->set_stop_signal(stop_);
    protocol_->set_clock(clock_);
  }
}

ProtocolPtr BaseSerialDriver::get_protocol(SerialProtocolBase::SerialFunc serial_func,
                                           std::shared_ptr<std::mutex> lock,
                                           const std::string& address, bool echo, int retries,
                                           bool log_errors, double read_timeout) {
  (void)serial_func;
  (void)lock;
  (void)address;
  (void)echo;
  (void)retries;
  (void)log_errors;
  (void)read_timeout;
  return nullptr;
}

SerialPortPtr BaseSerialDriver::get_serial(const std::string& tty) {
  // Each call makes a new port object from the current settings.
  return std::make_shared<SerialPort>(serial_settings(tty));
}

SerialSettings BaseSerialDriver::serial_settings(const std::string& tty) const {
  const LineDefaults d = line_defaults();
  SerialSettings s;
  s.device = tty;
  try {
    s.baudrate = static_cast<long>(int_setting(conf_, "baudrate", d.baudrate));
    s.bytesize = static_cast<int>(int_setting(conf_, "bytesize", d.bytesize));
    Json::Value parity = setting(conf_, "parity", d.parity);
    if (!parity.isString()) throw std::invalid_argument("setting 'parity' is not a text");
    s.parity = parity.asString();
    s.timeout = number_setting(conf_, "timeout", d.timeout);
    s.write_timeout = number_setting(conf_, "writeTimeout", d.write_timeout);
  } catch (const std::exception& e) {
    // A bad line setting is reported as a failure to open the port, so the transport meets one
    // kind of error.
    throw SerialIOError(std::string("could not open port ") + tty + ": " + e.what());
  }
  return s;
}

std::shared_ptr<std::mutex> BaseSerialDriver::get_lock(const std::string& tty) {
  std::lock_guard<std::mutex> g(g_tty_lock_mu);
  // The lookup inserts a null entry for a new tty, which the next line fills while the table is
  // still locked.
  std::shared_ptr<std::mutex>& lock = g_tty_lock[tty];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

double BaseSerialDriver::period_seconds() const {
  if (!is_number(period_)) throw std::invalid_argument("period is not a number: " + host::py_repr(period_));
  double p = host::py_float(period_);
  // Written as a negated comparison so that NaN is refused along with negative numbers; p < 0
  // would let it through. Zero is allowed.
  if (!(p >= 0)) throw std::invalid_argument("period must not be negative: " + host::py_repr(period_));
  return p;
}

// Failures are caught at three levels. One from update() is logged inside, so the port is still
// released; one from the helper is logged and the loop goes on to its sleep; one from the period
// or the sleep reaches the outer handler and ends the thread.
void BaseSerialDriver::run() {
  try {
    while (!stop_->requested()) {
      try {
        // False means that a stop came while waiting. The port was not taken, so there is nothing
        // to release.
        if (helper_->acquire_port(confstore_, port_alias_, [this] { return stop_->requested(); })) {
          try {
            update();
          } catch (...) {
            logger().exception("update_values exception");
          }
          helper_->release_port(port_alias_);
        }
      } catch (...) {
        logger().exception("HelperSerial error");
      }
      // The port is free during the sleep, so other users can take their turn. The period counts
      // from the end of a cycle: with a period of 10 and an update of 3 seconds, cycles start
      // about 13 seconds apart.
      clock_->sleep(period_seconds(), *stop_);
    }
  } catch (...) {
    logger().exception("polling thread of " + text() + " ended");
  }
}

void BaseSerialDriver::start() {
  std::lock_guard<std::mutex> g(thread_mu_);
  // Attached before the thread exists, so the helper lists this user before its first acquire.
  helper_->attach_port(confstore_, port_alias_, NAME());
  threads_.emplace_back([this] { run(); });
}

void BaseSerialDriver::stop() {
  std::lock_guard<std::mutex> g(thread_mu_);
  // Must come before detach_port(), which wakes the waiters. In the other order a waiting thread
  // could test the signal too early and go back to sleep until the port is released.
  stop_->request();
  // Joined off this thread (often the event consumer during a rebuild); the reference
  // keeps the driver alive until its thread has ended.
  for (host::SmallThread& t : threads_)
    ThreadReaper::instance().adopt(std::move(t), shared_from_this());
  // The handles now belong to the reaper, so the destructor has nothing left to join.
  threads_.clear();
  helper_->detach_port(confstore_, port_alias_, NAME());
}

}  // namespace devices
