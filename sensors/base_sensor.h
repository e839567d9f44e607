// BaseSensor: the base of every sensor class: its settings, its id, its record in the
// configuration tree, and how it captures readings.
//
// Settings are named attributes (JSON values) with class-wide defaults that a sensor's own
// values shadow; derived classes declare theirs in their constructors (declare_attr). The
// record ['sensors', id] is the persisted image of these attributes: serialize() writes
// every key of the stored record that names an attribute from that attribute, and keeps
// the keys it does not know as they are; deserialize() restores every attribute that a
// record key names. Records go into the pending configuration; serialize() confirms them
// when told to.
//
// Building a sensor takes two steps, so that the record is read with the derived class's
// attributes in place: construct it through BaseSensor::make<T>(...), which runs the
// constructor and then init() (read the record for an id, or write a fresh record under a
// fresh id). A failing init() is logged ("Unable to deserialize sensor ...") and leaves
// the class defaults; only failures of the constructors, and a view without "name" (found
// when init() logs the sensor's creation), reach the caller.
//
// Capture, by param_rate's capture_type: "none" does nothing; "poll" registers the sensor
// with the sensor manager's scheduler named by SCHEDULER; anything else runs a capture
// thread that calls process() until stop(). stop() ends that thread and joins it (a
// process() that waits should use wait_for_stop(), which stop() interrupts); a process()
// that fails is logged and retried after a short pause, never in a tight loop.
//
// Threads: attributes are guarded by the object's own lock; start/stop/restart come from
// the thread that starts and deletes sensors, never from the capture thread itself.
// delete_() and get_value_descr() may run under the sensor manager's registry lock.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/config_access.h"
#include "base/logging.h"
#include "sentrel/sensor_view.h"
#include "base/small_thread.h"

namespace sentrel {
class SensorHub;
}

namespace sensors {

class BaseSensor : public host::SensorView {
 public:
  static constexpr const char* kClassName = "BaseSensor";
  static constexpr const char* kNoId = "no-id-generated";
  // Pause after a failed process() of the capture thread.
  static constexpr std::chrono::milliseconds kFailedPassPause{1000};

  // Builds a sensor of class T (derived from BaseSensor) and runs init(id).
  template <class T, class... Args>
  static std::shared_ptr<T> make(sentrel::ConfigAccess& confstore, sentrel::SensorHub& hub,
                                 const std::optional<std::string>& id, Args&&... args) {
    auto s = std::make_shared<T>(confstore, hub, std::forward<Args>(args)...);
    s->init(id);
    return s;
  }

  // The record template (the class template; each object works on its own copy).
  static const Json::Value& template_config();
  // The class-wide defaults of BaseSensor's settings.
  static const Json::Value& default_param_rate();
  static const Json::Value& default_history();

  BaseSensor(sentrel::ConfigAccess& confstore, sentrel::SensorHub& hub,
             std::string view_name = "Base sensor");
  ~BaseSensor() override;

  // Steps of construction that read or write the record; see the header comment.
  void init(const std::optional<std::string>& id);

  // --- sentrel::Sensor ---
  std::string class_name() const override { return kClassName; }
  std::string id() const override;
  std::string alias() const override;
  Json::Value group() const override;
  // The view dictionary's "enabled" and "security_type": the settings of that name.
  Json::Value enabled_setting() const override { return get_attr("enabled"); }
  Json::Value security_type_setting() const override { return get_attr("security_type"); }
  std::string get_scheduler_name() const override { return scheduler_name(); }
  void start() override;
  void stop() override;
  void delete_() override;
  void process() override;
  double get_param_rate() const override;
  // The "history" setting, for the view dictionary.
  Json::Value history_flags() const override;

  // Default reading entry points; classes override them.
  virtual Json::Value get_value();
  virtual void put_value(const Json::Value& value = Json::Value(), bool default_ = false,
                         std::optional<int> priority = std::nullopt);

  // --- settings as attributes ---
  bool has_attr(const std::string& name) const;
  // Throws std::out_of_range for a name the object does not have.
  Json::Value get_attr(const std::string& name) const;
  // Gives the object its own value (any name; a new name becomes an attribute).
  void set_attr(const std::string& name, const Json::Value& value);
  // All attribute names, ascending.
  std::vector<std::string> attr_names() const;

  // --- the record ---
  void serialize(const Json::Value& new_config = Json::Value(), bool confirm = true);
  void deserialize(const std::string& id, bool confirm = true);
  // Key paths (lists of keys) of template keys that `config` lacks, after the view base's.
  Json::Value regenerate_config(Json::Value& config) override;

  // The object's copy of the record template (with ifaceSpec for classes that have one).
  Json::Value object_template() const;
  bool thread_used() const { return thread_used_.load(); }
  bool consider_val_default() const { return consider_val_default_.load(); }
  host::log::Logger& logger() const { return *logger_.load(); }

 protected:
  // Declares a setting with its class-wide default (derived constructors).
  void declare_attr(const std::string& name, const Json::Value& default_value);
  // The class-specific record keys with their template values; null for none.
  virtual Json::Value template_iface() const { return Json::Value(); }
  virtual std::string scheduler_name() const { return "DEFAULT"; }
  // The value the constructor gives consider_val_default.
  virtual bool first_val_default() const { return false; }
  // Runs at the end of init(), after the record was read or written (not caught there).
  virtual void on_init() {}
  void set_logger(host::log::Logger& l) { logger_.store(&l); }
  void set_consider_val_default(bool v) { consider_val_default_.store(v); }
  // Stack size of the capture thread.
  virtual std::size_t capture_stack_bytes() const { return host::SmallThread::kStackBytes; }
  // Waits up to `d` unless stop() is asked for; false when stopping.
  bool wait_for_stop(std::chrono::milliseconds d);
  // The view's display name, for log lines.
  std::string view_name() const;

  sentrel::ConfigAccess& confstore;
  sentrel::SensorHub& sensorhub;

 private:
  void capture_thread();
  std::string id_locked() const;

  std::atomic<host::log::Logger*> logger_;
  mutable std::mutex attrs_mu_;
  std::map<std::string, Json::Value> defaults_;
  std::map<std::string, Json::Value> own_;
  std::string id_ = kNoId;
  Json::Value template_;
  std::atomic<bool> consider_val_default_{false};

  // Capture thread.
  std::atomic<bool> thread_used_{false};
  std::mutex thread_lock_;  // held for each process() call
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::atomic<bool> stop_requested_{false};  // written under stop_mu_ (for the waits)
  host::SmallThread thread_;
};

// A sensor's record key path: {"sensors", id}.
sentrel::ConfigPath record_path(const std::string& id);

}  // namespace sensors
