/*
 * Ties a sensor to the family manager of its device. The sensor finds the device-manager service
 * through the sensor hub on each use, registers itself there while it runs, and sends device-wide
 * requests to the manager the service names. Readings arrive through put_value, where the text
 * variant replaces the analog handling with a simple two-state rule.
 */
#include "devices/sensor_device_value.h"

#include "devices/device_man_service.h"
#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace host {

namespace {

// Built once, on the first call, and used as the declared default of every sensor of these
// classes.
const Json::Value& passive_param_rate() {
  static const Json::Value p = [] {
    Json::Value v(Json::objectValue);
    v["capture_type"] = "none";
    v["capture_period"] = 1;
    return v;
  }();
  return p;
}

}  // namespace

// BaseSensor is a virtual base, so the most derived class constructs it. When a SensorDeviceText
// is built, the BaseSensor initialiser here is skipped and the one in that class counts.
SensorDeviceValue::SensorDeviceValue(sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                                     const std::string& view_name)
    : BaseSensor(c, h, view_name),
      AnalogSensorBase(c, h, [] { return Json::Value("n/a"); }, view_name) {
  declare_attr("param_rate", passive_param_rate());
}

std::string SensorDeviceValue::get_device_id() const {
  Json::Value id = get_attr("deviceID");
  // A key stored as something other than text is converted, so the lookup in the device table
  // still works with a string.
  return id.isString() ? id.asString() : py_str(id);
}

std::string SensorDeviceValue::text() const { return std::string(kClassName) + " '" + id() + "'"; }

// Null when the hub's device manager is absent or of another type. The callers differ: start()
// warns, stop() skips the step and manager() throws.
DeviceManService* SensorDeviceValue::service() const {
  return dynamic_cast<DeviceManService*>(sensorhub.deviceman());
}

// Needs an owning shared_ptr, so it cannot be used from a constructor.
devices::DeviceSensorPtr SensorDeviceValue::self() {
  return std::dynamic_pointer_cast<devices::DeviceSensor>(shared_from_this());
}

devices::DeviceManagerPtr SensorDeviceValue::manager() {
  DeviceManService* s = service();
  if (!s) throw std::runtime_error("no device-manager service");
  // The manager this sensor is bound to comes first; the search by device id serves a sensor for
  // which the service has no binding. If both give null, the caller gets an exception, never a
  // null manager.
  devices::DeviceManagerPtr m = s->manager_of(self());
  if (!m) m = s->manager_for_device(get_device_id());
  if (!m) throw std::runtime_error("no device family holds device '" + get_device_id() + "'");
  return m;
}

void SensorDeviceValue::start() {
  // The base starts before registration and stop() runs the reverse order, so the sensor is
  // registered only while its base part is started.
  AnalogSensorBase::start();
  if (DeviceManService* s = service())
    s->register_sensor(self());
  else
    logger().warning("no device-manager service for sensor '" + id() + "'");
}

void SensorDeviceValue::stop() {
  if (DeviceManService* s = service()) s->unregister_sensor(self());
  AnalogSensorBase::stop();
}

std::vector<sentrel::SensorPtr> SensorDeviceValue::get_device_sensors() {
  std::vector<sentrel::SensorPtr> out;
  // Bound objects that are not hub sensors are left out of the result.
  for (const devices::DeviceSensorPtr& s : manager()->get_sensors_by_device(get_device_id()))
    if (auto sensor = std::dynamic_pointer_cast<sentrel::Sensor>(s)) out.push_back(sensor);
  return out;
}

void SensorDeviceValue::remove_device() { manager()->remove_device(get_device_id()); }

SensorDeviceText::SensorDeviceText(sentrel::ConfigAccess& c, sentrel::SensorHub& h)
    : BaseSensor(c, h, "Device text"), SensorDeviceValue(c, h, "Device text") {}

std::string SensorDeviceText::text() const { return std::string(kClassName) + " '" + id() + "'"; }

// Null, "" and "n/a" give "offline"; any other content gives "norm", so a text "0" counts as a
// reading.
Json::Value SensorDeviceText::text_state(const Json::Value& value) {
  if (value.isNull()) return "offline";
  const std::string s = value.isString() ? value.asString() : py_str(value);
  return s.empty() || s == "n/a" ? "offline" : "norm";
}

void SensorDeviceText::put_value(const Json::Value& value, bool default_,
                                 std::optional<int> priority) {
  const std::string sid = id();
  HOST_LOG_DEBUG(logger(), "Text sensor id '" + sid + "' put value " + py_str(value));
  // The pending mark turns one reading into a default one. It is cleared before the put, so it is
  // used up even if the put fails.
  if (consider_val_default()) {
    default_ = true;
    set_consider_val_default(false);
  }
  try {
    sensorhub.put_value_pair(sid, sentrel::ValuePair(value, text_state(value)), default_, priority);
  } catch (...) {
    // A failed put is logged and goes no further, so the thread that delivers the reading carries
    // on.
    logger().exception("Exception while put text value for sensor id '" + sid + "'");
  }
}

void register_device_sensor_classes(SensorRegistry& registry) {
  // A class name already in the registry is left alone, so calling this again adds nothing.
  if (!registry.find(SensorDeviceText::kClassName))
    registry.register_class(SensorDeviceText::kClassName, "text value of a polled device",
                            [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                               const std::optional<std::string>& id) -> sentrel::SensorPtr {
                              return sensors::BaseSensor::make<SensorDeviceText>(c, h, id);
                            });
  if (!registry.find(SensorDeviceValue::kClassName))
    registry.register_class(SensorDeviceValue::kClassName, "value of a polled device",
                            [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                               const std::optional<std::string>& id) -> sentrel::SensorPtr {
                              return sensors::BaseSensor::make<SensorDeviceValue>(c, h, id);
                            });
}

}  // namespace host
