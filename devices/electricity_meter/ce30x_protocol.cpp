/*
 * Turns the three kinds of meter request into a type word plus a JSON argument array and back into
 * request objects. get_id(), execute_cmd() and execute_group_cmd() pack the arguments and go
 * through call(); create_request() unpacks them by position, so both sides must agree on the
 * order.
 */
#include "devices/electricity_meter/ce30x_protocol.h"

namespace emeter {

Protocol::Protocol(SerialFunc serial_func, std::shared_ptr<std::mutex> lock, std::string address,
                   bool echo, int retries, bool log_errors, double read_timeout,
                   int reopen_serial_errors)
    : SerialProtocolBase(std::move(serial_func), std::move(lock), std::move(address), echo, retries,
                         log_errors, read_timeout, reopen_serial_errors) {
  set_logger(module_logger());
}

namespace {
// The fallback covers only a missing argument: one that is present but null or a number throws,
// and an empty text is kept as it is.
std::string text_arg(const Json::Value& args, Json::ArrayIndex i, const char* fallback) {
  if (args.size() <= i) return fallback;
  if (!args[i].isString()) throw CE30XException("request argument " + std::to_string(i) + " is not a text");
  return args[i].asString();
}
}  // namespace

std::unique_ptr<devices::SerialProtocolBase::Request> Protocol::create_request(
    const std::string& req_type, const Json::Value& args) {
  if (req_type == "ID") return std::make_unique<IDRequest>(*this);
  if (req_type == "CMD") {
    if (args.empty()) throw CE30XException("a command request needs a command word");
    return std::make_unique<CommandRequest>(*this, text_arg(args, 0, ""), text_arg(args, 1, ""),
                                            text_arg(args, 2, "R1"));
  }
  if (req_type == "GROUP_CMD") {
    // Only the shape is checked here; an empty list of commands passes.
    if (args.empty() || !args[0].isArray()) throw CE30XException("a group request needs a list of commands");
    return std::make_unique<GroupCommandRequest>(*this, args[0], text_arg(args, 1, "R1"));
  }
  throw CE30XException("Invalid request type " + req_type);
}

Json::Value Protocol::call(const std::string& req_type, const Json::Value& args) {
  // Cleared before each request, so that an earlier exchange does not count for this one.
  heard_ = false;
  return send_request(req_type, args);
}

Json::Value Protocol::get_id() { return call("ID", Json::Value(Json::arrayValue)); }

Json::Value Protocol::execute_cmd(const std::string& name, const std::string& arg,
                                  const std::string& cmd_type) {
  Json::Value args(Json::arrayValue);
  args.append(name);
  args.append(arg);
  args.append(cmd_type);
  return call("CMD", args);
}

Json::Value Protocol::execute_group_cmd(const Json::Value& commands, const std::string& cmd_type) {
  Json::Value args(Json::arrayValue);
  // Appended as one nested element: commands [A, B] give [[A, B], cmd_type], which is why
  // create_request() expects an array at index 0.
  args.append(commands);
  args.append(cmd_type);
  return call("GROUP_CMD", args);
}

}  // namespace emeter
