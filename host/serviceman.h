// serviceman: the host's service manager, the one object through which the monitor's
// services reach the rest of the process: the configuration manager (`confman`), the
// sensor manager (`sensman`), the two queues (`queue_event`, `queue_action`), and handler
// (un)subscription on the event queue, and the sensor look-up by alias.
//
// The monitor program fills it in as it builds the core objects; services get it at
// construction and keep a reference. Members are set once during start-up, before any
// service starts, and only read afterwards.
#pragma once

#include <memory>
#include <string>

#include "message.h"
#include "msgqueue.h"

namespace sentrel {
class ConfigStore;
class SensorHub;
class Sensor;
}  // namespace sentrel

namespace host {

class ServiceManager {
 public:
  sentrel::ConfigStore* confman = nullptr;
  sentrel::SensorHub* sensman = nullptr;
  sentrel::MessageQueue* queue_event = nullptr;
  sentrel::MessageQueue* queue_action = nullptr;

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
};

}  // namespace host
