/*
 * Registers a sensor class whose sensors load their settings once, in the constructor, and from
 * then on report that same value and state. The factory makes the sensor, start() puts a polled
 * one on the hub's list, process() hands the stored pair to the hub under the sensor's id, and
 * stop() takes it off again. Only the history flags are read from the configuration again later.
 * The configuration and the hub are held by reference, so both must outlive the sensor.
 */
#include "host/standin_sensors.h"

#include <mutex>

#include "sentrel/sensor_view.h"
#include "sentrel/sensorhub.h"

namespace host {
namespace {

class SensorFixedValue : public SensorView {
 public:
  SensorFixedValue(sentrel::ConfigAccess& conf, sentrel::SensorHub& hub, std::string id)
      : SensorView("fixed value"), conf_(conf), hub_(hub), id_(std::move(id)) {
    Json::Value rec = conf.read_config({"sensors", id_});
    // A missing or malformed record becomes an empty object, so the look-ups below yield their
    // defaults instead of failing on a non-object.
    if (!rec.isObject()) rec = Json::Value(Json::objectValue);
    alias_ = rec.get("alias", "NON").asString();
    group_ = rec.get("group", "");
    enabled_ = rec.get("enabled", true);
    security_type_ = rec.get("security_type", "service");
    value_ = rec.get("value", Json::Value());
    state_ = rec.get("state", Json::Value());
    const Json::Value& rate = rec["param_rate"];
    capture_ = rate.isObject() ? rate.get("capture_type", "poll").asString() : "poll";
    // Only a JSON number counts: 5 gives 5.0, while the string "5" or no key gives 1.0.
    period_ = rate.isObject() && rate["capture_period"].isNumeric()
                  ? rate["capture_period"].asDouble() : 1.0;
    if (rec["view"].isObject()) set_view(rec["view"]);
    history_ = rec.get("history", Json::Value());
  }

  std::string class_name() const override { return "SensorFixedValue"; }
  std::string id() const override { return id_; }
  std::string alias() const override { return alias_; }
  Json::Value group() const override { return group_; }
  Json::Value enabled_setting() const override { return enabled_; }
  Json::Value security_type_setting() const override { return security_type_; }
  std::string get_scheduler_name() const override { return "DEFAULT"; }
  void start() override {
    // shared_from_this() needs an owning shared_ptr, so registration cannot move into the
    // constructor.
    if (capture_ == "poll") hub_.register_polling_sensor(shared_from_this());
  }
  void stop() override { hub_.unregister_polling_sensor(shared_from_this()); }
  void delete_() override {}
  void process() override {
    hub_.put_value_pair(id_, sentrel::ValuePair(value_, state_));
  }
  double get_param_rate() const override { return period_; }
  // The record's flags as they are now (they may change while the sensor runs), else
  // those read at load.
  Json::Value history_flags() const override {
    const Json::Value record = conf_.read_config({"sensors", id_}, true);
    // A record that has since vanished or lost its key falls back to the flags read at load.
    if (record.isObject() && record.isMember("history")) return record["history"];
    return history_;
  }

 private:
  sentrel::ConfigAccess& conf_;
  sentrel::SensorHub& hub_;
  const std::string id_;
  std::string alias_;
  Json::Value group_, enabled_, security_type_, value_, state_, history_;
  std::string capture_;
  double period_ = 1.0;
};

}  // namespace

void register_standin_sensor_classes(SensorRegistry& registry) {
  if (registry.find("SensorFixedValue")) return;
  registry.register_class(
      "SensorFixedValue", "reports the value and state of its record",
      [](sentrel::ConfigAccess& conf, sentrel::SensorHub& hub,
         const std::optional<std::string>& id) -> sentrel::SensorPtr {
        // Refused before construction, since the id is dereferenced next.
        if (!id) throw std::invalid_argument("SensorFixedValue needs the id of its record");
        return std::make_shared<SensorFixedValue>(conf, hub, *id);
      });
}

}  // namespace host
