/*
 * Converts between state names and their numbers, and gives the history code its logger and the
 * display names of sensors.
 */
#include "services/history/history_records.h"

#include <stdexcept>

#include "sentrel/sensor_view.h"

namespace services {

namespace {
// The position is the state number, so reordering would change the meaning of stored records.
const char* const kStateNames[] = {"offline", "norm", "almin", "almaj"};
}

// Exact match only: "almin" gives 2, while unknown names and non-text values give -1, which
// state2str() turns into "n/a".
int str2state(const Json::Value& state_str) {
  if (!state_str.isString()) return -1;
  for (int i = 0; i < 4; ++i)
    if (state_str.asString() == kStateNames[i]) return i;
  return -1;
}

std::string state2str(int state) { return state >= 0 && state < 4 ? kStateNames[state] : "n/a"; }

host::log::Logger& history_logger() { return host::log::get_logger("historysvc"); }

Json::Value sensor_display_name(const sentrel::Sensor& sensor) {
  const auto* with_view = dynamic_cast<const host::SensorView*>(&sensor);
  if (!with_view) throw std::runtime_error("sensor " + sensor.id() + " has no view");
  Json::Value view = with_view->view();
  if (!view.isObject() || !view.isMember("name"))
    throw std::runtime_error("the view of sensor " + sensor.id() + " has no 'name'");
  return view["name"];
}

}  // namespace services
