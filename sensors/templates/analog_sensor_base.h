// AnalogSensorBase: base class for analog sensors. Implements range conversions to
// norm/almin.
//
// A sensor whose reading is a number in one of several value ranges, each naming a state
// (see analog_states.h). Readings pushed in with put_value() get their state and go to the
// sensor manager as the pair (reading, state). The global hysteresis (configuration path
// ['system', 'hysteresis']) is read once for the class by the first sensor that finds it
// unset; every sensor then follows its changes through EventConfigChangeDone.
//
// The subscription is made when the sensor is built and when it starts, and withdrawn when
// it stops or is deleted, so the event queue never calls into a sensor that is gone.
//
// BaseSensor is a virtual base: a class that also derives from another sensor template
// (the 1-Wire thermometer) builds BaseSensor once, itself. Such a class overrides
// on_init(), start(), stop() and delete_() and calls this class's versions too.
//
// Threads: put_value() from the device layer's threads; on_config_change_done() on the
// event queue's consumer thread; process_new_view() on the view layer's thread. State
// lives in AnalogStates, which guards itself.
#pragma once

#include <json/value.h>

#include <functional>
#include <mutex>
#include <optional>

#include "sensors/templates/analog_states.h"
#include "sensors/base_sensor.h"
#include "sentrel/message.h"

namespace sensors {

class AnalogSensorBase : public virtual BaseSensor {
 public:
  static constexpr const char* kClassName = "AnalogSensorBase";
  static constexpr size_t VALUE_CACHE_SIZE = AnalogStates::VALUE_CACHE_SIZE;
  static const sentrel::ConfigPath GLOBAL_HYSTERESIS_PATH;

  // `get_value` returns the raw reading (called by get_value()).
  AnalogSensorBase(sentrel::ConfigAccess& confstore, sentrel::SensorHub& hub,
                   std::function<Json::Value()> get_value,
                   std::string view_name = "Analog sensor");
  ~AnalogSensorBase() override;

  std::string class_name() const override { return kClassName; }

  // The class-wide global hysteresis (null until a sensor read a value), and a reset for
  // tests.
  static Json::Value class_global_hysteresis();
  static void reset_class_global_hysteresis();

  void put_value(const Json::Value& value = Json::Value(), bool default_ = false,
                 std::optional<int> priority = std::nullopt) override;
  // Fetches a reading through the reading function and caches it for the hysteresis.
  Json::Value get_value() override;
  virtual Json::Value process_state(const Json::Value& value, bool full_form = false);
  // Adopts an edited range table when it has exactly one range from -inf to +inf and no
  // other infinite bound; throws when `nview` has no walkable "states".
  Json::Value process_new_view(const Json::Value& nview) override;
  Json::Value on_config_change_done(sentrel::Message& event);

  void start() override;
  void stop() override;
  void delete_() override;

  Json::Value global_hysteresis() const { return states_.global_hysteresis(); }
  std::shared_ptr<const Json::Value> states() const { return states_.states(); }
  AnalogStates& analog_states() { return states_; }

 protected:
  void on_init() override;
  void subscribe_config_changes();
  void unsubscribe_config_changes();

 private:
  sentrel::Handler config_handler();

  std::function<Json::Value()> get_value_method_;
  AnalogStates states_;
};

}  // namespace sensors
