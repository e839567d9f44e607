// SNMP-managed devices (module snmpdevices): the polling thread of one device, the
// variable binding of one sensor, and the grouping of bindings into GET requests.
//
// SNMPPollingThread is one entry of the SNMP device table: it holds the device's settings,
// opens reading and writing sessions, keeps the sensors bound to it, polls them with
// batched GETs on its own thread, reads one sensor at once (update_sensor) and writes one
// value with a SET followed by a read-back (set_value).
//
// Settings (device table entry keys; a missing key takes its default):
//   host (required), polling_period (required, seconds), readcom, writecom, timeout 660
//   (seconds, kept in microseconds), retries 2, varlist 1 (most variables per GET; below 1
//   every cycle fails), snmp_version 1 (1, 2 for 2c, 3), snmp_set_version (defaults to
//   snmp_version), SecLevel "authPriv", AuthProto "SHA", PrivProto "AES", AuthPass,
//   PrivPass, SecName, device_name ("SNMP(<host>)").
// The defaults of readcom, writecom, AuthPass, PrivPass and SecName are module settings
// (snmp_device_defaults) a deployment may change; they are never logged.
//
// A sensor bound here is a DeviceSensor that is also an SnmpSensor: snmp_device() names
// its SNMP device, get_snmp_var_conf() gives the binding fields ("tag", "iid", "val",
// "type") every time a binding is built for it, under the device's lock while batching
// and while a SET is built (so it must not call add_sensor, remove_sensor or
// prepare_set_var_list of the same device).
//
// Threads: the polling thread runs run(); update_sensor() runs on its caller's thread;
// set_value() on a SET thread of the manager, of which at most kMaxSetsInFlight run at
// once per device (begin_set / end_set count them: a silent device holds each SET thread
// for its whole time-out and retries, twice over with the read-back). The device's lock guards the sensor list
// and is held while variable lists are built, never across an exchange. stop() wakes the
// polling thread at once (a GET in flight ends unsaved, a sleep ends with the stop line)
// and hands it to the ThreadReaper with a reference that keeps the device alive; it
// does not touch update_sensor() or set_value() exchanges.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/device_sensor.h"
#include "devices/driver_clock.h"
#include "base/logging.h"
#include "base/small_thread.h"
#include "devices/snmp_client.h"

namespace devices {

// The module's defaults of the secret settings (shipped values).
struct SnmpDeviceDefaults {
  std::string readcom = "tormel";
  std::string writecom = "quenday";
  std::string AuthPass = "KrimsonDoveGate7x1";
  std::string PrivPass = "WintergrovePeak42z";
  std::string SecName = "tarnix";
};
SnmpDeviceDefaults snmp_device_defaults();
void set_snmp_device_defaults(const SnmpDeviceDefaults& d);

// What an SNMP device asks of its sensors beyond DeviceSensor.
class SnmpSensor {
 public:
  virtual ~SnmpSensor() = default;
  // The key of the SNMP device table that names the device this sensor is written to
  // and read at once through.
  virtual std::string snmp_device() const = 0;
  // The binding fields of the sensor's variable: an object with any of "tag", "iid",
  // "val", "type".
  virtual Json::Value get_snmp_var_conf() const = 0;
};

// The SnmpSensor side of a bound sensor; throws std::invalid_argument when it has none.
SnmpSensor& snmp_side(const DeviceSensorPtr& sensor);

// One variable binding bound to its sensor.
class SNMPSensorVar : public Varbind {
 public:
  // Fields given by the caller (an object; only "val" in practice), overlaid by the
  // sensor's get_snmp_var_conf(): the sensor's fields win. Throws for a field the binding
  // does not know or a sensor that is not an SNMP sensor.
  explicit SNMPSensorVar(DeviceSensorPtr sensor, const Json::Value& fields = Json::Value());
  // Hands the fetched value to the sensor ("n/a" when none or empty; NULs stripped from
  // both ends). put_value's failure passes to the caller.
  void save_value();
  void set_offline();
  const DeviceSensorPtr& sensor() const { return sensor_; }

 private:
  host::log::Logger& logger_;
  DeviceSensorPtr sensor_;
};

using SensorVarPtr = std::shared_ptr<SNMPSensorVar>;
using VarList = std::vector<SensorVarPtr>;

// The length of the groups regroup() makes of `count` items (0 for none).
// Throws std::invalid_argument for a size below 1.
inline size_t group_size(size_t count, long long group_len) {
  if (group_len < 1)
    throw std::invalid_argument("SNMP variable list size must be at least 1, not " +
                                std::to_string(group_len));
  return static_cast<size_t>(group_len) < count ? static_cast<size_t>(group_len) : count;
}

// Splits `items` into consecutive groups of `group_len` (the last may be shorter).
// Throws std::invalid_argument for a size below 1.
template <class T>
std::vector<std::vector<T>> regroup(const std::vector<T>& items, long long group_len) {
  std::vector<std::vector<T>> groups;
  const size_t g = group_size(items.size(), group_len);
  for (size_t i = 0; g && i < items.size(); i += g)
    groups.emplace_back(items.begin() + i, items.begin() + std::min(items.size(), i + g));
  return groups;
}

class SNMPPollingThread : public Device, public std::enable_shared_from_this<SNMPPollingThread> {
 public:
  // Throws KeyError for a missing host or polling_period, std::invalid_argument for a
  // number setting that is not a number.
  explicit SNMPPollingThread(const Json::Value& device_conf);
  ~SNMPPollingThread() override;

  // --- sessions ---
  SnmpSessionConfig session_config(bool write = false) const;
  std::unique_ptr<SnmpSession> get_session(bool write = false) const;

  // --- membership ---
  void add_sensor(const DeviceSensorPtr& sensor);
  void remove_sensor(const DeviceSensorPtr& sensor);
  std::vector<DeviceSensorPtr> sensors() const;

  // --- batching (under the lock) ---
  VarList get_var_list();
  std::vector<VarList> get_var_lists();

  // --- immediate update, SET ---
  void update_sensor(const DeviceSensorPtr& sensor);
  VarList prepare_set_var_list(const DeviceSensorPtr& sensor, const Json::Value& value);
  void set_value(const DeviceSensorPtr& sensor, const Json::Value& value);

  // SET threads of one device that may run at once.
  static constexpr int kMaxSetsInFlight = 8;
  // Takes a place for one SET thread: false (nothing taken) when kMaxSetsInFlight are
  // taken. Every true is matched by one end_set() when that SET thread's work is over.
  bool begin_set();
  void end_set();
  int sets_in_flight() const { return sets_in_flight_.load(); }

  // --- Device ---
  void start() override;
  void stop() override;
  std::string get_name() override { return device_name_; }
  void run();

  // --- settings and state ---
  const std::string& host() const { return host_; }
  const Json::Value& period() const { return period_; }
  const std::string& community() const { return community_; }
  const std::string& wr_community() const { return wr_community_; }
  int64_t timeout() const { return timeout_; }
  long retries() const { return retries_; }
  long long varlist_len() const { return varlist_len_; }
  long snmp_version() const { return snmp_version_; }
  long snmp_set_version() const { return snmp_set_version_; }
  bool stop_flag() const { return stop_->requested(); }
  // True once run() has returned.
  bool ended() const { return ended_.load(); }
  host::log::Logger& logger() const { return logger_; }

 private:
  bool info_wanted() const;
  std::string tags(const VarList& list) const;

  host::log::Logger& logger_;
  std::string host_;
  Json::Value period_;
  std::string community_, wr_community_;
  int64_t timeout_ = 0;
  long retries_ = 2;
  long long varlist_len_ = 1;
  long snmp_version_ = 1, snmp_set_version_ = 1;
  std::string sec_level_, auth_proto_, priv_proto_, auth_pass_, priv_pass_, sec_name_;
  std::string device_name_;

  mutable std::mutex lock_;
  std::vector<DeviceSensorPtr> sensors_;  // guarded by lock_; a member once, in join order
  std::shared_ptr<StopSignal> stop_;
  SnmpInterrupt interrupt_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> ended_{false};
  std::atomic<int> sets_in_flight_{0};
  std::mutex thread_mu_;
  std::vector<host::SmallThread> threads_;  // guarded by thread_mu_
};

using SNMPPollingThreadPtr = std::shared_ptr<SNMPPollingThread>;

}  // namespace devices
