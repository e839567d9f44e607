// Protocol: the request transport of a CE303/CE304 driver. It is the serial transport
// base (port, device lock, echo, retries, reopening) with the request types of the meter:
//   "ID"        -> IDRequest                    (get_id)
//   "CMD"       -> CommandRequest(name, arg="", cmd_type="R1")   (execute_cmd)
//   "GROUP_CMD" -> GroupCommandRequest(commands, cmd_type="R1")  (execute_group_cmd)
// any other type fails at once with CE30XException "Invalid request type {0}". Every line
// it writes, the base's included, goes to the driver module's logger.
//
// Each call also tells whether the meter sent any byte in any of its tries
// (last_call_silent()), so a driver can give up on a meter that is not on the line.
//
// Built by the driver's get_protocol while the driver is constructed; used only from the
// driver's polling thread.
#pragma once

#include "devices/electricity_meter/ce30x_request.h"
#include "devices/electricity_meter/group_request.h"
#include "devices/serial_protocol.h"

namespace emeter {

class Protocol : public devices::SerialProtocolBase {
 public:
  Protocol(SerialFunc serial_func, std::shared_ptr<std::mutex> lock, std::string address = "",
           bool echo = true, int retries = 3, bool log_errors = true, double read_timeout = 2,
           int reopen_serial_errors = 10);

  // args: the further arguments of the request's constructor, in order.
  std::unique_ptr<devices::SerialProtocolBase::Request> create_request(
      const std::string& req_type, const Json::Value& args) override;

  // The identification record (IDRequest::parse_reply).
  Json::Value get_id();
  // The command values of one command.
  Json::Value execute_cmd(const std::string& name, const std::string& arg = "",
                          const std::string& cmd_type = "R1");
  // The group result of one group of commands.
  Json::Value execute_group_cmd(const Json::Value& commands, const std::string& cmd_type = "R1");

  // True when the meter sent nothing at all during the last of the three calls above.
  bool last_call_silent() const { return !heard_; }
  // Called by the requests for every byte of a reply.
  void note_reply() { heard_ = true; }

 private:
  Json::Value call(const std::string& req_type, const Json::Value& args);
  bool heard_ = false;
};

}  // namespace emeter
