/*
 * Lets serial drivers take part in a device family. create_device() has the factory build a driver
 * and wraps it in a DriverDevice, which passes calls through and turns the driver's refusal of a
 * value name into false. The family also works out which port records its table depends on, so
 * that a change to them can lead to a rebuild.
 */
#include "devices/serial_device_family.h"

#include "sentrel/config_access.h"
#include "devices/device_man_service.h"
#include "devices/helper_serial.h"
#include "base/pyvalue.h"
#include "host/sensitivity_path_service.h"

namespace host {

namespace {
// A value name that is not a text (no value set) names no value of any driver.
std::string name_text(const Json::Value& value_name) { return py_str(value_name); }
}  // namespace

bool DriverDevice::register_sensor(const devices::DeviceSensorPtr& sensor,
                                   const Json::Value& value_name) {
  try {
    driver_->register_sensor(sensor, name_text(value_name));
    return true;
  } catch (const devices::DriverBaseException&) {
    // Only the driver's own exception type counts as a refusal; anything else passes through to
    // the caller.
    return false;
  }
}

bool DriverDevice::unregister_sensor(const devices::DeviceSensorPtr& sensor,
                                     const Json::Value& value_name) {
  try {
    driver_->unregister_sensor(sensor, name_text(value_name));
    return true;
  } catch (const devices::DriverBaseException&) {
    return false;
  }
}

SerialDeviceManager::SerialDeviceManager(DeviceManService& deviceman,
                                         sentrel::ConfigPath conf_path, DriverFactory factory)
    : BaseDeviceManager(deviceman, std::move(conf_path)), factory_(std::move(factory)) {}

devices::DevicePtr SerialDeviceManager::create_device(const std::string& _id,
                                                      const Json::Value& conf) {
  (void)_id;
  devices::DriverPtr driver = factory_(get_confstore(), conf);
  // A factory that returns null is treated as a failed build, so no DriverDevice made here wraps a
  // null driver.
  if (!driver) throw std::runtime_error("no driver for device '" + _id + "'");
  return std::make_shared<DriverDevice>(std::move(driver));
}

devices::DriverPtr SerialDeviceManager::driver(const std::string& device_id) const {
  auto map = devices();
  auto it = map->find(device_id);
  if (it == map->end()) return nullptr;
  auto device = std::dynamic_pointer_cast<DriverDevice>(it->second);
  // Null stands both for an unknown id and for a device that is not a DriverDevice.
  return device ? device->driver() : nullptr;
}

bool SerialDeviceManager::port_record_changed(const Json::Value& diff_list) {
  // Works from the configured table, not from the built drivers, so an entry whose driver could
  // not be built for lack of its port is covered too.
  const Json::Value table = get_devices();
  if (!table.isObject()) return false;
  std::vector<sentrel::ConfigPath> records;
  for (const std::string& id : table.getMemberNames()) {
    const Json::Value& conf = table[id];
    if (!conf.isObject()) continue;
    // Must be the same default as in the BaseSerialDriver constructor; otherwise a change to the
    // default port would be missed for entries that name none.
    const Json::Value alias = conf.get("port_alias", devices::BaseSerialDriver::kDefaultPortAlias);
    // A device whose alias is no text fails to build whatever the ports say.
    if (!alias.isString()) continue;
    const std::string key =
        HelperSerial::instance()->get_port_key_by_alias(get_confstore(), alias.asString());
    // With the unchanged alias as key, an entry with alias "A" yields the path ['uart', 'A'].
    records.push_back(sentrel::ConfigPath{"uart", key});
  }
  return SensitivityPathService::touches(diff_list, records);
}

}  // namespace host
