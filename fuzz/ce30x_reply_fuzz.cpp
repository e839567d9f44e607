// The CE303/CE304 electricity meters' replies, as a meter on the serial line sends them.
// The first byte picks the reader, the rest is the reply:
//   0  the identification reply (IDRequest::parse_reply);
//   1  a command reply frame (CommandRequest::parse_reply: frame checks, then the values);
//   2  a command reply frame read byte by byte off the line (CommandRequest::read_frame),
//      then parsed as in 1;
//   3  a group reply frame (GroupCommandRequest::parse_reply) for a fixed group.
// Bit 2 of the first byte wraps the rest in a frame with the right check character, so
// that the value parsing behind the frame checks is reached too.
//
// Failures may only be CE30XException. What parses has the shape the drivers rely on: an
// identification of four parts; a list of texts or nulls; for a group, one such list under
// each command word asked for and no other key.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "devices/electricity_meter/ce30x_protocol.h"
#include "devices/electricity_meter/ce30x_request.h"
#include "devices/electricity_meter/group_request.h"

namespace {

bool texts_or_nulls(const Json::Value& v) {
  if (!v.isArray()) return false;
  for (const Json::Value& e : v)
    if (!e.isString() && !e.isNull()) return false;
  return true;
}

Json::Value group_commands() {
  Json::Value commands(Json::arrayValue);
  commands.append("4001");
  Json::Value with_arg(Json::arrayValue);
  with_arg.append("4003");
  with_arg.append("F");
  commands.append(with_arg);
  commands.append("VOLTA");
  return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static emeter::Protocol* protocol =
      new emeter::Protocol(nullptr, std::make_shared<std::mutex>());
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode & 4) {
    const std::string body = reply + emeter::Request::ETX;
    reply = emeter::Request::STX + body + emeter::Request::calc_checksum(body);
  }
  try {
    switch (mode & 3) {
      case 0: {
        const Json::Value id = emeter::IDRequest(*protocol).parse_reply(reply);
        if (!id.isArray() || id.size() != 4) std::abort();
        break;
      }
      case 1: {
        const Json::Value values = emeter::CommandRequest(*protocol, "VOLTA").parse_reply(reply);
        if (!texts_or_nulls(values)) std::abort();
        break;
      }
      case 2: {
        size_t at = 0;
        const std::string frame = emeter::CommandRequest::read_frame(
            [&](size_t count) {
              const std::string piece = reply.substr(at, count);
              at += piece.size();
              return piece;
            },
            3600);
        if (reply.compare(0, frame.size(), frame) != 0) std::abort();
        const Json::Value values = emeter::CommandRequest(*protocol, "VOLTA").parse_reply(frame);
        if (!texts_or_nulls(values)) std::abort();
        break;
      }
      case 3: {
        const Json::Value groups =
            emeter::GroupCommandRequest(*protocol, group_commands()).parse_reply(reply);
        if (!groups.isObject() || groups.size() != 3) std::abort();
        for (const char* key : {"4001", "4003", "VOLTA"})
          if (!texts_or_nulls(groups[key])) std::abort();
        break;
      }
    }
  } catch (const emeter::CE30XException&) {
  }
  return 0;
}
