#include "host/monitor.h"

#include "sentrel/config_archive.h"
#include "sentrel/events.h"
// --- notification service and action journal ---
#include "host/action_journal.h"
#include "services/notification_service.h"
#ifdef CTL_WITH_ONEWIRE
#include "host/relay_taker.h"
#endif
// --- end notification service and action journal ---
#include "host/history_db.h"
#include "services/history_service.h"
#include "host/log_record_forwarder.h"
#include "host/log_settings.h"
#include "host/logging.h"
#include "services/low_memory_service.h"
#include "services/snmp_service.h"
#include "host/standin_sensors.h"
#ifdef CTL_WITH_DEVICES
#include "host/device_man_service.h"
#include "host/sensor_device_value.h"
#include "host/sensor_snmp.h"
#include "devices/snmp_dev_manager.h"
#endif
#include "host/syslog_writer.h"
#ifdef CTL_WITH_EMETER
#include "devices/electricity_meter/ce303_driver.h"
#include "devices/electricity_meter/emeterdrv.h"
#include "host/serial_device_family.h"
#endif
// --- server connection ---
#ifdef CTL_WITH_UPLINK
#include "services/uplinksvc.h"
#endif
// --- end server connection ---
#ifdef CTL_WITH_ONEWIRE
#include "services/onewire_monitor.h"
#include "sensors/OneWire/onewire_sensor.h"
#include "host/sensor_w1.h"
#endif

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
#ifdef CTL_WITH_ONEWIRE
  register_w1_sensor_classes(sensor_classes());
#endif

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
    start_devices();
    load_sensors();
    start_services();
    // --- boot event: every service has started ---
    queue_event_->put(std::make_shared<sentrel::EventBoot>());
    // --- end boot event ---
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

void Monitor::start_devices() {
#ifdef CTL_WITH_DEVICES
  register_device_sensor_classes(sensor_classes());
  register_snmp_sensor_classes(sensor_classes());
  device_service_ =
      std::make_shared<DeviceManService>(*config_access_, *queue_event_, *queue_action_);
  // --- snmpdevices: the SNMP device family ---
  device_service_->add_manager(std::make_shared<devices::SNMPDevManager>(*device_service_));
  // --- end snmpdevices ---
  // The device families are added here (device_service_->add_manager) as they come.
#ifdef CTL_WITH_EMETER
  // Electricity meters: one driver per entry of ['devices', 'ce303' / 'ce304', 'devices'].
  device_service_->add_manager(std::make_shared<SerialDeviceManager>(
      *device_service_, sentrel::ConfigPath{"devices", "ce303", "devices"},
      SerialDeviceManager::factory_of<emeter::CE303Driver>()));
  device_service_->add_manager(std::make_shared<SerialDeviceManager>(
      *device_service_, sentrel::ConfigPath{"devices", "ce304", "devices"},
      SerialDeviceManager::factory_of<emeter::CE304Driver>()));
#endif
  device_service_->start();
  sensorhub_->set_device_man(device_service_.get());
#endif
}

void Monitor::start_services() {
  // --- notification service and action journal ---
  // The journal first, so it is stopped last and takes every action the services queue.
  auto journal = std::make_shared<ActionJournal>(*queue_action_);
  journal->start();
  services_.push_back(std::shared_ptr<void>(journal.get(), [journal](void*) mutable {
    journal->stop();
    journal.reset();
  }));
#ifdef CTL_WITH_ONEWIRE
  // The relay actions of the notifications switch the 1-Wire relays.
  auto relays = std::make_shared<RelayTaker>(*queue_action_, *sensorhub_);
  relays->start();
  services_.push_back(std::shared_ptr<void>(relays.get(), [relays](void*) mutable {
    relays->stop();
    relays.reset();
  }));
#endif
  auto notifications = std::make_shared<services::ServiceNotification>(serviceman_);
  notifications->start();
  services_.push_back(std::shared_ptr<void>(notifications.get(), [notifications](void*) mutable {
    notifications->stop();
    notifications.reset();
  }));
  // --- end notification service and action journal ---
  // The history service; one that cannot start is logged and left out.
  auto history = std::make_shared<services::ServiceHistory>(serviceman_);
  try {
    history->start();
    services_.push_back(std::shared_ptr<void>(history.get(), [history](void*) mutable {
      history->stop();
      history.reset();
    }));
  } catch (...) {
    log::get_logger("monitor").exception("Unable to start the history service");
    history->stop();
  }
  // --- server connection: one that cannot start is logged and left out ---
#ifdef CTL_WITH_UPLINK
  auto uplink = std::make_shared<services::ServiceServerConnection>(serviceman_);
  try {
    uplink->start();
    services_.push_back(std::shared_ptr<void>(uplink.get(), [uplink](void*) mutable {
      uplink->shutdown();
      uplink.reset();
    }));
  } catch (...) {
    log::get_logger("monitor").exception("Unable to start the server connection service");
    uplink->shutdown();
  }
#endif
  // --- end server connection ---
#ifdef CTL_WITH_ONEWIRE
  auto w1 = std::make_shared<services::ServiceOneWireMonitor>(serviceman_);
  w1->start();
  services_.push_back(std::shared_ptr<void>(w1.get(), [w1](void*) mutable {
    w1->stop();
    w1.reset();
  }));
#endif
  // --- snmpsvc: the SNMP service (daemon, sub-agent, traps) ---
  {
    auto snmp = std::make_shared<services::ServiceSNMP>(serviceman_);
    // Kept even when its start fails (a refused configuration, a daemon that cannot start):
    // it still follows ['snmp'], so a fixed configuration brings SNMP back.
    services_.push_back(std::shared_ptr<void>(snmp.get(), [snmp](void*) mutable {
      snmp->stop();
      snmp.reset();
    }));
    try {
      snmp->start();
    } catch (...) {
      log::get_logger("monitor").exception("SNMP service start failed");
    }
  }
  // --- end snmpsvc ---
  // The low-memory service starts after every other service and stops first.
  auto memguard = std::make_shared<services::ServiceLowMemory>(serviceman_);
  memguard->start();
  services_.push_back(std::shared_ptr<void>(memguard.get(), [memguard](void*) mutable {
    memguard->stop();
    memguard.reset();
  }));
}

void Monitor::stop_services() {
  while (!services_.empty()) services_.pop_back();
#ifdef CTL_WITH_ONEWIRE
  // Wakes every 1-Wire read still waiting, so no sensor's stop waits for the bus.
  sensors::OneWireSensor::shutdown_reader();
#endif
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
  // Services first: they use the sensor manager and the configuration.
  stop_services();
  // The sensors end their capture threads, then the sensor manager stops serving and
  // polling, both while the consumers and the configuration manager still run: a call in
  // flight may be waiting for its configuration change events to be handled.
  if (sensorhub_) {
    stop_sensors();
    sensorhub_->stop_serving();
  }
#ifdef CTL_WITH_DEVICES
  // The sensors have left their devices; the drivers' threads end and are joined here.
  if (device_service_) device_service_->stop();
#endif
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
