// GroupCommandRequest: several meter commands in one exchange (CE303). The request is a
// command request named "GROUP" whose argument lists the commands one after the other,
// "4001()4003(F)"; the reply's data block holds runs "4001(230.1)(229.8)4003(1.5)...",
// each a command word followed by that command's values.
//
// A command is a text (the word alone) or an array [word, arg, ...] (further elements
// ignored). Replies are filed under the word alone (the command key): the group result is
// a JSON object with one array per distinct key of the request, also for keys the reply
// leaves out (empty), holding the texts of the runs in reply order, null for an error value.
//
// Failures: a run without a name, without "(" or without its ")" makes the whole reply
// invalid, CE30XException "Invalid group data {0}" (the rest of the block from that run,
// quoted); the protocol repeats the request. Warnings: "invalid name {0}" for a run of a
// word not asked for (its values dropped), "value error GROUP = {1}" for an error value.
// Frame faults are those of CommandRequest. Same threads as CommandRequest.
#pragma once

#include <tuple>

#include "devices/electricity_meter/ce30x_request.h"

namespace emeter {

class GroupCommandRequest : public CommandRequest {
 public:
  GroupCommandRequest(Protocol& protocol, Json::Value commands, std::string cmd_type = "R1");

  // The group argument: "{word}({arg})" per command, nothing between them.
  static std::string prepare_command_arg(const Json::Value& commands);
  // The key under which the replies of `command` are filed.
  static std::string command_key(const Json::Value& command);

  Json::Value parse_data(const std::string& data) const override;
  // The run at the start of `data`: its name, its values and its length.
  std::tuple<std::string, Json::Value, size_t> read_value(const std::string& data) const;

  const Json::Value& commands() const { return commands_; }

 private:
  const Json::Value commands_;
};

}  // namespace emeter
