// The registry of sensor plug-in classes ("sensor_*" plug-ins of the host).
//
// A sensor class is registered once at start-up under its class name with a description
// and a factory that builds a sensor as cls(confstore, sensorhub, id); without an id the
// class makes a new sensor with a fresh id and writes its record itself. The sensor
// manager finds classes here by pattern (class_by_regexp, cached per pattern).
//
// Thread-safe (see class_registry.h). Registration throws for a name registered twice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/class_registry.h"
#include "sentrel/config_access.h"
#include "sentrel/sensor.h"

namespace sentrel {
class SensorHub;
}

namespace host {

using SensorFactory = std::function<sentrel::SensorPtr(
    sentrel::ConfigAccess& confstore, sentrel::SensorHub& sensorhub,
    const std::optional<std::string>& id)>;
using SensorRegistry = ClassRegistry<SensorFactory>;

// The process-wide registry of sensor classes.
SensorRegistry& sensor_classes();

}  // namespace host
