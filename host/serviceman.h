// serviceman: the host's service manager, the one object through which the monitor's
// services reach the rest of the process: the configuration manager (`confman`), the
// sensor manager (`sensman`), the two queues (`queue_event`, `queue_action`), and handler
// (un)subscription on the event queue, the sensor look-up by alias, and the history
// database (`dbman`).
//
// The monitor program fills it in as it builds the core objects; services get it at
// construction and keep a reference. Members are set once during start-up, before any
// service starts, and only read afterwards.
//
// It also holds the host's low-memory mode: set_low_memory_mode(state) stores the mode first
// (so every service's is_low_memory_mode() already answers it), logs "low-memory mode on"
// or "low-memory mode off" at info, then calls set_low_memory_mode(state) of every started
// service, in the order they started; when one throws, the others are still called and then
// the first failure is thrown to the caller. Any thread may call it; calls are serialised, and a
// service being stopped waits for a call in progress, so none is reached after its stop().
// A service's own set_low_memory_mode() must not start or stop services.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sentrel/message.h"
#include "sentrel/msgqueue.h"

namespace sentrel {
class ConfigStore;
class SensorHub;
class Sensor;
}  // namespace sentrel

namespace host {

class SensitivityPathService;
class HistoryDb;

class ServiceManager {
 public:
  sentrel::ConfigStore* confman = nullptr;
  sentrel::SensorHub* sensman = nullptr;
  sentrel::MessageQueue* queue_event = nullptr;
  sentrel::MessageQueue* queue_action = nullptr;
  HistoryDb* dbman = nullptr;  // the history database (history_db.h)

  // On the event queue.
  void subscribe(const std::string& _class, const std::string& _event,
                 const sentrel::Handler& _handler) {
    queue_event->subscribe(_class, _event, _handler);
  }
  void unsubscribe(const std::string& _class, const std::string& _event,
                   const sentrel::Handler& _handler) {
    queue_event->unsubscribe(_class, _event, _handler);
  }
  // The first loaded sensor with exactly this alias; throws sentrel::SensorNotFound.
  std::shared_ptr<sentrel::Sensor> get_sensor_by_alias(const std::string& alias) const;

  void set_low_memory_mode(bool state);
  bool is_low_memory_mode() const { return low_memory_mode_.load(); }

  // Called by the service base's start() and stop().
  void add_service(SensitivityPathService* service);
  void remove_service(SensitivityPathService* service);

 private:
  std::atomic<bool> low_memory_mode_{false};
  std::mutex services_lock_;
  std::vector<SensitivityPathService*> services_;
};

}  // namespace host
