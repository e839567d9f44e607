// The sensor manager as the operator tools see it: get_all_sensors_views() over JSON-RPC on
// 127.0.0.1 (CTL_PORT_SENSORHUB, 4665). Throws opcli::RpcError when it does not answer.
#pragma once

#include "scripts/stuff/notification_wizard.h"

namespace opcli {

class RpcSensorViews : public alertwizard::SensorViews {
 public:
  Json::Value get_all_sensors_views() override;
};

}  // namespace opcli
