// ServiceNotification: the notification service of the monitor (module alertsvc).
//
// Builds the notification rules of ['notifications', 'notifications'] into live
// Notifications at start() and again after every configuration change under
// ['notifications'], and is the one facade through which the conditions, triggers and
// receivers reach the queues, the configuration manager and the sensor manager.
//
// A rebuild also follows a sensor record added under ['sensors'].
//
// start(): subscribes on_boot_complete to "EventBoot" of any sender ("\w+") before it
// builds any trigger, so boot_complete is already true when a boot trigger handles the
// same event; then rebuilds. The rebuild (update()) runs under the update lock: it
// unregisters and drops every notification, reads the node and builds each entry in
// turn; a bad entry is logged ("build notification exception") and skipped, a node that
// cannot be read or walked ends the rebuild ("notification update exception").
// stop() (the host's shutdown) unregisters every notification and the boot handler.
//
// Ownership: the service must be owned by a std::shared_ptr (start() throws otherwise);
// the queue handlers of the service and its triggers hold it weakly and keep it alive
// while they run. The service manager must outlive it.
//
// Threads: constructor, start() and stop() on the host's thread; rebuilds after changes,
// boot and authorization firings on the event queue's consumer. boot_complete is atomic.
// Lock order: the update lock first, then the sensor manager's registry lock or a queue's.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "sentrel/message.h"
#include "services/notification/notification.h"
#include "host/sensitivity_path_service.h"
#include "base/service_clock.h"

namespace sentrel {
class SensorHub;
}

namespace services {

class ServiceNotification : public host::SensitivityPathService,
                            public std::enable_shared_from_this<ServiceNotification> {
 public:
  // `clock` gives the time of firings and the periodic waits (the system clock when null).
  explicit ServiceNotification(host::ServiceManager& serviceman,
                               std::shared_ptr<ServiceClock> clock = nullptr);
  ~ServiceNotification() override;

  void on_boot_complete(sentrel::Message& event);
  // The node ['notifications'] (null when the configuration manager cannot read it);
  // throws std::runtime_error "read config error - ..." when the call itself fails.
  Json::Value read_config();
  // Throws std::runtime_error when the host has no sensor manager.
  sentrel::SensorHub& get_sensorhub();
  std::mutex& get_update_lock() { return update_lock_; }
  void subscribe(const std::string& _class, const std::string& _event,
                 const sentrel::Handler& _handler);
  void unsubscribe(const std::string& _class, const std::string& _event,
                   const sentrel::Handler& _handler);
  void put_event(sentrel::MessagePtr event);
  void put_action(sentrel::MessagePtr action);
  // The look-ups throw sentrel::SensorNotFound for an alias no sensor has.
  std::pair<Json::Value, Json::Value> get_sensor_value_state_pair_by_alias(const std::string& alias);
  // The caption of the sensor's current value; "-" when the description has none.
  std::string get_sensor_caption(const std::string& alias);
  std::string get_controller_state() { return get_sensor_caption("CNT"); }
  // [alias, value, state code] of every sensor, in registry order: codes 0 offline,
  // 1 norm, 2 almin, 3 almaj, 0 anything else. Values and states are one snapshot; a
  // sensor deleted meanwhile is left out.
  Json::Value get_all_values();
  void remove_notifications();
  void update();
  void start() override;
  void stop() override;
  void on_config_path_change_done(sentrel::EventConfigChangeDone& event) override;
  // Also rebuilds when a sensor record is added under ['sensors'], so that a rule on a
  // sensor found after the last rebuild (a new 1-Wire device) comes alive.
  void on_config_change_done(sentrel::EventConfigChangeDone& event) override;
  // Whether a change list adds a sensor record (['sensors', id] or ['sensors'] itself).
  static bool adds_sensor(const Json::Value& changes);

  host::ServiceManager& get_serviceman() { return serviceman; }
  bool boot_complete() const { return boot_complete_.load(); }
  std::chrono::system_clock::time_point now() const { return clock_->now(); }
  ServiceClock& clock() const { return *clock_; }
  // The notifications held, for tests and the debug view; taken under the update lock.
  std::vector<NotificationPtr> notifications();

  host::log::Logger& logger;

 private:
  sentrel::Handler boot_handler();

  const std::shared_ptr<ServiceClock> clock_;
  std::mutex update_lock_;  // not recursive; guards notifications_
  std::vector<NotificationPtr> notifications_;
  std::atomic<bool> boot_complete_{false};
};

}  // namespace services
