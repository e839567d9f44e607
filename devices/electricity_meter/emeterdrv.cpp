/*
 * Runs the polling cycle of a meter: identification first, then one request per distinct command,
 * then the results are spread over the registered names and delivered. Two flags, id_silent_ and
 * lost_, carry what the protocol reports about silence from one step to the next. update_id must
 * therefore open a cycle, and note_request_done must follow each later request. Failures are
 * logged and turned into null values, so one bad reading does not stop the others.
 */
#include "devices/electricity_meter/emeterdrv.h"

#include "base/pyvalue.h"

namespace emeter {

CE30XMeterDriver::CE30XMeterDriver(sentrel::ConfigAccess& confstore, Json::Value conf)
    : BaseSerialDriver(confstore, std::move(conf)) {
  set_logger(module_logger());
}

void CE30XMeterDriver::init() {
  BaseSerialDriver::init();
  // The model name is a virtual of the derived class: reachable only after construction.
  const Json::Value& name = conf()["device_name"];
  set_device_name(conf().isMember("device_name") ? host::py_str(name) : NAME());
}

std::vector<std::string> CE30XMeterDriver::available_value_names() const {
  return emeter::available_value_names();
}

devices::ProtocolPtr CE30XMeterDriver::get_protocol(devices::SerialProtocolBase::SerialFunc serial_func,
                                                    std::shared_ptr<std::mutex> lock,
                                                    const std::string& address, bool echo, int retries,
                                                    bool log_errors, double read_timeout) {
  return std::make_shared<Protocol>(std::move(serial_func), std::move(lock), address, echo, retries,
                                    log_errors, read_timeout);
}

// The cast is unchecked; it holds because get_protocol creates a Protocol. An override returning
// another type would break it.
Protocol& CE30XMeterDriver::meter_protocol() const { return static_cast<Protocol&>(*protocol()); }

void CE30XMeterDriver::update_id() {
  // Cleared before the request so that an absence found in the last cycle does not carry over;
  // get_id may set id_silent_ again.
  id_silent_ = false;
  lost_ = false;
  try {
    update_value("ID", get_id());
  } catch (const std::exception& e) {
    logger().warning(e.what());
  }
}

void CE30XMeterDriver::deliver(const NamedValues& values) {
  for (const auto& [name, value] : values) {
    // The try sits inside the loop so that a failure for one name does not keep the later ones
    // from being delivered.
    try {
      update_value(name, value);
    } catch (const std::exception& e) {
      logger().warning(e.what());
    }
  }
}

std::vector<Command> CE30XMeterDriver::commands_of(const RowTable& table,
                                                   const std::vector<std::string>& registered) {
  std::vector<Command> cmds;
  for (const std::string& name : registered) {
    const ValueRow* row = table.find(name);
    // Names without a row need no command here. Names sharing a command yield it once, at the
    // place of the first of them.
    if (!row) continue;
    bool known = false;
    for (const Command& c : cmds) known = known || c == row->cmd;
    if (!known) cmds.push_back(row->cmd);
  }
  return cmds;
}

void CE30XMeterDriver::note_request_done() {
  if (!id_silent_) return;
  // Cleared on the first request after a silent identification, so that request alone decides. If
  // it too is silent the meter is lost; if any byte came, later silent requests no longer count.
  id_silent_ = false;
  if (meter_protocol().last_call_silent()) {
    lost_ = true;
    logger().warning("meter " + get_name() + " silent, its other requests of this cycle are skipped");
  }
}

Json::Value CE30XMeterDriver::get_id() {
  logger().debug("get id");
  try {
    Json::Value record = meter_protocol().get_id();
    return record[3];
  } catch (...) {
    // Read before any other call, since the protocol remembers just its latest one. A garbled
    // reply also ends here, but with the flag false.
    id_silent_ = meter_protocol().last_call_silent();
    logger().warning("Can't get id");
    return Json::Value();
  }
}

NamedValues CE30XMeterDriver::get_values() {
  logger().debug("get values");
  const std::vector<std::string> registered = get_registered_values();
  const RowTable table = value_cmds();
  const std::vector<Command> cmds = commands_of(table, registered);
  std::vector<std::pair<Command, Json::Value>> res;
  for (const Command& cmd : cmds) {
    // Commands left out by this break have no entry in res, so their names become null below.
    if (meter_lost()) break;
    logger().debug("get value " + cmd.repr());
    try {
      res.emplace_back(cmd, meter_protocol().execute_cmd(cmd.name, cmd.arg_text()));
    } catch (...) {
      logger().log_exception(host::log::WARNING, "exception while execute_cmd");
    }
    // Reached after a failure as well as a success, because the handler above swallows the
    // exception.
    note_request_done();
  }
  NamedValues values;
  for (const std::string& name : registered) {
    const ValueRow* row = table.find(name);
    if (!row) continue;  // delivered otherwise ("ID", the CE303's group values)
    // Points into res, which no longer grows at this stage. It stays null when the command failed
    // or was skipped.
    const Json::Value* list = nullptr;
    for (const auto& r : res)
      if (r.first == row->cmd) list = &r.second;
    if (!list) {
      values.emplace_back(name, Json::Value());
      logger().warning("Can't get value " + name);
      continue;
    }
    try {
      values.emplace_back(name, row->convert.apply(*list));
    } catch (const std::exception& e) {
      values.emplace_back(name, Json::Value());
      logger().warning("convert error: " + name + ", " + e.what());
    }
  }
  return values;
}

void CE30XMeterDriver::update_values() { deliver(get_values()); }

void CE304Driver::update() {
  // Has to come first, because it resets the flags that get_values tests.
  update_id();
  update_values();
}

}  // namespace emeter
