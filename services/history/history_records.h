// What every part of the history service shares: the record types stored with each record,
// the state codes that stand for sensor state names, the module's logger, and how a
// sensor's display name is read.
#pragma once

#include <json/value.h>

#include <string>

#include "base/logging.h"
#include "sentrel/sensor.h"

namespace services {

// Record types; readers of the history database select records by these numbers.
namespace record_type {
constexpr int kValue = 1;
constexpr int kState = 2;
constexpr int kTrap = 10;
constexpr int kSensorConfig = 11;
constexpr int kAuth = 16;
constexpr int kError = 32;
constexpr int kArchive = 138;
}  // namespace record_type

// "offline" 0, "norm" 1, "almin" 2, "almaj" 3 (exact texts); anything else -1.
int str2state(const Json::Value& state_str);
// The reverse; "n/a" for any other code.
std::string state2str(int state);

// The history service's logger, "historysvc" (the host forwards none of its records back
// as EventLogRecord).
host::log::Logger& history_logger();

// The "name" entry of the sensor's view (host::SensorView); throws std::runtime_error when
// the sensor has no view or the view has no "name".
Json::Value sensor_display_name(const sentrel::Sensor& sensor);

}  // namespace services
