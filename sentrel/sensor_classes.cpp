/*
 * Builds the sensor class registry once, on the first call.
 */
#include "sentrel/sensor_classes.h"

namespace host {

SensorRegistry& sensor_classes() {
  static SensorRegistry registry;
  return registry;
}

}  // namespace host
