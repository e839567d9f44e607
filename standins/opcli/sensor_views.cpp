/*
 * Passes the sensor query on as a JSON-RPC call with an empty parameter array and returns the
 * reply as it comes.
 */
#include "standins/opcli/sensor_views.h"

#include "host/opcli/rpc_call.h"
#include "common/syspaths.h"

namespace opcli {

Json::Value RpcSensorViews::get_all_sensors_views() {
  return rpc_call(syspaths::port("SENSORHUB", 4665), "get_all_sensors_views",
                  Json::Value(Json::arrayValue));
}

}  // namespace opcli
