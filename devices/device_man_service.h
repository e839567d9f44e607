// DeviceManService: the host's device-manager service, the `deviceman` of every device
// manager of the monitor (devices/device_manager.h).
//
// It offers the managers the configuration manager (`confman`) and the two queues
// (`queue_event`, `queue_action`), and drives them:
//  - add_manager() hands it one family's manager (constructed with this service) before
//    start(); the families of the monitor are added by the monitor program;
//  - prepare() builds the devices of every family without starting them; the monitor
//    calls it before the sensors load, so that device-bound sensors find and bind to their
//    devices when they start;
//  - start() starts every manager in the order added (a family prepare() built is not
//    built again: its devices start with the sensors already bound, so their first cycle
//    polls them all; without prepare() it builds them first) and subscribes the
//    service's own handler of configuration changes. The monitor calls it once the
//    sensors are loaded and started;
//  - register_sensor() / unregister_sensor() are called by device-bound sensors from their
//    start() and stop(): a sensor goes to the first family whose device table holds its
//    device id, and is released from that same family;
//  - when a configuration change removes a sensor record ['sensors', id] whose deviceID
//    names a device of a family (the sensor was deleted: it has already stopped, hence
//    unregistered), the service calls that family's sensor_removed(deviceID) on the event
//    consumer thread, so a device whose last sensor went is removed with it;
//  - when a configuration change touches the ['uart'] record of a port that devices of a
//    serial family use (SerialDeviceManager::port_record_changed) and not that family's
//    own table, the service rebuilds the family (update()) on the event consumer thread:
//    drivers look their tty up when they are built, so a moved line takes effect only so;
//  - stop() at the monitor's shutdown: withdraws its handler, shuts every manager down
//    (subscription withdrawn, devices stopped), then joins every driver thread that was
//    stopped (the reaper), so no device thread outlives it.
//
// The monitor hands the service to SensorHub::set_device_man(); sensors find it there.
//
// Threads: register/unregister from any thread; the change handler on the event consumer
// thread; start() and stop() from the monitor's thread (stop() never from the consumer
// thread). The service takes its own lock only around its list of bindings, never while
// it calls a manager.
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/device_helpers.h"
#include "devices/device_manager.h"
#include "sentrel/events.h"

namespace sentrel {
class ConfigAccess;
class MessageQueue;
}  // namespace sentrel

namespace host {

class DeviceManService : public DeviceManager {
 public:
  DeviceManService(sentrel::ConfigAccess& confman, sentrel::MessageQueue& queue_event,
                   sentrel::MessageQueue& queue_action);
  ~DeviceManService() override;
  DeviceManService(const DeviceManService&) = delete;
  DeviceManService& operator=(const DeviceManService&) = delete;

  // What every device manager reaches through its `deviceman`.
  sentrel::ConfigAccess* const confman;
  sentrel::MessageQueue* const queue_event;
  sentrel::MessageQueue* const queue_action;

  // Before start(); the manager must have been constructed with this service.
  void add_manager(devices::DeviceManagerPtr manager);
  std::vector<devices::DeviceManagerPtr> managers() const;

  // Never throws: a family that fails to build is logged and left to start().
  void prepare();
  void start();
  void stop();

  // The first family whose device table holds `device_id`, or null.
  devices::DeviceManagerPtr manager_for_device(const std::string& device_id) const;

  // A device-bound sensor comes into use / goes. register_sensor() returns the family it
  // went to (null, logged at warning, when no family's table holds its device).
  devices::DeviceManagerPtr register_sensor(const devices::DeviceSensorPtr& sensor);
  void unregister_sensor(const devices::DeviceSensorPtr& sensor);
  // The family a sensor is registered with, or null.
  devices::DeviceManagerPtr manager_of(const devices::DeviceSensorPtr& sensor) const;

  Json::Value on_config_change_done(sentrel::EventConfigChangeDone& event);

 private:
  sentrel::Handler config_handler();
  void rebuild_on_port_change(const Json::Value& diff_list);

  host::log::Logger& logger_;
  mutable std::mutex mu_;
  std::vector<devices::DeviceManagerPtr> managers_;  // guarded by mu_
  // Sensor -> the family it is registered with; guarded by mu_.
  std::vector<std::pair<const devices::DeviceSensor*, devices::DeviceManagerPtr>> bindings_;
  bool started_ = false;
};

}  // namespace host
