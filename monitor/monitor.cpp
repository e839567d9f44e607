#include "monitor/monitor.h"

#include "sentrel/config_archive.h"
#include "sentrel/events.h"
#include "host/action_journal.h"
#include "services/notification/notification_service.h"
#include "sensors/OneWire/relay_taker.h"
#include "host/history_db.h"
#include "services/history/history_service.h"
#include "host/log_record_forwarder.h"
#include "base/log_settings.h"
#include "base/logging.h"
#include "services/memguard/low_memory_service.h"
#include "services/snmp/snmp_service.h"
#include "host/standin_sensors.h"
#include "devices/device_man_service.h"
#include "devices/sensor_device_value.h"
#include "devices/sensor_snmp.h"
#include "devices/snmp_dev_manager.h"
#include "host/syslog_writer.h"
#include "devices/electricity_meter/ce303_driver.h"
#include "devices/electricity_meter/emeterdrv.h"
#include "devices/serial_device_family.h"
#include "services/uplink/uplinksvc.h"
#include "services/onewire/onewire_monitor.h"
#include "sensors/OneWire/onewire_sensor.h"
#include "sensors/OneWire/sensor_w1.h"

namespace host {

namespace {

// Loggers whose records never come back as EventLogRecord: the services that handle those
// events log their own failures, and forwarding them would feed them for ever.
const std::vector<std::string> kNotForwardedLoggers = {"historysvc", "memguardsvc"};

// The logging facility as the configuration manager hands it the settings.
class MonitorLogFacility : public sentrel::LogFacility {
 public:
  void apply_settings(const Json::Value& settings) override { apply_log_settings(settings); }
};

}  // namespace

Monitor::Monitor() = default;

Monitor::~Monitor() { stop(); }

void Monitor::start() {
  log::Logger& logger = log::get_logger("monitor");
  sentrel::register_event_classes();
  register_standin_sensor_classes();
  register_w1_sensor_classes(sensor_classes());

  // The configuration manager comes first: everything after it reads the configuration.
  log_facility_ = std::make_unique<MonitorLogFacility>();
  confstore_ = std::make_shared<sentrel::ConfigStore>(log_facility_.get());
  serviceman_.confman = confstore_.get();

  open_history_db();

  queue_event_ = std::make_unique<sentrel::MessageQueue>("events");
  queue_action_ = std::make_unique<sentrel::MessageQueue>("actions");
  serviceman_.queue_event = queue_event_.get();
  serviceman_.queue_action = queue_action_.get();
  confstore_->set_events_queue(queue_event_.get());
  log_forwarder_ = std::make_shared<LogRecordForwarder>(*queue_event_, kNotForwardedLoggers);
  log_forwarder_->start();
  log::get_logger().add_handler(log_forwarder_);
  syslog_writer_ = std::make_unique<SyslogWriter>();
  syslog_writer_->attach(*queue_action_);

  running_ = true;
  try {
    event_consumer_ = std::thread(&Monitor::consumer_loop, this, queue_event_.get());
    action_consumer_ = std::thread(&Monitor::consumer_loop, this, queue_action_.get());
    config_access_ = std::make_unique<sentrel::ConfigStoreAccess>(*confstore_);
    sensorhub_ = std::make_unique<sentrel::SensorHub>(*config_access_, *queue_event_,
                                                      *queue_action_);
    serviceman_.sensman = sensorhub_.get();
    build_devices();
    load_sensors();
    // The devices poll from here on, with every configured sensor bound.
    device_service_->start();
    start_services();
    // The boot event: every service has started.
    queue_event_->put(std::make_shared<sentrel::EventBoot>());
    if (!heap_releaser_.start()) logger.warning("heap release thread not started");
  } catch (...) {
    stop();
    throw;
  }
  logger.info("monitor started");
}

void Monitor::open_history_db() {
  history_db_ = std::make_unique<HistoryDb>(HistoryDb::default_file());
  serviceman_.dbman = history_db_.get();
  try {
    const std::string& file = history_db_->file();
    sentrel::make_dirs(file.substr(0, file.rfind('/')));
    history_db_->open();
  } catch (...) {
    log::get_logger("monitor").exception("history database unavailable");
  }
}

void Monitor::load_sensors() {
  Json::Value records = config_access_->read_config({"sensors"});
  std::vector<std::string> loaded;
  if (records.isObject()) {
    for (const std::string& id : records.getMemberNames())
      if (sensorhub_->load_sensor(id, records[id])) loaded.push_back(id);
  }
  for (const std::string& id : loaded) sensorhub_->start_sensor(id);
  sensorhub_->start_scheduler();
}

void Monitor::build_devices() {
  register_device_sensor_classes(sensor_classes());
  register_snmp_sensor_classes(sensor_classes());
  device_service_ =
      std::make_shared<DeviceManService>(*config_access_, *queue_event_, *queue_action_);
  // The SNMP device family.
  device_service_->add_manager(std::make_shared<devices::SNMPDevManager>(*device_service_));
  // The device families are added here (device_service_->add_manager) as they come.
  // Electricity meters: one driver per entry of ['devices', 'ce303' / 'ce304', 'devices'].
  device_service_->add_manager(std::make_shared<SerialDeviceManager>(
      *device_service_, sentrel::ConfigPath{"devices", "ce303", "devices"},
      SerialDeviceManager::factory_of<emeter::CE303Driver>()));
  device_service_->add_manager(std::make_shared<SerialDeviceManager>(
      *device_service_, sentrel::ConfigPath{"devices", "ce304", "devices"},
      SerialDeviceManager::factory_of<emeter::CE304Driver>()));
  device_service_->prepare();
  sensorhub_->set_device_man(device_service_.get());
}

void Monitor::start_service(std::unique_ptr<MonitorService> service, OnStartFailure on_failure,
                            const char* failure_text) {
  try {
    service->start();
  } catch (...) {
    if (on_failure == OnStartFailure::kFail) throw;
    log::get_logger("monitor").exception(failure_text);
    if (on_failure == OnStartFailure::kLeaveOut) {
      service->stop();
      return;
    }
  }
  services_.push_back(std::move(service));
}

void Monitor::start_services() {
  using services::ServiceHistory;
  using services::ServiceLowMemory;
  using services::ServiceNotification;
  using services::ServiceOneWireMonitor;
  using services::ServiceServerConnection;
  using services::ServiceSNMP;
  // The journal first, so it is stopped last and takes every action the services queue.
  start_service(std::make_unique<ServiceOf<ActionJournal>>(
                    std::make_shared<ActionJournal>(*queue_action_)),
                OnStartFailure::kFail, nullptr);
  // The relay actions of the notifications switch the 1-Wire relays.
  start_service(std::make_unique<ServiceOf<RelayTaker>>(
                    std::make_shared<RelayTaker>(*queue_action_, *sensorhub_)),
                OnStartFailure::kFail, nullptr);
  start_service(std::make_unique<ServiceOf<ServiceNotification>>(
                    std::make_shared<ServiceNotification>(serviceman_)),
                OnStartFailure::kFail, nullptr);
  start_service(std::make_unique<ServiceOf<ServiceHistory>>(
                    std::make_shared<ServiceHistory>(serviceman_)),
                OnStartFailure::kLeaveOut, "Unable to start the history service");
  start_service(
      std::make_unique<ServiceOf<ServiceServerConnection, &ServiceServerConnection::shutdown>>(
          std::make_shared<ServiceServerConnection>(serviceman_)),
      OnStartFailure::kLeaveOut, "Unable to start the server connection service");
  start_service(std::make_unique<ServiceOf<ServiceOneWireMonitor>>(
                    std::make_shared<ServiceOneWireMonitor>(serviceman_)),
                OnStartFailure::kFail, nullptr);
  // The SNMP service is kept even when its start fails (a refused configuration, a daemon
  // that cannot start): it still follows ['snmp'], so a fixed configuration brings SNMP back.
  start_service(std::make_unique<ServiceOf<ServiceSNMP>>(std::make_shared<ServiceSNMP>(serviceman_)),
                OnStartFailure::kKeep, "SNMP service start failed");
  // The low-memory service starts after every other service and stops first.
  start_service(std::make_unique<ServiceOf<ServiceLowMemory>>(
                    std::make_shared<ServiceLowMemory>(serviceman_)),
                OnStartFailure::kFail, nullptr);
}

void Monitor::stop_services() {
  // In the reverse order of their start.
  while (!services_.empty()) {
    services_.back()->stop();
    services_.pop_back();
  }
  // Wakes every 1-Wire read still waiting, so no sensor's stop waits for the bus.
  sensors::OneWireSensor::shutdown_reader();
}

void Monitor::stop_sensors() {
  for (const std::string& id : sensorhub_->list_sensor_ids()) {
    try {
      sensorhub_->get_sensor_by_id(id)->stop();
    } catch (...) {
      log::get_logger("monitor").exception("Unable to stop sensor '" + id + "'");
    }
  }
}

void Monitor::stop() {
  heap_releaser_.stop();
  // Services first: they use the sensor manager and the configuration.
  stop_services();
  // The sensors end their capture threads, then the sensor manager stops serving and
  // polling, both while the consumers and the configuration manager still run: a call in
  // flight may be waiting for its configuration change events to be handled.
  if (sensorhub_) {
    stop_sensors();
    sensorhub_->stop_serving();
  }
  // The sensors have left their devices; the drivers' threads end and are joined here.
  if (device_service_) device_service_->stop();
  // The configuration manager goes next, while the consumers still run, for the same
  // reason (a JSON-RPC call or a rollback in flight).
  if (confstore_) {
    serviceman_.confman = nullptr;
    confstore_.reset();
  }
  if (log_forwarder_) {
    log::get_logger().remove_handler(log_forwarder_);
    log_forwarder_->stop();
    log_forwarder_.reset();
  }
  if (!running_.exchange(false)) return;
  // Wake the consumers so they see the flag at once instead of after their 1 s wait.
  if (queue_event_) queue_event_->event().set();
  if (queue_action_) queue_action_->event().set();
  if (event_consumer_.joinable()) event_consumer_.join();
  if (action_consumer_.joinable()) action_consumer_.join();
  // Only now, with no consumer left to dispatch a message that names it, the sensor
  // manager goes.
  serviceman_.sensman = nullptr;
  if (sensorhub_) sensorhub_->set_device_man(nullptr);
  device_service_.reset();
  sensorhub_.reset();
  config_access_.reset();
  serviceman_.dbman = nullptr;
  history_db_.reset();
  if (syslog_writer_) syslog_writer_->detach(*queue_action_);
  syslog_writer_.reset();
  log::get_logger("monitor").info("monitor stopped");
}

void Monitor::consumer_loop(sentrel::MessageQueue* q) {
  while (running_.load()) {
    try {
      q->wait();
    } catch (...) {
      // wait() logs its own failures; anything else must not end the thread.
      log::get_logger("monitor").exception("consumer loop of '" + q->logcaption() + "'");
    }
  }
}

}  // namespace host
