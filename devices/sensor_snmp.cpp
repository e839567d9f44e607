/*
 * Extends the device-bound sensor with a variable binding and two requests of its own: read now,
 * and write a value. Both look up the SNMP manager through the device-manager service and pass it
 * this sensor, while ordinary readings still come in through the inherited put_value.
 */
#include "devices/sensor_snmp.h"

#include "devices/device_man_service.h"
#include "sentrel/sensorhub.h"
#include "devices/snmp_dev_manager.h"

namespace host {

SensorSNMP::SensorSNMP(sentrel::ConfigAccess& c, sentrel::SensorHub& h)
    : BaseSensor(c, h, "SNMP value"), SensorDeviceValue(c, h) {
  declare_attr("snmp_var", Json::Value(Json::objectValue));
}

std::string SensorSNMP::text() const { return std::string(kClassName) + " '" + id() + "'"; }

Json::Value SensorSNMP::get_snmp_var_conf() const { return get_attr("snmp_var"); }

Json::Value SensorSNMP::template_iface() const {
  Json::Value t(Json::objectValue);
  t["snmp_var"] = Json::Value(Json::objectValue);
  return t;
}

// Searches on every call and keeps no pointer; the first manager that is an SNMP one is taken.
// Both failures throw, so callers never receive null.
std::shared_ptr<devices::SNMPDevManager> SensorSNMP::snmp_manager() {
  auto* s = dynamic_cast<DeviceManService*>(sensorhub.deviceman());
  if (!s) throw std::runtime_error("no device-manager service");
  for (const devices::DeviceManagerPtr& m : s->managers())
    if (auto snmp = std::dynamic_pointer_cast<devices::SNMPDevManager>(m)) return snmp;
  throw std::runtime_error("no SNMP device manager");
}

void SensorSNMP::immidiate_update() {
  auto self = std::dynamic_pointer_cast<devices::DeviceSensor>(shared_from_this());
  snmp_manager()->immidiate_update(self);
}

Json::Value SensorSNMP::process_new_view(const Json::Value& nview) {
  if (nview.isObject() && nview.isMember("set_value")) {
    auto self = std::dynamic_pointer_cast<devices::DeviceSensor>(shared_from_this());
    // The write goes out before the rest of the view is looked at, so it stands even if the base
    // then refuses the remainder. For example, {"set_value": 5, "name": "x"} hands over 5 and then
    // passes on {"name": "x"}.
    snmp_manager()->set_value(self, nview["set_value"]);
    // The incoming view is const, so the member is taken out of a copy.
    Json::Value rest = nview;
    rest.removeMember("set_value");
    // A view that is the write alone has nothing else to adopt: the write is its answer.
    // The analog base would refuse it for want of a range table.
    if (rest.empty()) return true;
    return SensorDeviceValue::process_new_view(rest);
  }
  return SensorDeviceValue::process_new_view(nview);
}

void register_snmp_sensor_classes(SensorRegistry& registry) {
  if (!registry.find(SensorSNMP::kClassName))
    registry.register_class(SensorSNMP::kClassName, "variable of an SNMP device",
                            [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                               const std::optional<std::string>& id) -> sentrel::SensorPtr {
                              return sensors::BaseSensor::make<SensorSNMP>(c, h, id);
                            });
}

}  // namespace host
