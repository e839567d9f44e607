// SensorHub: the sensor manager of the monitor process.
//
// The one object that owns every loaded sensor. It keeps the registry (sensor id ->
// SensorHolder with the sensor and its cached value pair), turns every change of a pair
// into EventValueChange / EventStateChange on the event queue, builds event and action
// messages by class name, loads sensors by plug-in class name, finds them by id, alias,
// class and group, hands out their views and value descriptions, binds polled sensors to
// the schedulers "DEFAULT", "1W" and "CONMAN", deletes sensors and devices, and serves
// these operations by JSON-RPC on 127.0.0.1:4665 (port through syspaths, "SENSORHUB").
//
// Built once by the monitor: SensorHub(confstore, queue_event, queue_action); the JSON-RPC
// server starts as the last step of construction and stops first in the destructor.
// The configuration manager and both queues must outlive the hub.
//
// Threads and locks: every operation may be called from any thread. The registry is a
// snapshot (an immutable ordered map, replaced whole on load and delete) that readers take
// without blocking, and holders are shared, so a look-up, a view or a delete never races
// another. SensorHolder::sensors_lock is the one registry lock: cached pairs change only
// in put_value_pair while it is held; the batch queries, find_sensor_by_class/group,
// get_available_classes and delete_sensor hold it too. It is not recursive: code that
// holds it reads a pair with get_value_pair(id, false). Lock order: sensors_lock, then a
// queue's lock (events are queued under it).
//
// Failures: each operation says whether it absorbs its failures (logs through the
// "sensorhub" logger and answers a neutral value) or throws. Patterns that callers send
// run under PCRE2 match limits (host::kCallerLimits).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sentrel/config_access.h"
#include "sentrel/device_helpers.h"
#include "sentrel/events.h"
#include "base/jsonrpc_server.h"
#include "base/logging.h"
#include "sentrel/message.h"
#include "sentrel/msgqueue.h"
#include "sentrel/sensor.h"
#include "sentrel/sensor_classes.h"
#include "sentrel/sensor_scheduler.h"

namespace sentrel {

// A look-up by alias found no sensor: "sensor {alias} not found".
class SensorNotFound : public std::runtime_error {
 public:
  explicit SensorNotFound(const std::string& alias)
      : std::runtime_error("sensor " + alias + " not found") {}
};

// (value, state); both null until the sensor's first pair is stored.
using ValuePair = std::pair<Json::Value, Json::Value>;

// One registry record: the sensor and its cached pair. `value` and `state` are guarded by
// sensors_lock and change only in SensorHub::put_value_pair.
class SensorHolder {
 public:
  explicit SensorHolder(SensorPtr _sensor) : sensor(std::move(_sensor)) {}
  virtual ~SensorHolder() = default;

  // Called by put_value_pair, under sensors_lock, after it replaced the value or state.
  virtual void onChange() {}

  const SensorPtr sensor;
  Json::Value value;
  Json::Value state;

  // The one registry lock of every SensorHub in the process; not recursive.
  static std::mutex sensors_lock;
};

using HolderPtr = std::shared_ptr<SensorHolder>;

class SensorHub : public Named,
                  public host::HelperDeviceA,
                  public host::HelperDeviceB,
                  public host::HelperNetCamera,
                  public host::HelperSnmpSource,
                  public host::HelperEnergyMeter,
                  public host::HelperDeviceC,
                  public host::HelperDeviceD,
                  public host::HelperDeviceE,
                  public host::HelperDeviceF,
                  public host::HelperDeviceG {
 public:
  static constexpr const char* JSONRPC_SERVER_HOST = "127.0.0.1";
  static constexpr int JSONRPC_SERVER_PORT = 4665;
  static const ConfigPath STATE_CHANGE_TRIGGER_PATH;
  static const std::vector<std::string> SENSOR_SCHEDULERS;  // "DEFAULT", "1W", "CONMAN"

  // What tests and benchmarks replace; the monitor uses the defaults.
  struct Options {
    int port = -1;  // -1: syspaths::port("SENSORHUB", 4665); 0: any free port
    host::SensorRegistry* sensor_modules = nullptr;  // null: host::sensor_classes()
    EventRegistry* event_modules = nullptr;          // null: event_classes()
  };

  // Throws when the JSON-RPC port cannot be bound.
  SensorHub(ConfigAccess& _confstore, MessageQueue& _queue_event, MessageQueue& _queue_action);
  SensorHub(ConfigAccess& _confstore, MessageQueue& _queue_event, MessageQueue& _queue_action,
            const Options& options);
  ~SensorHub() override;
  SensorHub(const SensorHub&) = delete;
  SensorHub& operator=(const SensorHub&) = delete;

  std::string class_name() const override { return "SensorHub"; }
  int jsonrpc_port() const;  // the bound port
  // The JSON-RPC server; its request handling may be called directly (the fuzz target
  // does, without HTTP).
  const host::JsonRpcServer* rpc_server() const { return rpc_.get(); }
  // Stops the JSON-RPC server (requests in flight finish first) and the schedulers, as
  // the destructor does; for the host's shutdown, which must end them while the queues'
  // consumers still run. Idempotent.
  void stop_serving();

  ConfigAccess& confstore;
  MessageQueue& queue_event;
  MessageQueue& queue_action;
  host::log::Logger& logger;

  // --- device binding and polling ---
  void set_device_man(host::DeviceManager* _deviceman);
  host::DeviceManager* deviceman() const;
  // Throw std::out_of_range for a scheduler name that does not exist.
  void register_polling_sensor(const SensorPtr& sensor);
  void unregister_polling_sensor(const SensorPtr& sensor);
  host::SensorScheduler& scheduler(const std::string& name);
  void start_scheduler();                    // logs "start scheduler error"
  void update_snmp_sensor(const std::string& id);  // logs "Exception while update_snmp_sensor"
  void confirm_sensors();                    // confirm_path(["sensors"]); throws through
  Json::Value is_battery_present();          // false on any failure
  // Seven state bits (eight with teploAPI); throws SensorNotFound for a missing alias.
  int get_Sig(host::TeploApi* teploAPI = nullptr);

  // --- registry and value pairs ---
  std::vector<std::string> list_sensor_ids() const;
  // Throws std::out_of_range for an id that is not loaded.
  SensorPtr get_sensor_by_id(const std::string& id) const;
  // The first sensor in registry order with exactly this alias; throws SensorNotFound.
  SensorPtr get_sensor_by_alias(const std::string& alias) const;
  std::string get_sensor_id_by_alias(const std::string& alias) const;

  // `pair` must be a two-element list, else std::invalid_argument (nothing changed).
  // Unknown ids change nothing. Events are queued at `priority` (null: PRIOR_LOWEST).
  void put_value_pair(const std::string& id, const Json::Value& pair, bool default_ = false,
                      std::optional<int> priority = std::nullopt);
  void put_value_pair(const std::string& id, const ValuePair& pair, bool default_ = false,
                      std::optional<int> priority = std::nullopt);
  // The same, taking a changed value or state over instead of copying it.
  void put_value_pair(const std::string& id, ValuePair&& pair, bool default_ = false,
                      std::optional<int> priority = std::nullopt);
  // (null, null) for an unknown id. With fLock false the caller holds sensors_lock.
  ValuePair get_value_pair(const std::string& id, bool fLock = true) const;
  // Batch queries, under sensors_lock for the whole batch; JSON objects keyed by id.
  Json::Value get_value_pairs(const Json::Value& ids) const;           // {} on failure
  Json::Value get_value_descrs(const Json::Value& values) const;       // {} on failure
  Json::Value get_value_pair_and_descr(const Json::Value& ids) const;  // {} on failure, logged
  Json::Value get_value_description(const std::string& id, const Json::Value& value) const;
  Json::Value get_sensor_value_by_alias(const std::string& alias) const;
  std::string get_sensor_state_by_alias(const std::string& alias) const;
  std::string get_controller_state() const;

  // --- look-ups ---
  std::vector<std::string> find_sensor_by_class(const std::string& class_name) const;
  std::vector<std::string> find_sensor_by_group(const std::string& group_name) const;
  // {class name: [description or null, [ids]]}; null when the scan failed.
  Json::Value get_available_classes() const;
  std::set<int> find_free_alias(const std::string& pattern) const;

  // --- views ---
  Json::Value get_view_dict(const std::string& id) const;
  Json::Value get_view_dicts(const Json::Value& ids) const;
  Json::Value get_view_dict_by_alias(const std::string& alias) const;
  // Throws std::invalid_argument when `aliases` is not a list.
  Json::Value get_view_dicts_by_aliases(const Json::Value& aliases) const;
  Json::Value get_all_sensors_views() const;
  Json::Value apply_view_dict(const std::string& id, const Json::Value& nview);
  Json::Value apply_view_dict_by_alias(const std::string& alias, const Json::Value& nview);

  // --- events and actions ---
  // Message arguments: the first is the sender (null: the hub itself), the rest go to the
  // class's constructor. An empty `args` is the "no argument" case.
  struct MessageArgs {
    std::vector<Sender> sender;  // empty or one element
    Json::Value rest = Json::Value(Json::arrayValue);
    MessageArgs() = default;
    MessageArgs(Sender first, Json::Value others = Json::Value(Json::arrayValue))
        : sender{std::move(first)}, rest(std::move(others)) {}
    bool empty() const { return sender.empty(); }
  };
  // The JSON-RPC error of create_event, create_event_hiprior, create_event_custprior and
  // create_action called over JSON-RPC while their queue is over its bound
  // (MessageQueue::kHeldBound); the calls from inside the process are never refused.
  static constexpr int kQueueFullError = -32001;
  // Logs its failures; a failure of the class look-up itself (an invalid pattern) throws.
  void put_message(MessageQueue& _queue, const std::string& _class, int _priority,
                   const MessageArgs& _args);
  void create_event(const std::string& _class, const MessageArgs& _args);
  void create_event_hiprior(const std::string& _class, const MessageArgs& _args);
  void create_event_custprior(std::optional<int> _prior, const std::string& _class,
                              const MessageArgs& _args);
  void create_action(const std::string& _class, const MessageArgs& _args);
  void put_event(MessagePtr event, std::optional<int> priority = std::nullopt);
  void put_action(MessagePtr action, std::optional<int> priority = std::nullopt);
  void subscribe(const std::string& _class, const std::string& _event, const Handler& _handler);
  void action_taker(const std::string& _class, const std::string& _event,
                    const Handler& _handler);

  // --- loading, starting, deleting ---
  bool load_sensor(const std::string& id, const Json::Value& descr);
  bool load_new_sensor(const std::string& id, const std::string& class_name);
  void start_sensor(const std::string& id);  // logs "Unable to start sensor '...'"
  // Throws for an unknown id or a failing stop(); false when the record step failed.
  bool delete_sensor(const std::string& id);
  // Never throws. The device's sensors leave the registry first, then their records go in
  // one confirmed removal; true once that removal was asked for (none when no sensor of
  // the device had a record).
  bool delete_sensor_device(const std::string& sensor_id);
  void set_send_inform_flag(const Json::Value& aliases, bool flag);

 private:
  struct Registry {
    std::vector<std::pair<std::string, HolderPtr>> order;
    std::unordered_map<std::string, HolderPtr> by_id;
  };
  using RegistryPtr = std::shared_ptr<const Registry>;

  // put_value_pair's work: `Pair` is ValuePair (its values are moved in) or const ValuePair.
  template <class Pair>
  void put_pair(const std::string& id, Pair& pair, bool default_, std::optional<int> priority);
  RegistryPtr snapshot() const;
  HolderPtr holder(const std::string& id) const;  // null when not loaded
  // Inserts or replaces; returns the holder it replaced, if any.
  HolderPtr insert_holder(const std::string& id, HolderPtr h);
  // Removes; false when the id was not loaded.
  bool remove_holder(const std::string& id);
  Sender self_sender();
  void register_rpc_methods();
  // Logs, at info, that an event of `pattern` is to be made for `first` (its first argument).
  void log_event_try(const std::string& pattern, const Sender& first);
  // The one event class that `pattern` (anchored at the end) names, or null when there is
  // none or more than one (logged).
  EventRegistry::ClassPtr find_event_class(const std::string& pattern);
  // The generation of the event registry at which put_value_pair last found a change event's
  // class; it looks again only after a registration. Guarded by sensors_lock.
  struct FoundClass {
    bool found = false;
    std::uint64_t generation = 0;
  };
  FoundClass value_change_class_, state_change_class_;
  // A change event of put_value_pair, under sensors_lock. The class is looked up by name
  // like every event's (and logged alike), so a registry without it logs and queues
  // nothing; the message is then made with its typed constructor from the values moved in,
  // which builds what the registered factory builds from the same three arguments (event
  // classes are registered only by register_event_classes) without a JSON list to fill
  // and read back.
  template <class Event>
  void put_change_event(FoundClass& known, const std::string& pattern, std::optional<int> priority,
                        const Sender& sensor,
                        Json::Value first, Json::Value second, Json::Value third);

  host::SensorRegistry& sensor_modules_;
  EventRegistry& event_modules_;
  std::map<std::string, std::unique_ptr<host::SensorScheduler>> sensor_schedulers_;
  std::atomic<host::DeviceManager*> deviceman_{nullptr};

  mutable std::mutex registry_mu_;  // guards the pointer only; never held while calling out
  std::mutex registry_write_mu_;    // serialises copy-on-write replacements
  RegistryPtr registry_;
  std::mutex inform_mu_;            // serialises read-change-write of the trigger

  std::unique_ptr<host::JsonRpcServer> rpc_;  // last: started after everything else
};

}  // namespace sentrel
