/*
 * Decides when a change of one sensor fires a rule. A change event reaches event_callback(), which
 * compares the new value with the configured one through cmp(), stores the outcome in state_ and
 * notifies when the condition becomes true. verify() answers from that stored outcome or, while
 * there is none, compares a value fetched from the service. The derived triggers supply the
 * fetched value, the conversion applied to both sides before comparing, and the event variables
 * for their kind of event.
 */
#include "services/notification/sensor_triggers.h"

#include <cmath>
#include <stdexcept>

#include "sentrel/events.h"
#include "services/notification/notification_errors.h"
#include "services/notification/notification_service.h"
#include "base/pyvalue.h"
#include "sentrel/sensor.h"
#include "sentrel/sensorhub.h"

namespace services {

namespace {

// Kinds in their order: absent < numbers < texts < anything else.
int kind(const Json::Value& v) {
  if (v.isNull()) return 0;
  if (v.isNumeric() || v.isBool()) return 1;
  if (v.isString()) return 2;
  return 3;
}

// Values of different kinds are never equal, so the text "21" and the number 21 match only if
// convert_value() has brought both to one kind. A boolean counts as a number: true equals 1.
bool equal(const Json::Value& l, const Json::Value& r) {
  if (kind(l) != kind(r)) return false;
  switch (kind(l)) {
    case 0: return true;
    case 1: return l.asDouble() == r.asDouble();  // NaN equals nothing
    case 2: return l.asString() == r.asString();
    default: return host::py_equal(l, r);
  }
}

// Different kinds are ordered by rank alone. A null left by a failed conversion is thus below
// every number: "n/a" < 20 holds for SensorValueTrigger and "n/a" > 20 does not.
bool less(const Json::Value& l, const Json::Value& r) {
  if (kind(l) != kind(r)) return kind(l) < kind(r);
  switch (kind(l)) {
    case 0: return false;
    case 1: return l.asDouble() < r.asDouble();
    case 2: return l.asString() < r.asString();  // by byte, a prefix first
    default: return host::py_less(l, r);
  }
}

Json::Value from_state(int s) { return s < 0 ? Json::Value() : Json::Value(s == 1); }

}  // namespace

BaseSensorTrigger::BaseSensorTrigger(ServiceNotification& s, std::string class_name,
                                     std::string alias, Json::Value attr, Json::Value cmp)
    : BaseEventTrigger(s, std::move(class_name)),
      sensor_alias(std::move(alias)),
      sensor_attr_value(std::move(attr)),
      cmp_func(std::move(cmp)) {
  HOST_LOG_DEBUG(logger, "SensorTrigger alias = " + sensor_alias + ", sensor_attr_value " +
                             host::py_str(cmp_func) + " " + host::py_str(sensor_attr_value));
}

Json::Value BaseSensorTrigger::state() const { return from_state(state_.load()); }

Json::Value BaseSensorTrigger::cmp(const Json::Value& value) {
  const std::string name = cmp_func.isString() ? cmp_func.asString() : std::string();
  int op = name == "==" ? 0 : name == "!=" ? 1 : name == "<" ? 2 : name == "<=" ? 3
         : name == ">" ? 4 : name == ">=" ? 5 : -1;
  // The exception is thrown and caught on the spot so that logger.exception() runs inside a
  // handler. The null result means "no outcome", which event_callback() stores as kAbsent.
  if (op < 0) {
    try {
      throw NotificationException("no comparison named " + host::py_repr(cmp_func));
    } catch (...) {
      logger.exception("unknown compare function");
    }
    return Json::Value();
  }
  const Json::Value left = convert_value(value);
  const Json::Value right = convert_value(sensor_attr_value);
  switch (op) {
    case 0: return equal(left, right);
    case 1: return !equal(left, right);
    case 2: return less(left, right);
    // Spelled as less or equal, not as the negation of greater: with NaN on either side both parts
    // are false, whereas a negation would give true. Of the six operators only != holds for NaN.
    case 3: return less(left, right) || equal(left, right);
    case 4: return less(right, left);
    default: return less(right, left) || equal(left, right);
  }
}

// The returned reference points into the event and is valid only as long as the event is.
const Json::Value& BaseSensorTrigger::current_of(const sentrel::Message& event) {
  if (auto* v = dynamic_cast<const sentrel::EventValueChange*>(&event)) return v->current;
  if (auto* s = dynamic_cast<const sentrel::EventStateChange*>(&event)) return s->current;
  throw WrongType(event.class_name() + " is no sensor change event");
}

// The update lock is held to the end, so notify() is also called under it.
void BaseSensorTrigger::event_callback(sentrel::Message& event) {
  std::lock_guard<std::mutex> lock(notification_service.get_update_lock());
  const sentrel::Sensor* sensor = event.sender().sensor();
  HOST_LOG_DEBUG(logger, "event_callback <" + event.sender().source_name() + " " +
                             (sensor ? sensor->alias() : std::string("?")) + "> " +
                             host::py_str(current_of(event)));
  // Events of other sensors can get this far, because event_prefilter() lets everything through
  // while debug text is wanted.
  if (!sensor || sensor->alias() != sensor_alias) return;
  // Must be read before state_ is overwritten below; otherwise a change from false to true could
  // not be seen.
  const Json::Value prev = get_prev_state();
  const Json::Value result =
      sensor_attr_value.isNull() ? Json::Value(true) : cmp(current_of(event));
  state_ = result.isNull() ? kAbsent : (host::py_truth(result) ? 1 : 0);
  HOST_LOG_DEBUG(logger, "SensorTrigger state = " + host::py_str(result) +
                             ", previous state = " + host::py_str(prev));
  // Fires on the step to true, not while the condition stays true: with "> 20" the readings 19,
  // 21, 22, 18, 23 notify at 21 and 23. Without a configured value every change notifies.
  if (host::py_truth(result) && (!host::py_truth(prev) || sensor_attr_value.isNull()))
    notify(get_event_vars(&event));
}

BaseEventTrigger::EventPrefilter BaseSensorTrigger::event_prefilter() const {
  // The alias is copied: the handler may outlive this trigger.
  return [log = &logger, alias = sensor_alias](const sentrel::Message& event) {
    if (log->debug_text_wanted()) return true;
    const sentrel::Sensor* sensor = event.sender().sensor();
    return sensor && sensor->alias() == alias;
  };
}

// The derived versions call this first and dereference the event afterwards, so the null check
// here protects them too. "sn" stays null when the sender is no sensor or its view has no name.
Json::Value BaseSensorTrigger::get_event_vars(const sentrel::Message* event) {
  if (!event) throw std::invalid_argument(class_name() + " needs the change event");
  Json::Value vars = BaseTrigger::get_event_vars(event);
  Json::Value name;
  if (auto sensor = event->sender().as<sentrel::Sensor>()) {
    const Json::Value view = sensor->get_view_dict();
    if (view.isObject() && view.isMember("name")) name = view["name"];
  }
  vars["sn"] = name;
  vars["sa"] = sensor_alias;
  vars["sc"] = notification_service.get_sensor_caption(sensor_alias);
  return vars;
}

// Before the first outcome the condition is worked out from the sensor's present value, but the
// result is not stored, so state_ still changes only through events. A failed fetch or conversion
// counts as false; an unknown operator gives null.
Json::Value BaseSensorTrigger::verify() {
  const int s = state_.load();
  if (s != kAbsent) return s == 1;
  try {
    if (sensor_attr_value.isNull()) return true;
    return cmp(get_sensor_attr_value());
  } catch (...) {
    logger.exception("verify");
    return false;
  }
}

std::string BaseSensorTrigger::get_event_sender() const {
  std::lock_guard<std::mutex> lock(class_name_mu_);
  // The class name is looked up once and then kept. A lookup that throws leaves the cache empty,
  // so the next call tries again.
  if (sensor_class_name_.empty())
    sensor_class_name_ =
        notification_service.get_sensorhub().get_sensor_by_alias(sensor_alias)->class_name();
  HOST_LOG_DEBUG(logger, "get_event_sender " + sensor_class_name_);
  return sensor_class_name_;
}

// The arrow appears only while the trigger is registered: a condition on T1 with > and 20 then
// ends in "( -> (T1) > 20 ) ] ".
std::string BaseSensorTrigger::str() const {
  try {
    return "[ Condition: " + class_name() + "( " + (registered() ? "-> " : "") + "(" +
           sensor_alias + ") " + host::py_str(cmp_func) + " " + host::py_str(sensor_attr_value) +
           " ) ] ";
  } catch (...) {
    logger.exception("broken condition");
    return "broken condition";
  }
}

Json::Value SensorStateTrigger::get_sensor_attr_value() {
  return notification_service.get_sensor_value_state_pair_by_alias(sensor_alias).second;
}

Json::Value SensorStateTrigger::get_event_vars(const sentrel::Message* event) {
  Json::Value vars = BaseSensorTrigger::get_event_vars(event);
  // The reference cast throws std::bad_cast for any other kind of event. In a state change,
  // current is the state and value the reading that goes with it; SensorValueTrigger has the two
  // roles swapped.
  const auto& change = dynamic_cast<const sentrel::EventStateChange&>(*event);
  vars["ss"] = host::py_str(change.current);
  vars["sv"] = host::py_str(change.value);
  return vars;
}

Json::Value SensorValueTrigger::get_sensor_attr_value() {
  return notification_service.get_sensor_value_state_pair_by_alias(sensor_alias).first;
}

Json::Value SensorValueTrigger::get_event_vars(const sentrel::Message* event) {
  Json::Value vars = BaseSensorTrigger::get_event_vars(event);
  const auto& change = dynamic_cast<const sentrel::EventValueChange&>(*event);
  vars["sv"] = host::py_str(change.current);
  vars["ss"] = host::py_str(change.state);
  return vars;
}

// Brings both sides of a comparison to a double, so a configured "21.5" matches the reading 21.5.
// A text that is no number gives a warning and null; a null, array or object throws WrongType,
// which verify() catches but event_callback() passes on.
Json::Value SensorValueTrigger::convert_value(const Json::Value& value) {
  if (value.isBool()) return value.asBool() ? 1.0 : 0.0;
  if (value.isNumeric()) return value.asDouble();
  if (value.isString()) {
    try {
      return host::py_float(value.asString());
    } catch (const host::ValueError&) {
      logger.warning("could not convert string '" + value.asString() + "' to float ");
      return Json::Value();
    }
  }
  throw WrongType("float() argument must be a string or a number, not " + host::py_repr(value));
}

// Both sides become texts, so a configured 5 equals the value "5", but ordering goes byte by byte:
// "10" is less than "9".
Json::Value ControllerValueTrigger::convert_value(const Json::Value& value) {
  return host::py_str(value);
}

}  // namespace services
