/*
 * Passes operator actions on to the sensor manager and reads the SNMP OID list from the
 * configuration.
 */
#include "host/opcli/host_services.h"

#include "host/opcli/config_helper.h"
#include "host/opcli/rpc_call.h"
#include "common/syspaths.h"

namespace opcli {

namespace {
constexpr int kSensorhubPort = 4665;
}

void create_action(const std::string& name, const Json::Value& args) {
  Json::Value params(Json::arrayValue);
  params.append(name);
  params.append(Json::Value());  // no sender
  // The arguments are spread out rather than nested: name "X" with [1, 2] is sent as ["X", null,
  // 1, 2].
  for (const Json::Value& a : args) params.append(a);
  rpc_call(syspaths::port("SENSORHUB", kSensorhubPort), "create_action", params);
}

const char* const PHONE_NUMBER_REGEX = "\\+?[0-9]{5,15}";

const std::vector<std::string>& RELAYS_DESCRIPTION_KEYS() {
  static const std::vector<std::string> keys = {"BUZ", "OW3A\\."};
  return keys;
}

Json::Value SNMP::get_user_oids() const {
  ConfigStoreHelper helper({"snmp"}, Json::Value(Json::objectValue));
  Json::Value snmp = helper.read_config();
  // The object test comes first because operator[] with a key is not allowed on, say, a string or
  // a number.
  if (!snmp.isObject() || !snmp["user_oids"].isArray()) return Json::Value(Json::arrayValue);
  return snmp["user_oids"];
}

}  // namespace opcli
