// SensorHub: the operations offered over JSON-RPC on 127.0.0.1:4665.
//
// Only operations whose arguments and results are JSON values travel this way; those
// that hand over objects (sensors, handlers, messages, the device manager) stay in-process.
// A pair travels as a two-element list, a set of numbers as a sorted list.
#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace sentrel {

namespace {

using host::InvalidParams;
using host::Params;

// Keeps the order of the input. An empty vector gives an empty JSON list rather than null, because
// the value is created as an array before anything is appended.
Json::Value to_json(const std::vector<std::string>& v) {
  Json::Value out(Json::arrayValue);
  for (const std::string& s : v) out.append(s);
  return out;
}

// The sender a caller outside the process names: nothing, a text, or a value whose type
// name is its source name.
Sender sender_from_json(const Json::Value& v) {
  // Only null and text carry over as themselves; for the other types the content is dropped and
  // just the type name is kept, so 7 becomes "int", 2.5 becomes "float" and [1, 2] becomes "list".
  switch (v.type()) {
    case Json::nullValue: return Sender();
    case Json::stringValue: return Sender(v.asString());
    case Json::booleanValue: return Sender("bool");
    case Json::intValue:
    case Json::uintValue: return Sender("int");
    case Json::realValue: return Sender("float");
    case Json::arrayValue: return Sender("list");
    case Json::objectValue: return Sender("dict");
  }
  // Reached only if the type is none of the enumerators above; such a value counts as no sender.
  return Sender();
}

// (_class, arg0, arg1, ...) by position, or {"_class": ...} alone.
std::pair<std::string, SensorHub::MessageArgs> message_call(const Params& p, size_t first) {
  // The parameter first is the index of _class: 0 for a plain call, 1 when a priority precedes it.
  // All later positions are counted from it, so a new leading argument means changing both the
  // index and the accepted names below.
  const Json::Value& raw = p.raw();
  // By name only the leading arguments can be given; any other name is an argument error.
  if (raw.isObject()) {
    if (first == 0)
      p.accept_only({"_class"});
    else
      p.accept_only({"_prior", "_class"});
  }
  // Read in both forms of call, by position or by name, so the class name is required even when no
  // message arguments follow.
  std::string cls = p.arg_string(first, "_class");
  SensorHub::MessageArgs args;
  // True only when something follows the class name. With first = 0, ["Ev"] has size 1 and leaves
  // args at its default, while ["Ev", "s1", 3, 4] has size 4 and takes the branch. A call by name
  // never gets here, so it always has default args.
  if (raw.isArray() && raw.size() > first + 1) {
    Json::Value rest(Json::arrayValue);
    // The element right after the class is the sender, so the remaining arguments start at first +
    // 2: for ["Ev", "s1", 3, 4] rest becomes [3, 4], and for ["Ev", "s1"] it stays an empty list.
    for (Json::ArrayIndex i = first + 2; i < raw.size(); ++i) rest.append(raw[i]);
    args = SensorHub::MessageArgs(sender_from_json(raw[Json::ArrayIndex(first + 1)]), rest);
  }
  return {cls, args};
}

// The door of the queues to callers outside the process: a call is refused while its queue
// holds more than its bound, so a flood from outside can neither exhaust memory nor delay
// the monitor's own events for long.
void check_room(const MessageQueue& queue) {
  // Has to run before the message is created, since the exception is what keeps the call from
  // adding to the queue. The caption in the text tells the caller which queue refused.
  if (queue.over_bound())
    throw host::JsonRpcError(SensorHub::kQueueFullError, "'" + queue.logcaption() + "' queue is full, try later");
}

std::optional<int> optional_priority(const Params& p, size_t index, const std::string& name) {
  // A missing priority and an explicit null mean the same, which lets a caller by position skip
  // the priority and still give what comes after it.
  if (!p.has(index, name) || p.arg(index, name).isNull()) return std::nullopt;
  return static_cast<int>(p.arg_int(index, name));
}

}  // namespace

// Each handler captures this, so the hub must outlive any call the server can still make. rpc_ is
// dereferenced at once and must be set beforehand. Within a handler, the index and the name passed
// to an accessor denote the same argument, so the names, their order and the accept_only list have
// to change together.
void SensorHub::register_rpc_methods() {
  host::JsonRpcServer& s = *rpc_;
  s.add_method("list_sensor_ids", [this](const Params& p) {
    p.accept_only({});
    return to_json(list_sensor_ids());
  });
  s.add_method("find_sensor_by_class", [this](const Params& p) {
    p.accept_only({"class_name"});
    return to_json(find_sensor_by_class(p.arg_string(0, "class_name")));
  });
  s.add_method("find_sensor_by_group", [this](const Params& p) {
    p.accept_only({"group_name"});
    return to_json(find_sensor_by_group(p.arg_string(0, "group_name")));
  });
  s.add_method("get_available_classes", [this](const Params& p) {
    p.accept_only({});
    return get_available_classes();
  });
  s.add_method("get_view_dict", [this](const Params& p) {
    p.accept_only({"id"});
    return get_view_dict(p.arg_string(0, "id"));
  });
  s.add_method("get_view_dicts", [this](const Params& p) {
    p.accept_only({"ids"});
    return get_view_dicts(p.arg(0, "ids"));
  });
  s.add_method("get_view_dict_by_alias", [this](const Params& p) {
    p.accept_only({"alias"});
    return get_view_dict_by_alias(p.arg_string(0, "alias"));
  });
  s.add_method("get_view_dicts_by_aliases", [this](const Params& p) {
    p.accept_only({"aliases"});
    return get_view_dicts_by_aliases(p.arg(0, "aliases"));
  });
  s.add_method("get_all_sensors_views", [this](const Params& p) {
    p.accept_only({});
    return get_all_sensors_views();
  });
  s.add_method("get_value_description", [this](const Params& p) {
    p.accept_only({"id", "value"});
    return get_value_description(p.arg_string(0, "id"), p.arg(1, "value"));
  });
  s.add_method("apply_view_dict", [this](const Params& p) {
    p.accept_only({"id", "nview"});
    return apply_view_dict(p.arg_string(0, "id"), p.arg(1, "nview"));
  });
  s.add_method("apply_view_dict_by_alias", [this](const Params& p) {
    p.accept_only({"alias", "nview"});
    return apply_view_dict_by_alias(p.arg_string(0, "alias"), p.arg(1, "nview"));
  });
  s.add_method("put_value_pair", [this](const Params& p) {
    p.accept_only({"id", "pair", "default", "priority"});
    const Json::Value& pair = p.arg(1, "pair");
    // The shape is checked here, before anything is stored: [1, 2] passes, while [1], [1, 2, 3]
    // and a bare 5 are argument errors.
    if (!pair.isArray() || pair.size() != 2)
      throw InvalidParams("a value pair has exactly two elements");
    put_value_pair(p.arg_string(0, "id"), pair, p.arg_bool(2, "default", false),
                   optional_priority(p, 3, "priority"));
    // Operations without a result answer with JSON null.
    return Json::Value();
  });
  // A caller outside the process never holds the registry lock: the read always locks.
  s.add_method("get_value_pair", [this](const Params& p) {
    // fLock is accepted as a name, so a call that gives it is not refused, but its value is never
    // read.
    p.accept_only({"id", "fLock"});
    ValuePair v = get_value_pair(p.arg_string(0, "id"), true);
    Json::Value out(Json::arrayValue);
    out.append(v.first);
    out.append(v.second);
    return out;
  });
  s.add_method("get_value_pairs", [this](const Params& p) {
    p.accept_only({"ids"});
    // When ids is omitted, a JSON null is handed on in its place; the two handlers that follow do
    // the same.
    return get_value_pairs(p.arg(0, "ids", Json::Value()));
  });
  s.add_method("get_value_descrs", [this](const Params& p) {
    p.accept_only({"values"});
    return get_value_descrs(p.arg(0, "values", Json::Value()));
  });
  s.add_method("get_value_pair_and_descr", [this](const Params& p) {
    p.accept_only({"ids"});
    return get_value_pair_and_descr(p.arg(0, "ids", Json::Value()));
  });
  s.add_method("get_sensor_id_by_alias", [this](const Params& p) {
    p.accept_only({"alias"});
    return Json::Value(get_sensor_id_by_alias(p.arg_string(0, "alias")));
  });
  s.add_method("get_sensor_state_by_alias", [this](const Params& p) {
    p.accept_only({"alias"});
    return Json::Value(get_sensor_state_by_alias(p.arg_string(0, "alias")));
  });
  s.add_method("get_sensor_value_by_alias", [this](const Params& p) {
    p.accept_only({"alias"});
    return get_sensor_value_by_alias(p.arg_string(0, "alias"));
  });
  s.add_method("get_controller_state", [this](const Params& p) {
    p.accept_only({});
    return Json::Value(get_controller_state());
  });
  s.add_method("update_snmp_sensor", [this](const Params& p) {
    p.accept_only({"id"});
    update_snmp_sensor(p.arg_string(0, "id"));
    return Json::Value();
  });
  s.add_method("confirm_sensors", [this](const Params& p) {
    p.accept_only({});
    confirm_sensors();
    return Json::Value();
  });
  s.add_method("is_battery_present", [this](const Params& p) {
    p.accept_only({});
    return is_battery_present();
  });
  s.add_method("get_Sig", [this](const Params& p) {
    p.accept_only({"teploAPI"});
    // Absent or null is accepted, and anything else is refused because an in-process object cannot
    // arrive as JSON. The call below therefore always passes a null pointer.
    if (p.has(0, "teploAPI") && !p.arg(0, "teploAPI").isNull())
      throw InvalidParams("teploAPI is an object of the monitor process");
    return Json::Value(get_Sig(nullptr));
  });
  s.add_method("create_event", [this](const Params& p) {
    // Arguments are parsed before the queue is checked, so a malformed call gets its argument
    // error even while the queue is full.
    auto c = message_call(p, 0);
    check_room(queue_event);
    create_event(c.first, c.second);
    return Json::Value();
  });
  s.add_method("create_event_hiprior", [this](const Params& p) {
    auto c = message_call(p, 0);
    // High priority gives no way past the bound: the same event queue is checked as for
    // create_event.
    check_room(queue_event);
    create_event_hiprior(c.first, c.second);
    return Json::Value();
  });
  s.add_method("create_action", [this](const Params& p) {
    auto c = message_call(p, 0);
    // Actions are checked against their own queue, so a full event queue does not block them.
    check_room(queue_action);
    create_action(c.first, c.second);
    return Json::Value();
  });
  s.add_method("create_event_custprior", [this](const Params& p) {
    // The priority takes position 0 and moves the class to 1: [5, "Ev", "s1", 3] gives priority 5,
    // class "Ev", sender "s1" and rest [3]. With null in place of 5 the positions hold and no
    // priority is set.
    std::optional<int> prior = optional_priority(p, 0, "_prior");
    auto c = message_call(p, 1);
    check_room(queue_event);
    create_event_custprior(prior, c.first, c.second);
    return Json::Value();
  });
  s.add_method("load_sensor", [this](const Params& p) {
    p.accept_only({"id", "descr"});
    return Json::Value(load_sensor(p.arg_string(0, "id"), p.arg(1, "descr")));
  });
  s.add_method("load_new_sensor", [this](const Params& p) {
    p.accept_only({"id", "class_name"});
    return Json::Value(load_new_sensor(p.arg_string(0, "id"), p.arg_string(1, "class_name")));
  });
  s.add_method("start_sensor", [this](const Params& p) {
    p.accept_only({"id"});
    start_sensor(p.arg_string(0, "id"));
    return Json::Value();
  });
  s.add_method("delete_sensor", [this](const Params& p) {
    p.accept_only({"id"});
    return Json::Value(delete_sensor(p.arg_string(0, "id")));
  });
  s.add_method("delete_sensor_device", [this](const Params& p) {
    p.accept_only({"sensor_id"});
    return Json::Value(delete_sensor_device(p.arg_string(0, "sensor_id")));
  });
  s.add_method("find_free_alias", [this](const Params& p) {
    p.accept_only({"pattern"});
    Json::Value out(Json::arrayValue);
    for (int n : find_free_alias(p.arg_string(0, "pattern"))) out.append(n);
    return out;
  });
  s.add_method("set_send_inform_flag", [this](const Params& p) {
    p.accept_only({"aliases", "flag"});
    // The flag need not be a JSON boolean; py_truth reduces whatever value was sent to true or
    // false.
    set_send_inform_flag(p.arg(0, "aliases"), host::py_truth(p.arg(1, "flag")));
    return Json::Value();
  });
}

}  // namespace sentrel
