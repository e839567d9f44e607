/*
 * Keeps a sensor's display settings and merges them with its live properties into the view
 * dictionary. view_mu_ is held only while view_ is copied or changed, never across a call to a
 * virtual method, so overrides may call view() and set_view() themselves.
 */
#include "sentrel/sensor_view.h"

#include <utility>

#include "base/logging.h"
#include "base/pyvalue.h"

namespace host {

SensorView::SensorView(std::string name) : view_(Json::objectValue) {
  view_["name"] = std::move(name);
}

Json::Value SensorView::view() const {
  std::lock_guard<std::mutex> lock(view_mu_);
  return view_;
}

void SensorView::set_view(Json::Value view) {
  std::lock_guard<std::mutex> lock(view_mu_);
  view_ = std::move(view);
}

Json::Value SensorView::get_view_dict() {
  // Works on a copy; the entries set below replace entries of the same name stored in the view.
  Json::Value out = view();
  out["id"] = id();
  out["alias"] = alias();
  out["sensor_class"] = class_name();
  out["group"] = group();
  out["enabled"] = enabled_setting();
  out["security_type"] = security_type_setting();
  Json::Value iface = get_ifacespec_view();
  if (!iface.isNull()) out["iface_spec"] = std::move(iface);
  Json::Value history = history_flags();
  if (!history.isNull()) out["history"] = std::move(history);
  return out;
}

Json::Value SensorView::apply_view_dict(const Json::Value& nview) { return process_new_view(nview); }

// Returns false and changes nothing without a text "name"; other entries of `nview` are ignored
// here.
Json::Value SensorView::process_new_view(const Json::Value& nview) {
  if (!nview.isObject() || !nview["name"].isString()) {
    host::log::get_logger("sensorcore")
        .warning("the view of sensor '" + id() + "' is not adopted: it has no text \"name\"");
    return false;
  }
  std::lock_guard<std::mutex> lock(view_mu_);
  view_["name"] = nview["name"];
  return true;
}

Json::Value SensorView::get_value_descr(const Json::Value& value) {
  Json::Value d(Json::objectValue);
  d["caption"] = py_str(value);
  return d;
}

// Gives [["view"]] for a record without "view", otherwise null, also when `config` is no object;
// `config` itself stays unchanged.
Json::Value SensorView::regenerate_config(Json::Value& config) {
  if (config.isObject() && !config.isMember("view")) {
    Json::Value paths(Json::arrayValue);
    Json::Value p(Json::arrayValue);
    p.append("view");
    paths.append(p);
    return paths;
  }
  return Json::Value();
}

}  // namespace host
