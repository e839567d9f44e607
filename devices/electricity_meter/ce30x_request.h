// The requests of the CE303/CE304 readout protocol: the frames sent to a meter and the
// parsing of its replies. Every text here is a byte string (one character, one byte).
//
//  - IDRequest: "/?{address}!\r\n"; the reply is read until the line falls silent and
//    parsed into the identification record [manufacturer, baud character, mode character
//    or null, identification].
//  - CommandRequest: "/?{address}!" SOH "{cmd_type}" STX "{name}({arg})" ETX BCC; the
//    reply frame STX data ETX BCC is read byte by byte up to its check character
//    (read_frame), checked (parse_frame) and split into the command values: a JSON array
//    with one text (or null for an error code or an unreadable line) per line.
//  - GroupCommandRequest (group_request.h) reuses the command frame.
//
// The block check character is the arithmetic sum of the checked bytes modulo 128 (after
// SOH up to and including ETX in a request, after STX up to and including the first ETX
// in a reply). Check characters 0x00 and 0x03 are ordinary bytes.
//
// Failures of framing and parsing are CE30XException with fixed texts; the request logs
// nothing of its own (value-level warnings aside). A request belongs to one call of the
// Protocol (ce30x_protocol.h) on the driver's polling thread; it may be sent any number
// of times and keeps nothing between sends.
#pragma once

#include <json/value.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "base/logging.h"
#include "devices/serial_port.h"
#include "devices/serial_protocol.h"

namespace emeter {

class Protocol;

class CE30XException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The logger of the driver module (requests, protocol and drivers).
host::log::Logger& module_logger();

// The quoted printable form of a byte string in log lines and messages: '\x02VOLTA(1)\x03_'.
std::string quoted(const std::string& bytes);

class Request : public devices::SerialProtocolBase::Request {
 public:
  static constexpr char SOH = 0x01;
  static constexpr char STX = 0x02;
  static constexpr char ETX = 0x03;
  static constexpr char ACK = 0x06;
  static constexpr char NAK = 0x15;

  explicit Request(Protocol& protocol);

  // Hooks: the bytes to send, and the result of a reply.
  virtual std::string prepare_request() const { return ""; }
  virtual Json::Value parse_reply(const std::string& reply) const;
  // One exchange: the reply read until silence, parsed.
  Json::Value send_request() override;

  // The block check character of `data`.
  static char calc_checksum(const std::string& data);

  const std::string& address() const { return address_; }

 protected:
  Protocol& protocol_;
  const std::string address_;  // copied from the protocol when the request is made
};

class IDRequest : public Request {
 public:
  using Request::Request;
  std::string prepare_request() const override;
  // [manufacturer, baud character, mode character or null, identification].
  Json::Value parse_reply(const std::string& reply) const override;
};

class CommandRequest : public Request {
 public:
  // A reply frame longer than this fails ("read_frame overflow").
  static constexpr size_t kMaxFrameBytes = 4096;
  // Reads at most `count` bytes; empty when nothing came within the port's time-out.
  using ReadFn = std::function<std::string(size_t count)>;

  CommandRequest(Protocol& protocol, std::string name, std::string arg = "",
                 std::string cmd_type = "R1");

  std::string prepare_request() const override;
  // The frame from STX through the check character. The deadline (`read_timeout`
  // seconds, monotonic clock) is tested before every read.
  std::string read_frame(devices::SerialPort& port, double read_timeout) const;
  static std::string read_frame(const ReadFn& read, double read_timeout);
  // The data block between STX and the first ETX, after the checks.
  std::string parse_frame(const std::string& reply) const;
  static bool is_error_value(const std::string& value);
  // The command values of a data block.
  virtual Json::Value parse_data(const std::string& data) const;
  // parse_frame then parse_data; a frame fault becomes "Invalid frame {0}: {1}".
  Json::Value parse_reply(const std::string& reply) const override;
  // One exchange with read_frame as the reader.
  Json::Value send_request() override;

  const std::string& name() const { return name_; }
  const std::string& arg() const { return arg_; }
  const std::string& cmd_type() const { return cmd_type_; }

 protected:
  const std::string name_;
  const std::string arg_;
  const std::string cmd_type_;
};

}  // namespace emeter
