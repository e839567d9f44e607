// The host stand-in's own sensor plug-in class, so that the monitor has sensors to show
// before the real sensor types are loaded:
//   "SensorFixedValue": reports the "value" and "state" of its record ['sensors', id];
//   its view dictionary carries the record's "history" flags as they are now;
//   polled ("poll" capture type) every capture_period seconds, or passive ("none").
// register_standin_sensor_classes() is called by the monitor at start-up (idempotent).
#pragma once

#include "sentrel/sensor_classes.h"

namespace host {

void register_standin_sensor_classes(SensorRegistry& registry = sensor_classes());

}  // namespace host
