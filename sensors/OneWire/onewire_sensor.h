// OneWireSensor: the template of every 1-Wire sensor class: a sensor bound to one device on
// the 1-Wire bus by the device's 1-Wire id `owid` (kept in the record's ifaceSpec).
//
// Subclasses reach the device through owread(path), a queued read served by the one
// reader thread of the process (onewire_reader.h), and owwrite(path, value), a direct run
// of owwrite. The first 1-Wire sensor built in the process starts the reader; the monitor
// stops it at exit with shutdown_reader(). Polled 1-Wire sensors go to the scheduler "1W".
// start() puts the sensor's first pair (get_value(), process_state()) as the default pair
// and then starts capturing; subclasses supply process_state().
//
// Threads: owread() blocks its caller until a reader cycle dealt with the read, at most
// the reader's read limit; owwrite() runs the tool on the caller's thread with a time
// limit. Both log their failures and never throw.
#pragma once

#include <json/value.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sensors/base_sensor.h"
#include "sensors/OneWire/onewire_reader.h"

namespace sensors {

class OneWireSensor : public virtual BaseSensor {
 public:
  static constexpr const char* kClassName = "OneWireSensor";
  static constexpr const char* CMD_OWWRITE = "/usr/bin/owwrite";
  static constexpr std::chrono::milliseconds kWriteLimit{5000};

  OneWireSensor(sentrel::ConfigAccess& confstore, sentrel::SensorHub& hub,
                std::string view_name = "OneWire sensor");

  std::string class_name() const override { return kClassName; }

  // The settings of the process's reader; takes effect only before the first 1-Wire
  // sensor is built (or after shutdown_reader()).
  static void configure_reader(const onewire::OneWireReader::Settings& settings);
  // The reader of the process, made and started on first use.
  static onewire::OneWireReader& reader();
  // Stops and drops the reader (process exit, tests): waiting reads give up, later reads
  // answer null at once. Sensors built later start a new one.
  static void shutdown_reader();
  static bool reader_running();

  void start() override;
  Json::Value get_value() override;
  Json::Value get_ifacespec_view() override;
  virtual Json::Value process_state(const Json::Value& value, bool full_form = false) = 0;

  // The value read at /<owid>/<path...> as text, or null.
  Json::Value owread(const std::vector<std::string>& path);
  // Writes `value` (its text form, one argument) to <owid>/<path...>. True when the tool
  // ran and reported success; failures are logged.
  bool owwrite(const std::vector<std::string>& path, const Json::Value& value);
  // Takes a device's exact id and stores the record (confirmed).
  void set_owid(const std::string& owid);
  Json::Value owid() const { return get_attr("owid"); }

  bool can_be_offline() const { return can_be_offline_; }

 protected:
  void on_init() override;
  Json::Value template_iface() const override;
  std::string scheduler_name() const override { return "1W"; }

 private:
  bool can_be_offline_ = true;
};

}  // namespace sensors
