/*
 * Keeps the sensors with their latest value and state, turns changes into events and runs the
 * JSON-RPC server. Look-ups read an immutable registry snapshot, and insert_holder() and
 * remove_holder() publish a changed copy of it. The holders are shared between snapshots, so their
 * values and states need SensorHolder::sensors_lock. put_value_pair() stores a pair and queues its
 * change events under that lock, while the create_ methods find a message class by name and queue
 * what its factory builds. Where both are needed, sensors_lock is taken before the registry
 * mutexes.
 */
#include "sentrel/sensorhub.h"

#include <algorithm>

#include "sentrel/class_names.h"
#include "base/pyvalue.h"
#include "common/syspaths.h"

namespace sentrel {

// One mutex for the whole process, shared by all holders. It is not recursive, so code running
// under it may use holder() and snapshot() but nothing that locks it again.
std::mutex SensorHolder::sensors_lock;

const ConfigPath SensorHub::STATE_CHANGE_TRIGGER_PATH = {
    "notifications", "notifications", "3db09436-17a8-4b0e-b70c-93ceaf094cff", "trigger"};
const std::vector<std::string> SensorHub::SENSOR_SCHEDULERS = {"DEFAULT", "1W", "CONMAN"};

namespace {

const char* const kEndAnchor = "\\Z";

// The size check comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Info text is built only when the logger's own level admits info (or is unset).
bool info_text_wanted(const host::log::Logger& l) {
  return l.level() <= host::log::INFO && l.is_enabled_for(host::log::INFO);
}

// The text form of a message's first argument in log lines.
std::string sender_text(const Sender& s) {
  // No sender gives "None", a text gives itself, and an object gives its source name, as in
  // "<SensorW1temperature object>".
  if (s.is_none()) return "None";
  if (s.is_text()) return s.text();
  return "<" + s.source_name() + " object>";
}

Json::Value pair_json(const ValuePair& p) {
  Json::Value out(Json::arrayValue);
  out.append(p.first);
  out.append(p.second);
  return out;
}

}  // namespace

SensorHub::SensorHub(ConfigAccess& _confstore, MessageQueue& _queue_event,
                     MessageQueue& _queue_action)
    : SensorHub(_confstore, _queue_event, _queue_action, Options()) {}

SensorHub::SensorHub(ConfigAccess& _confstore, MessageQueue& _queue_event,
                     MessageQueue& _queue_action, const Options& options)
    : confstore(_confstore),
      queue_event(_queue_event),
      queue_action(_queue_action),
      logger(host::log::get_logger("sensorhub")),
      sensor_modules_(options.sensor_modules ? *options.sensor_modules : host::sensor_classes()),
      event_modules_(options.event_modules ? *options.event_modules : event_classes()),
      registry_(std::make_shared<const Registry>()) {
  // The schedulers are only created here, one under each name; their threads run after a separate
  // start().
  for (const std::string& name : SENSOR_SCHEDULERS)
    sensor_schedulers_.emplace(name, std::make_unique<host::SensorScheduler>(name));
  // The helpers are initialised in this order, not in the order of the bases.
  HelperDeviceB::init_helper(this, &confstore);
  HelperNetCamera::init_helper(this, &confstore);
  HelperSnmpSource::init_helper(this, &confstore);
  HelperEnergyMeter::init_helper(this, &confstore);
  HelperDeviceC::init_helper(this, &confstore);
  HelperDeviceD::init_helper(this, &confstore);
  HelperDeviceE::init_helper(this, &confstore);
  HelperDeviceF::init_helper(this, &confstore);
  HelperDeviceA::init_helper(this, &confstore);
  HelperDeviceG::init_helper(this, &confstore);

  // A port of zero or more in the options wins; a negative one leaves the choice to
  // syspaths::port().
  int port = options.port >= 0 ? options.port
                               : syspaths::port("SENSORHUB", JSONRPC_SERVER_PORT);
  host::log::Logger* log = &logger;
  rpc_ = std::make_unique<host::JsonRpcServer>(
      port, [log](const std::string& line) { log->error(line); });
  // The methods are registered before the server starts, and both come after the schedulers and
  // helpers are set up, so the first request meets a complete hub.
  register_rpc_methods();
  rpc_->start();
}

SensorHub::~SensorHub() { stop_serving(); }

void SensorHub::stop_serving() {
  // No request may run into a half-destroyed hub; then no scheduler may poll.
  if (rpc_) rpc_->stop();
  for (auto& s : sensor_schedulers_) s.second->stop();
}

int SensorHub::jsonrpc_port() const { return rpc_->port(); }

// ---------------------------------------------------------------------------------------
// Registry snapshots

SensorHub::RegistryPtr SensorHub::snapshot() const {
  // The mutex covers only the copy of the pointer. The caller can then walk the registry without a
  // lock, since a published one is never modified, and its holders stay alive as long as the
  // snapshot does.
  std::lock_guard<std::mutex> lock(registry_mu_);
  return registry_;
}

HolderPtr SensorHub::holder(const std::string& id) const {
  RegistryPtr r = snapshot();
  auto it = r->by_id.find(id);
  return it == r->by_id.end() ? nullptr : it->second;
}

// Returns the holder that was replaced, or null for a new id. registry_write_mu_ is held from
// reading the old registry to publishing the new one; otherwise two writers could copy the same
// registry and the later one would drop the other's entry.
HolderPtr SensorHub::insert_holder(const std::string& id, HolderPtr h) {
  std::lock_guard<std::mutex> write(registry_write_mu_);
  RegistryPtr old = snapshot();
  auto next = std::make_shared<Registry>(*old);
  HolderPtr replaced;
  auto it = next->by_id.find(id);
  if (it != next->by_id.end()) {
    replaced = it->second;
    it->second = h;
    for (auto& entry : next->order)
      if (entry.first == id) entry.second = h;  // keeps its place
  } else {
    next->by_id.emplace(id, h);
    next->order.emplace_back(id, h);
  }
  // Taken only now, because snapshot() above locks the same mutex. `old` outlives this lock, so a
  // registry that nobody else uses is destroyed after registry_mu_ is free again.
  std::lock_guard<std::mutex> lock(registry_mu_);
  registry_ = std::move(next);
  return replaced;
}

// Returns false for an unknown id and then publishes nothing. Snapshots taken earlier still
// contain the removed holder, so a reader may go on using it for a while.
bool SensorHub::remove_holder(const std::string& id) {
  std::lock_guard<std::mutex> write(registry_write_mu_);
  RegistryPtr old = snapshot();
  if (!old->by_id.count(id)) return false;
  auto next = std::make_shared<Registry>(*old);
  next->by_id.erase(id);
  next->order.erase(std::remove_if(next->order.begin(), next->order.end(),
                                   [&](const auto& e) { return e.first == id; }),
                    next->order.end());
  std::lock_guard<std::mutex> lock(registry_mu_);
  registry_ = std::move(next);
  return true;
}

Sender SensorHub::self_sender() {
  // A non-owning pointer: the hub outlives the queues' consumers in the monitor.
  return Sender(std::shared_ptr<Named>(std::shared_ptr<Named>(), static_cast<Named*>(this)));
}

std::vector<std::string> SensorHub::list_sensor_ids() const {
  RegistryPtr r = snapshot();
  std::vector<std::string> ids;
  ids.reserve(r->order.size());
  for (const auto& e : r->order) ids.push_back(e.first);
  return ids;
}

// Throws std::out_of_range for an unknown id, unlike holder(), which returns null.
SensorPtr SensorHub::get_sensor_by_id(const std::string& id) const {
  HolderPtr h = holder(id);
  if (!h) throw std::out_of_range("'" + id + "'");
  return h->sensor;
}

// Asks each sensor in registry order, so the first one wins if two share an alias. The cost grows
// with the number of sensors, and an alias nobody has ends in SensorNotFound.
SensorPtr SensorHub::get_sensor_by_alias(const std::string& alias) const {
  RegistryPtr r = snapshot();
  for (const auto& e : r->order)
    if (e.second->sensor->alias() == alias) return e.second->sensor;
  throw SensorNotFound(alias);
}

std::string SensorHub::get_sensor_id_by_alias(const std::string& alias) const {
  return get_sensor_by_alias(alias)->id();
}

// ---------------------------------------------------------------------------------------
// Value pairs and change events

void SensorHub::put_value_pair(const std::string& id, const Json::Value& pair, bool default_,
                               std::optional<int> priority) {
  if (!pair.isArray() || pair.size() != 2)
    throw std::invalid_argument("a value pair has exactly two elements");
  // The temporary pair selects the overload that moves, so the two elements are copied out of the
  // JSON array only once.
  put_value_pair(id, ValuePair(pair[0], pair[1]), default_, priority);
}

// The const pair makes take() copy, so the caller's pair stays as it was.
void SensorHub::put_value_pair(const std::string& id, const ValuePair& pair, bool default_,
                               std::optional<int> priority) {
  put_pair(id, pair, default_, priority);
}

// `pair` has a name and is therefore passed on as a non-const lvalue, which makes take() move its
// elements out.
void SensorHub::put_value_pair(const std::string& id, ValuePair&& pair, bool default_,
                               std::optional<int> priority) {
  put_pair(id, pair, default_, priority);
}

namespace {
// The new value for the holder: moved out of a pair the caller handed over, else copied.
Json::Value take(Json::Value& v) { return std::move(v); }
Json::Value take(const Json::Value& v) { return v; }
}  // namespace

// Stores what differs from the holder's pair and queues an event for each changed half, the value
// first. Both halves are stored before any event is built, so each event carries the new pair:
// with 20/"ok" stored, putting 21/"alarm" queues EventValueChange(20, 21, "alarm") and then
// EventStateChange("ok", "alarm", 21). With default_ set, both halves are stored even when equal
// and no event is sent. sensors_lock is held to the end, which keeps events of successive puts in
// order.
template <class Pair>
void SensorHub::put_pair(const std::string& id, Pair& pair, bool default_, std::optional<int> priority) {
  std::lock_guard<std::mutex> lock(SensorHolder::sensors_lock);
  HolderPtr h = holder(id);
  // A pair for an unknown id, such as a sensor just deleted, is dropped silently.
  if (!h) return;

  bool value_changed = false;
  bool state_changed = false;
  Json::Value old_value, old_state;
  try {
    // The new values are made (copied, or moved) before anything is replaced, and the
    // replaced ones move out of the holder: a failure leaves the holder's pair as it was.
    if (default_ || !host::py_equal(h->value, pair.first)) {
      // Must be copied before take() below, which may leave pair.first moved from.
      if (default_) old_value = pair.first;
      Json::Value next = take(pair.first);
      if (!default_) old_value.swap(h->value);
      h->value.swap(next);
      value_changed = true;
    }
    if (default_ || !host::py_equal(h->state, pair.second)) {
      if (default_) old_state = pair.second;
      Json::Value next = take(pair.second);
      if (!default_) old_state.swap(h->state);
      h->state.swap(next);
      state_changed = true;
    }
  } catch (...) {
    logger.exception("Exception while put state/value for sensor '" + id + "'");
    return;
  }
  // The pair as it now stands: `pair` may have been moved from.
  const Json::Value& value = h->value;
  const Json::Value& state = h->state;

  if (value_changed) {
    HOST_LOG_DEBUG(logger, "Value change of '" + id + "' detected: " + host::py_str(old_value) +
                               " -> " + host::py_str(value));
    if (!default_) {
      static const std::string pattern = std::string(EventValueChange::kClassName) + kEndAnchor;
      put_change_event<EventValueChange>(value_change_class_, pattern, priority, Sender(h->sensor),
                                         std::move(old_value), value, state);
    }
  }
  if (state_changed) {
    HOST_LOG_DEBUG(logger, "State change of '" + id + "' detected: " + host::py_str(old_state) +
                               " -> " + host::py_str(state));
    if (!default_) {
      static const std::string pattern = std::string(EventStateChange::kClassName) + kEndAnchor;
      put_change_event<EventStateChange>(state_change_class_, pattern, priority, Sender(h->sensor),
                                         std::move(old_state), state, value);
    }
  }
  // Called once even when both halves changed, and also for a default pair. It runs under
  // sensors_lock, so it must not call anything that takes that lock.
  if (value_changed || state_changed) h->onChange();
}

// Pass fLock as false only when the calling thread already holds sensors_lock. An unknown id gives
// a pair of nulls, which looks the same as a sensor that has no value yet.
ValuePair SensorHub::get_value_pair(const std::string& id, bool fLock) const {
  std::unique_lock<std::mutex> lock(SensorHolder::sensors_lock, std::defer_lock);
  if (fLock) lock.lock();
  ValuePair out;
  if (HolderPtr h = holder(id)) {
    out.first = h->value;
    out.second = h->state;
  }
  return out;
}

// Gives an object of [value, state] by id; for ["a", "x"] with "x" unknown it is like {"a": [21.5,
// 1], "x": [null, null]}. An argument that is no list gives an empty object.
Json::Value SensorHub::get_value_pairs(const Json::Value& ids) const {
  std::lock_guard<std::mutex> lock(SensorHolder::sensors_lock);
  Json::Value out(Json::objectValue);
  if (!ids.isArray()) return out;
  // One registry for the whole batch, as it stands once the lock is held.
  const RegistryPtr r = snapshot();
  for (const Json::Value& id : ids) {
    // One id that is not a text discards the whole batch, including the pairs already collected.
    if (!id.isString()) return Json::Value(Json::objectValue);
    const std::string key = id.asString();
    auto it = r->by_id.find(key);
    Json::Value& pair = out[key];
    // Starting from a fresh array keeps an id listed twice at two elements instead of four.
    pair = Json::Value(Json::arrayValue);
    pair.append(it == r->by_id.end() ? Json::Value() : it->second->value);
    pair.append(it == r->by_id.end() ? Json::Value() : it->second->state);
  }
  return out;
}

// The values come from the caller, not from the holders, so this can describe values a sensor does
// not have at present. An unknown id gets an empty object.
Json::Value SensorHub::get_value_descrs(const Json::Value& values) const {
  std::lock_guard<std::mutex> lock(SensorHolder::sensors_lock);
  Json::Value out(Json::objectValue);
  if (!values.isObject()) return out;
  for (const std::string& id : values.getMemberNames())
    out[id] = get_value_description(id, values[id]);
  return out;
}

// Gives [value, state, description] for each id, all under one hold of the lock, so the three
// parts belong together. A wrong argument is thrown inside the try and so ends, logged, as an
// empty object.
Json::Value SensorHub::get_value_pair_and_descr(const Json::Value& ids) const {
  std::lock_guard<std::mutex> lock(SensorHolder::sensors_lock);
  try {
    if (!ids.isArray()) throw std::invalid_argument("ids must be a list");
    std::map<std::string, ValuePair> pairs;
    for (const Json::Value& id : ids) {
      if (!id.isString()) throw std::invalid_argument("an id must be a text");
      // Called without locking because this thread already holds sensors_lock; locking it again
      // would hang or worse. The map also folds repeated ids into one entry.
      pairs[id.asString()] = get_value_pair(id.asString(), false);
    }
    Json::Value out(Json::objectValue);
    for (const auto& p : pairs) {
      Json::Value triple = pair_json(p.second);
      triple.append(get_value_description(p.first, p.second.first));
      out[p.first] = triple;
    }
    return out;
  } catch (...) {
    logger.exception("Exception while get_value_pair_and_descr.");
    return Json::Value(Json::objectValue);
  }
}

// Never passes a sensor's failure on: an exception, like an unknown id, gives an empty object, so
// one faulty sensor cannot spoil a batch. It takes no sensors_lock itself, as the batch queries
// call it with the lock held.
Json::Value SensorHub::get_value_description(const std::string& id,
                                             const Json::Value& value) const {
  try {
    HolderPtr h = holder(id);
    if (h) return h->sensor->get_value_descr(value);
  } catch (...) {
  }
  return Json::Value(Json::objectValue);
}

// Throws SensorNotFound for an unknown alias. If the sensor is removed between the two look-ups,
// the result is null.
Json::Value SensorHub::get_sensor_value_by_alias(const std::string& alias) const {
  SensorPtr s = get_sensor_by_alias(alias);
  return get_value_pair(s->id()).first;
}

// The text is the caption of the sensor's current value; the stored state is not used. "n/a"
// stands for a description without a caption, which includes a sensor whose get_value_descr()
// threw.
std::string SensorHub::get_sensor_state_by_alias(const std::string& alias) const {
  SensorPtr s = get_sensor_by_alias(alias);
  std::string id = s->id();
  Json::Value value = get_value_pair(id).first;
  Json::Value descr = get_value_description(id, value);
  if (descr.isObject() && descr.isMember("caption")) return host::py_str(descr["caption"]);
  return "n/a";
}

// Throws SensorNotFound while no sensor has the alias "CNT".
std::string SensorHub::get_controller_state() const { return get_sensor_state_by_alias("CNT"); }

// ---------------------------------------------------------------------------------------
// Events and actions

void SensorHub::put_message(MessageQueue& _queue, const std::string& _class, int _priority,
                            const MessageArgs& _args) {
  if (_args.empty()) {
    logger.error("Not enough arguments to create event '" + _class + "' - FAIL");
    return;
  }
  std::string pattern = _class;
  // "EventX" becomes "EventX\Z", so that a longer class name beginning with it does not match too;
  // find_event_class() accepts exactly one match. A pattern that already ends with the anchor, or
  // has at most two characters, stays as it is.
  if (pattern.size() > 2 && !ends_with(pattern, kEndAnchor)) pattern += kEndAnchor;
  log_event_try(pattern, _args.sender[0]);
  const EventRegistry::ClassPtr cls = find_event_class(pattern);
  if (!cls) return;
  try {
    // A message without a sender is sent in the name of the hub itself.
    Sender sender = _args.sender[0].is_none() ? self_sender() : _args.sender[0];
    MessagePtr msg = cls->factory(sender, _args.rest, Json::Value());
    // A failure of the factory or of the queue is logged below and does not reach the caller, who
    // cannot tell from the return that nothing was queued.
    _queue.put(std::move(msg), _priority);
  } catch (...) {
    logger.exception("Exception while creating event class '" + pattern + "'");
  }
}

void SensorHub::log_event_try(const std::string& pattern, const Sender& first) {
  if (info_text_wanted(logger))
    logger.info("Try to generate event '" + pattern + "' for '" + sender_text(first) + "'...");
}

// Returns null, after logging the classes found, unless exactly one class matches; callers then
// just drop the message.
EventRegistry::ClassPtr SensorHub::find_event_class(const std::string& pattern) {
  auto classes = event_modules_.class_by_regexp(pattern);  // a bad pattern throws through
  if (classes.size() != 1) {
    logger.error("Loading event " + pattern + " - FAIL, no or too many classes (" +
                 class_names_text(classes) + ")");
    return nullptr;
  }
  return std::move(classes[0]);
}

// The short way for the frequent change events: it builds Event directly and uses the registry
// only to check that the class is registered. `known` remembers a successful check until the
// registry's generation changes. It has no lock of its own and relies on put_pair() holding
// sensors_lock.
template <class Event>
void SensorHub::put_change_event(FoundClass& known, const std::string& pattern, std::optional<int> priority,
                                 const Sender& sensor, Json::Value first, Json::Value second,
                                 Json::Value third) {
  log_event_try(pattern, sensor);
  // Read before the search, so a class registered meanwhile leaves an older number in `known` and
  // the next call searches again.
  const std::uint64_t generation = event_modules_.generation();
  if (!known.found || known.generation != generation) {
    // A failed search is not remembered as final: while `found` is false, each call searches and
    // logs again.
    known.found = find_event_class(pattern) != nullptr;
    known.generation = generation;
    if (!known.found) return;
  }
  try {
    MessagePtr msg = std::make_shared<Event>(sensor.is_none() ? self_sender() : sensor, std::move(first),
                                             std::move(second), std::move(third));
    queue_event.put(std::move(msg), priority.value_or(MessageQueue::PRIOR_LOWEST));
  } catch (...) {
    logger.exception("Exception while creating event class '" + pattern + "'");
  }
}

void SensorHub::create_event(const std::string& _class, const MessageArgs& _args) {
  put_message(queue_event, _class, MessageQueue::PRIOR_LOWEST, _args);
}

void SensorHub::create_event_hiprior(const std::string& _class, const MessageArgs& _args) {
  put_message(queue_event, _class, MessageQueue::PRIOR_HIGHEST, _args);
}

// Without a priority this is the same as create_event().
void SensorHub::create_event_custprior(std::optional<int> _prior, const std::string& _class,
                                       const MessageArgs& _args) {
  put_message(queue_event, _class, _prior.value_or(MessageQueue::PRIOR_LOWEST), _args);
}

void SensorHub::create_action(const std::string& _class, const MessageArgs& _args) {
  put_message(queue_action, _class, MessageQueue::PRIOR_LOWEST, _args);
}

// Takes a finished message, so there is no class look-up and no catch here: an exception from the
// queue reaches the caller.
void SensorHub::put_event(MessagePtr event, std::optional<int> priority) {
  queue_event.put(std::move(event), priority.value_or(MessageQueue::PRIOR_LOWEST));
}

void SensorHub::put_action(MessagePtr action, std::optional<int> priority) {
  queue_action.put(std::move(action), priority.value_or(MessageQueue::PRIOR_LOWEST));
}

void SensorHub::subscribe(const std::string& _class, const std::string& _event,
                          const Handler& _handler) {
  queue_event.subscribe(_class, _event, _handler);
}

// The counterpart of subscribe() for the action queue; a handler registered here gets nothing from
// queue_event.
void SensorHub::action_taker(const std::string& _class, const std::string& _event,
                             const Handler& _handler) {
  queue_action.subscribe(_class, _event, _handler);
}

}  // namespace sentrel
