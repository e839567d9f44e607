/*
 * Reads the registered values of the group table in batches and hands them on with the
 * identification and the single-command values. get_group() first gathers the replies into one
 * object keyed by command name, then converts them value by value, so a failed batch leaves gaps
 * and the others still count.
 */
#include "devices/electricity_meter/ce303_driver.h"

#include "base/pyvalue.h"

namespace emeter {

namespace {
// Goes by the stored JSON type: 3 passes, 3.0 does not.
bool is_whole(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }
}  // namespace

CE303Driver::CE303Driver(sentrel::ConfigAccess& confstore, Json::Value conf)
    : CE30XMeterDriver(confstore, conf) {
  max_group_size_ = conf.isMember("max_group_size") ? conf["max_group_size"] : Json::Value(3);
  // isInt64() comes before asInt64(), which throws for an unsigned number beyond its range.
  if (is_whole(max_group_size_) && max_group_size_.isInt64() && max_group_size_.asInt64() < 1) {
    logger().warning("max_group_size " + host::py_repr(max_group_size_) + " is below 1, taken as 1");
    max_group_size_ = 1;
  }
}

NamedValues CE303Driver::get_group() {
  logger().debug("get group");
  const std::vector<std::string> registered = get_registered_values();
  const RowTable table = group_value_cmds();
  const std::vector<Command> cmds = commands_of(table, registered);
  // Thrown before any group request is sent; the constructor lets such a setting through.
  if (!is_whole(max_group_size_))
    throw std::invalid_argument("max_group_size is not a whole number: " + host::py_repr(max_group_size_));
  const size_t group_size = max_group_size_.asLargestUInt();

  Json::Value res(Json::objectValue);
  // Seven commands with a group size of 3 go out as 3, 3 and 1.
  for (const std::vector<Command>& group : create_group(cmds, group_size)) {
    // Stops asking but keeps the replies so far; values of the groups not sent come out null
    // below.
    if (meter_lost()) break;
    Json::Value commands(Json::arrayValue);
    std::string printed = "[";
    for (const Command& c : group) {
      commands.append(c.as_json());
      printed += (printed.size() > 1 ? ", " : "") + c.repr();
    }
    logger().debug("get group " + printed + "]");
    try {
      const Json::Value reply = meter_protocol().execute_group_cmd(commands);
      for (const std::string& key : reply.getMemberNames()) res[key] = reply[key];
    } catch (...) {
      logger().debug("exception while execute_group_cmd");
    }
    note_request_done();
  }

  NamedValues values;
  for (const std::string& name : registered) {
    const ValueRow* row = table.find(name);
    if (!row) continue;  // read by the single commands, or "ID"
    try {
      HOST_LOG_DEBUG(logger(), row->cmd.repr() + " " + row->convert.repr() + " " + name + " ######## " +
                                   host::py_repr(res));
      // Looked up by command name, since that is the key of the replies, while the result carries
      // the value name.
      if (!res.isMember(row->cmd.name)) {
        values.emplace_back(name, Json::Value());
        logger().debug("Can't get value " + name);
        continue;
      }
      values.emplace_back(name, row->convert.apply(res[row->cmd.name]));
    } catch (const std::exception& e) {
      values.emplace_back(name, Json::Value());
      logger().debug("convert error: " + name + ", " + e.what());
    }
  }
  return values;
}

void CE303Driver::update_group() { deliver(get_group()); }

void CE303Driver::update() {
  update_id();
  update_group();
  update_values();
}

}  // namespace emeter
