// SensorView: the host's view base of every sensor.
//
// A sensor's view is a JSON object of display settings that holds at least "name", the
// display name. The view dictionary handed out (get_view_dict) is the view plus the
// sensor's "id", "alias", "sensor_class" and "group", its record's "enabled" and
// "security_type" settings, "iface_spec" when the class has one (get_ifacespec_view), and
// "history" (the record's history flags "state", "value", "archive", "syslog") when the class
// has them (history_flags). apply_view_dict(nview) hands the new view to
// process_new_view(), which sensor classes override to adopt what they understand; the
// base adopts the "name" entry. get_value_descr() gives {"caption": the value as text}
// unless a sensor class knows better.
//
// Thread-safe: the view is guarded by the object's own mutex, never by sensors_lock, so
// these calls may run while the sensor manager holds it.
#pragma once

#include <json/value.h>

#include <mutex>
#include <string>

#include "sentrel/sensor.h"

namespace host {

class SensorView : public sentrel::Sensor {
 public:
  // `name`: the display name the view starts with.
  explicit SensorView(std::string name);

  Json::Value view() const;
  void set_view(Json::Value view);

  Json::Value get_view_dict() override;
  Json::Value apply_view_dict(const Json::Value& nview) override;
  Json::Value get_value_descr(const Json::Value& value) override;

  // Key paths (relative to a sensor record) that the view base finds missing in `config`;
  // null when none.
  virtual Json::Value regenerate_config(Json::Value& config);
  // The interface part of the view ("iface_spec"); null for classes without one.
  virtual Json::Value get_ifacespec_view() { return Json::Value(); }
  // The history flags of the sensor's record as it is now (they may be changed while the
  // sensor runs); null for classes without them.
  virtual Json::Value history_flags() const { return Json::Value(); }
  // The record's "enabled" and "security_type" settings; the defaults are those of a
  // fresh sensor record.
  virtual Json::Value enabled_setting() const { return true; }
  virtual Json::Value security_type_setting() const { return "service"; }
  // Adopts a changed view; the result goes back to the caller of apply_view_dict.
  virtual Json::Value process_new_view(const Json::Value& nview);

 private:
  mutable std::mutex view_mu_;
  Json::Value view_;
};

}  // namespace host
