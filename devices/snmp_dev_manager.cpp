/*
 * Turns device table entries into SNMP polling devices, binds sensors to them and routes reads and
 * writes to the right one. Reads run on the caller's thread, while a write first takes one of the
 * device's limited slots and then runs on its own thread, which gives the slot back.
 */
#include "devices/snmp_dev_manager.h"

#include <stdexcept>
#include <string>

#include "base/small_thread.h"
#include "devices/thread_reaper.h"

namespace devices {

SNMPDevManager::SNMPDevManager(host::DeviceManService& deviceman)
    : BaseDeviceManager(deviceman, conf_path()) {
  set_logger(host::log::get_logger("snmpdevices"));
  logger().debug("SNMPManager init");
}

DevicePtr SNMPDevManager::create_device(const std::string& _id, const Json::Value& conf) {
  (void)_id;
  // The device has to live in a shared_ptr, because its stop() calls shared_from_this().
  return std::make_shared<SNMPPollingThread>(conf);
}

namespace {
SNMPPollingThreadPtr as_snmp(const DevicePtr& d, const std::string& id) {
  auto p = std::dynamic_pointer_cast<SNMPPollingThread>(d);
  // Also catches a null pointer, so callers never get an empty device.
  if (!p) throw KeyError(id);
  return p;
}
}  // namespace

void SNMPDevManager::_register_device_sensor(const DeviceSensorPtr& sensor) {
  const std::string id = sensor->get_device_id();
  as_snmp(device_locked(id), id)->add_sensor(sensor);
}

void SNMPDevManager::_unregister_device_sensor(const DeviceSensorPtr& sensor) {
  const std::string id = sensor->get_device_id();
  as_snmp(device_locked(id), id)->remove_sensor(sensor);
}

SNMPPollingThreadPtr SNMPDevManager::device(const std::string& device_id) const {
  auto map = devices();
  auto it = map->find(device_id);
  if (it == map->end()) throw KeyError(device_id);
  return as_snmp(it->second, device_id);
}

void SNMPDevManager::set_value(const DeviceSensorPtr& sensor, const Json::Value& value) {
  try {
    SNMPPollingThreadPtr dev = device(snmp_side(sensor).snmp_device());
    // The slot is taken before the thread exists, so a refused SET costs no thread; from here each
    // path must call end_set() exactly once.
    if (!dev->begin_set())
      throw std::runtime_error(std::to_string(SNMPPollingThread::kMaxSetsInFlight) +
                               " SETs in flight to " + dev->get_name() + ", SET of " +
                               sensor->text() + " refused");
    host::SmallThread t;
    try {
      t = host::SmallThread([dev, sensor, value] {
        dev->set_value(sensor, value);  // catches everything itself
        dev->end_set();
      });
    } catch (...) {
      // No thread was started, so nobody else would return the slot.
      dev->end_set();
      throw;
    }
    ThreadReaper::instance().adopt(std::move(t), nullptr);
  } catch (...) {
    logger().exception("snmp set error");
  }
}

void SNMPDevManager::immidiate_update(const DeviceSensorPtr& sensor) {
  device(snmp_side(sensor).snmp_device())->update_sensor(sensor);
}

void SNMPDevManager::immidiate_update(const sentrel::SensorPtr& sensor) {
  auto s = std::dynamic_pointer_cast<DeviceSensor>(sensor);
  if (!s) throw std::invalid_argument("sensor is not fed by a device");
  immidiate_update(s);
}

}  // namespace devices
