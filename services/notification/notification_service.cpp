/*
 * Keeps the list of live notifications in step with the configuration and passes the calls of
 * their parts on to the service manager's queues and managers. start() and the configuration
 * callbacks lead to update(), which empties the list and fills it again under the update lock;
 * stop() empties it under the same lock. Sensor states and the configuration node are fetched at
 * each call and not kept here.
 */
#include "services/notification/notification_service.h"

#include <stdexcept>

#include "sentrel/confstore.h"
#include "services/notification/live_notification_parser.h"
#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace services {

namespace {

// The member `key` of the object `v`, or nullptr (no copy, no new member).
const Json::Value* find_member(const Json::Value& v, const std::string& key) {
  return v.find(key.data(), key.data() + key.size());
}

}  // namespace

// A null clock is replaced here, so clock_ is set for the whole life of the service and now() and
// clock() need no test.
ServiceNotification::ServiceNotification(host::ServiceManager& sm, std::shared_ptr<ServiceClock> clock)
    : SensitivityPathService(sm, {{"notifications"}}),
      logger(alert_logger()),
      clock_(clock ? std::move(clock) : std::make_shared<SystemServiceClock>()) {
  logger.debug("start ServiceNotification");
}

ServiceNotification::~ServiceNotification() = default;

// Called once to subscribe and once to unsubscribe, which makes two separate handlers. What they
// share is the owner pointer and the name, so both must stay the same in the two calls.
sentrel::Handler ServiceNotification::boot_handler() {
  std::weak_ptr<ServiceNotification> weak = weak_from_this();
  return sentrel::make_handler(this, "ServiceNotification.on_boot_complete",
                               [weak](sentrel::Message& m) -> Json::Value {
                                 if (auto self = weak.lock()) self->on_boot_complete(m);
                                 return Json::Value();
                               });
}

void ServiceNotification::on_boot_complete(sentrel::Message& event) {
  (void)event;
  // Nothing here sets this back, so notifications rebuilt after the boot find it true.
  boot_complete_ = true;
}

Json::Value ServiceNotification::read_config() {
  try {
    // Thrown inside the try on purpose, so that it gets the common prefix: "read config error - no
    // configuration manager".
    if (!serviceman.confman) throw std::runtime_error("no configuration manager");
    return serviceman.confman->read_config({"notifications"});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("read config error - ") + e.what());
  }
}

sentrel::SensorHub& ServiceNotification::get_sensorhub() {
  if (!serviceman.sensman) throw std::runtime_error("no sensor manager");
  return *serviceman.sensman;
}

void ServiceNotification::subscribe(const std::string& _class, const std::string& _event,
                                    const sentrel::Handler& _handler) {
  serviceman.subscribe(_class, _event, _handler);
}

void ServiceNotification::unsubscribe(const std::string& _class, const std::string& _event,
                                      const sentrel::Handler& _handler) {
  serviceman.unsubscribe(_class, _event, _handler);
}

void ServiceNotification::put_event(sentrel::MessagePtr event) {
  serviceman.queue_event->put(std::move(event));
}

void ServiceNotification::put_action(sentrel::MessagePtr action) {
  serviceman.queue_action->put(std::move(action));
}

std::pair<Json::Value, Json::Value> ServiceNotification::get_sensor_value_state_pair_by_alias(
    const std::string& alias) {
  sentrel::SensorHub& hub = get_sensorhub();
  return hub.get_value_pair(hub.get_sensor_by_alias(alias)->id());
}

std::string ServiceNotification::get_sensor_caption(const std::string& alias) {
  sentrel::SensorHub& hub = get_sensorhub();
  // Copied, because the sensor pointer from the look-up lives only to the end of this statement
  // and the id is used twice below.
  const std::string id = hub.get_sensor_by_alias(alias)->id();
  Json::Value descr = hub.get_value_description(id, hub.get_value_pair(id).first);
  const Json::Value* caption = descr.isObject() ? find_member(descr, "caption") : nullptr;
  // Only a missing caption gives "-"; one that is present but null is written as "None".
  return caption ? host::py_str(*caption) : "-";
}

// Works in three steps: list the ids, fetch all pairs in one call, then look up each sensor for
// its alias. A sensor may vanish between the steps, and each gap has its own skip. The loop
// follows ids rather than pairs, because a JSON object would give its members in key order.
Json::Value ServiceNotification::get_all_values() {
  sentrel::SensorHub& hub = get_sensorhub();
  Json::Value ids(Json::arrayValue);
  for (const std::string& id : hub.list_sensor_ids()) ids.append(id);
  const Json::Value pairs = hub.get_value_pairs(ids);
  Json::Value out(Json::arrayValue);
  for (const Json::Value& id : ids) {
    const Json::Value* pair = pairs.find(id.asCString(), id.asCString() + id.asString().size());
    if (!pair) continue;  // left the registry before the snapshot
    const Json::Value& state = (*pair)[1];
    int code = 0;
    // A state that is no text, such as null, keeps code 0, as does an unknown text.
    if (state.isString()) {
      const std::string s = state.asString();
      code = s == "norm" ? 1 : s == "almin" ? 2 : s == "almaj" ? 3 : 0;
    }
    sentrel::SensorPtr sensor;
    // The alias is not part of the snapshot, hence this second look-up. std::out_of_range drops
    // one sensor; another kind of exception would end the whole call.
    try {
      sensor = hub.get_sensor_by_id(id.asString());
    } catch (const std::out_of_range&) {
      continue;  // deleted since the snapshot
    }
    // For example, the pair [21.5, "almin"] of a sensor with alias "T1" becomes ["T1", 21.5, 2].
    Json::Value triple(Json::arrayValue);
    triple.append(sensor->alias());
    triple.append((*pair)[0]);
    triple.append(code);
    out.append(triple);
  }
  return out;
}

// Takes no lock: update() and stop() already hold update_lock_, and locking it again here would
// deadlock. A notification whose triggers fail to unregister is logged, the loop goes on, and it
// is dropped with the others.
void ServiceNotification::remove_notifications() {
  for (const NotificationPtr& n : notifications_) {
    try {
      logger.debug("remove notification " + host::py_str(n->name));
      n->unregister_triggers();
    } catch (...) {
      logger.exception("cant remove notification " + host::py_str(n->name));
    }
  }
  notifications_.clear();
}

void ServiceNotification::update() {
  logger.debug("update ServiceNotification");
  // Held for the whole rebuild, so code that runs while entries are parsed must not call update()
  // or notifications() on this thread.
  std::lock_guard<std::mutex> lock(update_lock_);
  try {
    // The old notifications go before the node is read, so a failed read leaves the service with
    // none rather than with outdated ones.
    remove_notifications();
    const Json::Value node = read_config();
    const Json::Value* entries =
        node.isObject() ? find_member(node, "notifications") : nullptr;
    if (!entries) throw std::out_of_range("'notifications'");
    if (!entries->isObject()) throw std::invalid_argument("'notifications' is not a map");
    HOST_LOG_DEBUG(logger, "ServiceNotification config = " + host::py_repr(*entries));
    // JsonCpp returns the names sorted, so entries are built in the order of their keys and not as
    // written in the configuration.
    for (const std::string& key : entries->getMemberNames()) {
      try {
        logger.debug("parse notification config " + key);
        NotificationPtr n = NotificationConfParser(*this, key, (*entries)[key]).parse();
        // Must come before the move in the next step, which leaves n empty.
        HOST_LOG_DEBUG(logger, "append notification " + n->str());
        notifications_.push_back(std::move(n));
      } catch (...) {
        logger.exception("build notification exception");
      }
    }
  } catch (...) {
    logger.exception("notification update exception");
  }
}

void ServiceNotification::start() {
  // Without a shared owner the weak pointer in boot_handler() would be empty and the handler would
  // silently do nothing, so the start is refused before anything is subscribed.
  if (weak_from_this().expired())
    throw std::logic_error("ServiceNotification must be owned by a std::shared_ptr");
  logger.info("Notification service start");
  SensitivityPathService::start();
  subscribe("\\w+", "EventBoot", boot_handler());
  update();
}

void ServiceNotification::stop() {
  SensitivityPathService::stop();
  {
    // Waits for a running update() to finish, so the notifications it has just built are removed
    // too. The inner block releases the lock before the boot handler is unsubscribed.
    std::lock_guard<std::mutex> lock(update_lock_);
    remove_notifications();
  }
  unsubscribe("\\w+", "EventBoot", boot_handler());
}

void ServiceNotification::on_config_path_change_done(sentrel::EventConfigChangeDone& event) {
  (void)event;
  update();
}

void ServiceNotification::on_config_change_done(sentrel::EventConfigChangeDone& event) {
  // The sensor test runs only when the notifications are untouched, so a change list with both
  // kinds of change causes one rebuild, not two.
  if (touches(event.path, PATH)) {
    on_config_path_change_done(event);
  } else if (adds_sensor(event.path)) {
    logger.debug("sensor added: update ServiceNotification");
    update();
  }
}

// For example, status "A" with path ["sensors", "x"] gives true, while ["sensors", "x", "name"]
// has three parts and gives false, as does the two-part path with another status.
bool ServiceNotification::adds_sensor(const Json::Value& changes) {
  if (!changes.isArray()) return false;
  for (const Json::Value& rec : changes) {
    // On a const value, operator[] yields null for a missing member and inserts nothing, so an
    // incomplete record is skipped here.
    if (!rec.isObject() || rec["status"] != "A" || !rec["path"].isArray()) continue;
    const Json::Value& path = rec["path"];
    if ((path.size() == 1 || path.size() == 2) && path[0] == "sensors") return true;
  }
  return false;
}

// Returns a copy, so the caller can walk the list without the lock while a rebuild replaces the
// original.
std::vector<NotificationPtr> ServiceNotification::notifications() {
  std::lock_guard<std::mutex> lock(update_lock_);
  return notifications_;
}

}  // namespace services
