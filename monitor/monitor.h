// The monitor process: builds the core objects in the host's start-up order (the
// configuration manager first, from the archives under the configured root; then the two
// queues, which it hands to the configuration manager, with one consumer thread each; then
// the sensor manager), loads and starts the configured sensors and the polling
// schedulers, starts the services, and stops everything it started.
//
// The history database (serviceman().dbman) is the file HistoryDb::kPath under the root; its
// folder is made when missing. A file that cannot be opened is logged, and every use of the
// database then fails (and tries again) until it can be.
//
// EventSyslog actions go to the system-log socket (SyslogWriter).
//
// Every record logged at WARNING and above also goes on the event queue as EventLogRecord
// (LogRecordForwarder), from the queues' creation until stop().
//
// Services (monitor_service.h), in this order: the action journal, the relay taker, the
// notification service, the history service, the server connection, the 1-Wire bus monitor
// (its tools reach the owserver named by CTL_OWSERVER, the tools' default when unset), the
// SNMP service.
// The low-memory service starts after the other services and stops before them.
//
// Devices: the device-manager service (devices/device_man_service.h) is built
// after the sensor manager, its families started and handed over with set_device_man()
// before the sensors load; it is stopped after the sensors (joining every driver thread).
//
// Once every service has started, one EventBoot (no sender) goes on the event queue.
//
// start() runs on the main thread; stop() may be called from any thread but the
// consumer threads, and joins every thread the monitor started. The destructor stops.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/heap_release.h"
#include "sentrel/config_access.h"
#include "sentrel/confstore.h"
#include "sentrel/msgqueue.h"
#include "sentrel/sensorhub.h"
#include "host/serviceman.h"
#include "monitor/monitor_service.h"

namespace host {

class LogRecordForwarder;
class DeviceManService;
class HistoryDb;
class SyslogWriter;

class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Throws when a core object or a thread cannot be made; what was started is stopped.
  void start();
  void stop();

  ServiceManager& serviceman() { return serviceman_; }
  sentrel::MessageQueue& queue_event() { return *queue_event_; }
  sentrel::MessageQueue& queue_action() { return *queue_action_; }
  sentrel::ConfigStore& confstore() { return *confstore_; }
  sentrel::SensorHub& sensorhub() { return *sensorhub_; }

  // Loads a sensor for each record under ['sensors'], starts the loaded ones, then the
  // schedulers.
  void load_sensors();

 private:
  void consumer_loop(sentrel::MessageQueue* q);
  void open_history_db();
  void stop_sensors();
  // Builds the device families (their devices start after the sensors load).
  void build_devices();
  void start_services();
  // What the monitor does when a service's start() throws: end the monitor's own start,
  // log `failure_text` and leave the service out (stopped), or log it and keep the service.
  enum class OnStartFailure { kFail, kLeaveOut, kKeep };
  void start_service(std::unique_ptr<MonitorService> service, OnStartFailure on_failure,
                     const char* failure_text);
  void stop_services();

  ServiceManager serviceman_;
  std::unique_ptr<sentrel::LogFacility> log_facility_;
  std::shared_ptr<LogRecordForwarder> log_forwarder_;  // WARNING and above as EventLogRecord
  std::shared_ptr<sentrel::ConfigStore> confstore_;
  std::unique_ptr<sentrel::ConfigStoreAccess> config_access_;
  std::unique_ptr<sentrel::SensorHub> sensorhub_;
  std::unique_ptr<HistoryDb> history_db_;
  std::unique_ptr<SyslogWriter> syslog_writer_;  // takes EventSyslog off the action queue
  std::vector<std::unique_ptr<MonitorService>> services_;  // in the order they started
  // The device-manager service.
  std::shared_ptr<DeviceManService> device_service_;
  std::unique_ptr<sentrel::MessageQueue> queue_event_;
  std::unique_ptr<sentrel::MessageQueue> queue_action_;
  std::atomic<bool> running_{false};
  std::thread event_consumer_;
  std::thread action_consumer_;
  // Gives back what the request threads and consumers freed since the last time.
  HeapReleaser heap_releaser_{std::chrono::seconds(5)};
};

}  // namespace host
