// ServiceOneWireMonitor: finds 1-Wire devices on the bus and gives every new DS18B20
// thermometer and DS2413 switch a sensor of its own.
//
// Once started, a monitor thread lists the bus with owdir every MONITOR_DELAY (while the
// configuration node ['1w'] has `enabled` true), keeps the devices of the three known
// families, and for each one asks whether a sensor claims its 1-Wire id: a sensor whose
// stored id is the device's id, or a pattern that fits it (the sensor then takes the exact
// id). A device no sensor claims gets a new sensor: alias OW<family>.<nnn> with the
// smallest free number 1..255, name termo_<id> or relay_<id>, loaded, started and
// confirmed through the sensor manager.
//
// owdir runs argv-style (no shell) with a time limit; its listing is filtered here the way
// the `owdir` pipeline of the shell did (a family code followed by any character; the text
// between the first and second '/').
//
// Threads: start() and stop() from the host's thread; everything else on the monitor
// thread. stop() ends the thread promptly and joins it; a second start() while the thread
// runs does not start another. A failure while a device is handled is logged and ends
// that scan; the next cycle runs as usual.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "host/sensitivity_path_service.h"
#include "sentrel/sensor.h"
#include "base/small_thread.h"

namespace services {

class ServiceOneWireMonitor : public host::SensitivityPathService {
 public:
  static constexpr int LEN_DEVICE_ID = 16;
  static constexpr const char* W1_CHIP_FAMILY_CODE_STRING_DS2438 = "26";
  static constexpr const char* W1_CHIP_FAMILY_CODE_STRING_DS2413 = "3A";
  static constexpr const char* W1_CHIP_FAMILY_CODE_STRING_18B20 = "28";

  struct Settings {
    std::chrono::milliseconds monitor_delay{7000};  // MONITOR_DELAY
    std::string cmd_owdir = "/usr/bin/owdir";
    std::chrono::milliseconds tool_limit{10000};
  };

  explicit ServiceOneWireMonitor(host::ServiceManager& serviceman);
  ServiceOneWireMonitor(host::ServiceManager& serviceman, Settings settings);
  ~ServiceOneWireMonitor() override;

  void start() override;
  void stop() override;
  bool running() const { return running_; }

  void update_config();
  void on_config_path_change_done(sentrel::EventConfigChangeDone& event) override;

  // One scan of the bus.
  void w1_search_devices();
  bool sensor_registered(const std::string& owid);
  // Free alias numbers, ascending, as decimal texts.
  std::vector<std::string> get_free_indexes();
  // Builds the sensor for a new device; the sensor already holding the computed alias, or
  // null. Throws when no alias number is free or the sensor cannot be built.
  sentrel::SensorPtr w1_add_device(const std::string& owid);

  // The device entries of an owdir listing, in order.
  static std::vector<std::string> filter_listing(const std::string& owdir_output);

 private:
  void monitor_loop();

  const Settings settings_;
  host::log::Logger& logger_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Json::Value config_;        // guarded by mu_
  bool thread_done_ = false;  // guarded by mu_: the monitor thread ended by itself
  host::SmallThread thread_;
};

}  // namespace services
