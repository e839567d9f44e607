/*
 * Builds one request argument from a JSON list of commands and sorts the combined reply back into
 * one array per command word. The list is kept after construction because parse_data needs its
 * words again to tell expected runs from foreign ones. parse_data then walks the data block, and
 * read_value takes one run at a time and reports its length, which is the step to the next run.
 */
#include "devices/electricity_meter/group_request.h"

namespace emeter {

namespace {
std::string text_of(const Json::Value& v, const char* what) {
  if (!v.isString()) throw CE30XException(std::string("a group command's ") + what + " is not a text");
  return v.asString();
}
}  // namespace

// The base class is initialised before commands_, so prepare_command_arg reads the list before the
// move empties it.
GroupCommandRequest::GroupCommandRequest(Protocol& protocol, Json::Value commands,
                                         std::string cmd_type)
    : CommandRequest(protocol, "GROUP", prepare_command_arg(commands), std::move(cmd_type)),
      commands_(std::move(commands)) {}

std::string GroupCommandRequest::command_key(const Json::Value& command) {
  if (command.isString()) return command.asString();
  if (!command.isArray() || command.empty()) throw CE30XException("a group command is neither a text nor a list");
  return text_of(command[0], "word");
}

std::string GroupCommandRequest::prepare_command_arg(const Json::Value& commands) {
  std::string out;
  for (const Json::Value& command : commands) {
    out += command_key(command) + "(";
    if (command.isArray() && command.size() > 1) out += text_of(command[1], "argument");
    out += ")";
  }
  return out;
}

std::tuple<std::string, Json::Value, size_t> GroupCommandRequest::read_value(
    const std::string& data) const {
  size_t open = data.find('(');
  if (open == std::string::npos || open == 0)
    throw CE30XException("Invalid group data " + quoted(data));
  std::string name = data.substr(0, open);
  Json::Value values(Json::arrayValue);
  for (;;) {
    // A value ends at the first ")", so an inner "(" stays part of it: "4001((1)" gives the text
    // "(1".
    const size_t close = data.find(')', open);
    if (close == std::string::npos) throw CE30XException("Invalid group data " + quoted(data));
    const std::string value = data.substr(open + 1, close - open - 1);
    if (is_error_value(value)) {
      module_logger().warning("value error " + name_ + " = " + value);
      values.append(Json::Value());
    } else {
      values.append(value);
    }
    open = close + 1;
    // The returned offset is the run's length: for "4001(1)(2)4003(3)" it is 10, where "4003"
    // begins.
    if (open >= data.size() || data[open] != '(') return {name, values, open};
  }
}

Json::Value GroupCommandRequest::parse_data(const std::string& data) const {
  Json::Value result(Json::objectValue);
  // Creating the keys first lets isMember below act as the filter for words that were not
  // requested.
  for (const Json::Value& command : commands_) result[command_key(command)] = Json::Value(Json::arrayValue);
  size_t index = 0;
  while (index < data.size()) {
    auto [name, values, length] = read_value(data.substr(index));
    // A run has at least a one-character name and both brackets, so index grows by three or more
    // and the loop ends.
    index += length;
    if (!result.isMember(name)) {
      module_logger().warning("invalid name " + quoted(name));
      continue;
    }
    Json::Value& list = result[name];
    for (const Json::Value& v : values) list.append(v);
  }
  return result;
}

}  // namespace emeter
