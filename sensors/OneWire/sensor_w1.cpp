/*
 * Implements the thermometer and the relay on top of the shared 1-Wire reading and writing. A pass
 * of process() reads the device, turns the raw value into a number or "n/a", derives the state and
 * hands both on as a pair. Failed reads travel as the value "n/a" rather than as exceptions, so
 * the sensor's pair shows them.
 */
#include "sensors/OneWire/sensor_w1.h"

#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace host {

// The name is one key of the view, so the whole view is fetched, changed and set again. The null
// config makes serialize() refresh the existing record instead of writing a new one.
void rename_sensor(sensors::BaseSensor& s, const std::string& name) {
  Json::Value v = s.view();
  v["name"] = name;
  s.set_view(v);
  s.serialize(Json::Value(), false);
}

// The virtual base BaseSensor is constructed here, once for both parents. The analog part gets its
// readings through the function passed to it.
SensorW1temperature::SensorW1temperature(sentrel::ConfigAccess& c, sentrel::SensorHub& h)
    : BaseSensor(c, h, "termo"),
      OneWireSensor(c, h, "termo"),
      AnalogSensorBase(c, h, [this] { return read_temperature(); }, "termo") {}

// Both parents have their own set-up step, and overriding on_init() means that each must be called
// by name.
void SensorW1temperature::on_init() {
  OneWireSensor::on_init();
  AnalogSensorBase::on_init();
}

Json::Value SensorW1temperature::read_temperature() {
  Json::Value raw = owread({"temperature"});
  // A null reading and one that is no number both end as "n/a".
  if (raw.isNull()) return "n/a";
  try {
    return py_float(raw);
  } catch (const std::exception&) {
    return "n/a";
  }
}

Json::Value SensorW1temperature::process_state(const Json::Value& value, bool full_form) {
  return AnalogSensorBase::process_state(value, full_form);
}

// Qualified on purpose: plain get_value() is overridden to the 1-Wire version and would bypass the
// analog one.
void SensorW1temperature::process() { put_value(AnalogSensorBase::get_value()); }

void SensorW1temperature::start() {
  subscribe_config_changes();
  OneWireSensor::start();
}

void SensorW1temperature::rename(const std::string& name) { rename_sensor(*this, name); }

SensorW1relay::SensorW1relay(sentrel::ConfigAccess& c, sentrel::SensorHub& h)
    : BaseSensor(c, h, "relay"), OneWireSensor(c, h, "relay") {}

// 1 gives "on" and 0 gives "off"; null, "n/a" and values that are no integer stay "offline". The
// full form wraps the same word as {"state": "on"}.
Json::Value SensorW1relay::process_state(const Json::Value& value, bool full_form) {
  std::string state = "offline";
  try {
    if (!value.isNull() && !(value.isString() && value.asString() == "n/a"))
      state = py_int(value) ? "on" : "off";
  } catch (const std::exception&) {
  }
  if (!full_form) return state;
  Json::Value e(Json::objectValue);
  e["state"] = state;
  return e;
}

void SensorW1relay::process() {
  Json::Value raw = owread({"sensed.A"});
  Json::Value value = "n/a";
  try {
    // On null or a failed conversion the value stays "n/a", so the pair becomes ("n/a",
    // "offline"); a raw 1 gives (1, "on").
    if (!raw.isNull()) value = Json::Int64(py_int(raw));
  } catch (const std::exception&) {
  }
  sensorhub.put_value_pair(id(), sentrel::ValuePair(value, process_state(value)));
}

// Does not touch the stored pair; the next process() reads the device and reports the state it
// finds.
bool SensorW1relay::set_output(bool on) { return owwrite({"PIO.A"}, on ? 1 : 0); }

void SensorW1relay::rename(const std::string& name) { rename_sensor(*this, name); }

void register_w1_sensor_classes(SensorRegistry& registry) {
  // The lookup makes a repeated call add nothing.
  if (!registry.find(SensorW1temperature::kClassName))
    registry.register_class(SensorW1temperature::kClassName, "1-Wire DS18B20 thermometer",
                            [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                               const std::optional<std::string>& id) -> sentrel::SensorPtr {
                              return sensors::BaseSensor::make<SensorW1temperature>(c, h, id);
                            });
  if (!registry.find(SensorW1relay::kClassName))
    registry.register_class(SensorW1relay::kClassName, "1-Wire DS2413 switch",
                            [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                               const std::optional<std::string>& id) -> sentrel::SensorPtr {
                              return sensors::BaseSensor::make<SensorW1relay>(c, h, id);
                            });
}

}  // namespace host
