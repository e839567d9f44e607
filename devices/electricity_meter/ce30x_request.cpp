#include "ce30x_request.h"

#include <chrono>

#include "ce30x_protocol.h"
#include "pyvalue.h"

namespace emeter {

host::log::Logger& module_logger() {
  static host::log::Logger& logger = host::log::get_logger("electricity_meter.emeterdrv");
  return logger;
}

std::string quoted(const std::string& bytes) { return host::py_bytes_repr(bytes); }

// --- Request ---

Request::Request(Protocol& protocol) : protocol_(protocol), address_(protocol.address()) {}

Json::Value Request::parse_reply(const std::string& reply) const {
  (void)reply;
  return Json::Value(Json::arrayValue);
}

Json::Value Request::send_request() {
  std::string reply;
  try {
    reply = protocol_.send_request_raw(prepare_request());
  } catch (const devices::ReplyOverrun&) {
    protocol_.note_reply();  // the meter chattered: it is there
    throw;
  }
  if (!reply.empty()) protocol_.note_reply();
  return parse_reply(reply);
}

char Request::calc_checksum(const std::string& data) {
  unsigned sum = 0;
  for (unsigned char c : data) sum += c;
  return static_cast<char>(sum & 0x7F);
}

// --- IDRequest ---

std::string IDRequest::prepare_request() const { return "/?" + address_ + "!\r\n"; }

Json::Value IDRequest::parse_reply(const std::string& reply) const {
  if (reply.empty()) throw CE30XException("Can't get id message");
  if (reply[0] != '/') throw CE30XException("Invalid id message start " + quoted(reply));
  const size_t end = reply.find("\r\n");
  if (end == std::string::npos)
    throw CE30XException("Invalid id message format " + quoted(reply) + ". Terminator not found");
  const std::string message = reply.substr(1, end - 1);
  if (message.size() < 4) throw CE30XException("Invalid id message format " + quoted(reply));
  Json::Value record(Json::arrayValue);
  record.append(message.substr(0, 3));
  record.append(message.substr(3, 1));
  if (message.size() > 4 && message[4] == '\\') {
    if (message.size() < 6) throw CE30XException("Invalid id message format " + quoted(reply));
    record.append(message.substr(5, 1));
    record.append(message.substr(6));
  } else {
    record.append(Json::Value());
    record.append(message.substr(4));
  }
  std::string printed = "(";
  for (Json::ArrayIndex i = 0; i < record.size(); ++i) {
    if (i) printed += ", ";
    printed += record[i].isNull() ? "None" : quoted(record[i].asString());
  }
  module_logger().debug("id_message = " + printed + ")");
  return record;
}

// --- CommandRequest ---

CommandRequest::CommandRequest(Protocol& protocol, std::string name, std::string arg,
                               std::string cmd_type)
    : Request(protocol), name_(std::move(name)), arg_(std::move(arg)), cmd_type_(std::move(cmd_type)) {}

std::string CommandRequest::prepare_request() const {
  const std::string header = "/?" + address_ + "!" + SOH;
  const std::string body = cmd_type_ + STX + name_ + "(" + arg_ + ")" + ETX;
  return header + body + calc_checksum(body);
}

std::string CommandRequest::read_frame(devices::SerialPort& port, double read_timeout) const {
  return read_frame([&port](size_t count) { return port.read(count); }, read_timeout);
}

std::string CommandRequest::read_frame(const ReadFn& read, double read_timeout) {
  enum class State { kBeforeStx, kInData, kCheckNext };
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::string frame;
  State state = State::kBeforeStx;
  for (;;) {
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (elapsed.count() > read_timeout) throw CE30XException("read_frame timeout");
    if (frame.size() >= kMaxFrameBytes) throw CE30XException("read_frame overflow");
    const std::string c = read(1);
    if (c.empty()) throw CE30XException("read_frame error");
    frame += c[0];
    switch (state) {
      case State::kBeforeStx:
        if (c[0] != STX) throw CE30XException("STX not found");
        state = State::kInData;
        break;
      case State::kInData:
        if (c[0] == ETX) state = State::kCheckNext;
        break;
      case State::kCheckNext:
        return frame;
    }
  }
}

std::string CommandRequest::parse_frame(const std::string& reply) const {
  if (reply.empty()) throw CE30XException("No data");
  if (reply[0] == NAK) throw CE30XException("NAK received");
  if (reply[0] != STX) throw CE30XException("STX not found");
  const size_t etx = reply.find(ETX, 1);
  if (etx == std::string::npos) throw CE30XException("ETX not found");
  if (etx + 1 >= reply.size()) throw CE30XException("BCC not found");
  const std::string data = reply.substr(1, etx - 1);
  if (calc_checksum(data + ETX) != reply[etx + 1])
    throw CE30XException("Invalid checksum in reply");
  return data;
}

bool CommandRequest::is_error_value(const std::string& value) {
  // E or ERR, then one or more digits; like a regular expression's "$", a single final
  // line feed is allowed after them.
  std::string v = value;
  if (!v.empty() && v.back() == '\n') v.pop_back();
  size_t at = 0;
  if (v.compare(0, 3, "ERR") == 0)
    at = 3;
  else if (v.compare(0, 1, "E") == 0)
    at = 1;
  else
    return false;
  if (at == v.size()) return false;
  for (size_t i = at; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

namespace {

// The lines of a data block, split at LF, CR or CR LF; a final break starts no line.
std::vector<std::string> split_lines(const std::string& data) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] == '\r' || data[i] == '\n') {
      lines.push_back(data.substr(start, i - start));
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < data.size()) lines.push_back(data.substr(start));
  return lines;
}

// "(value)" with no parenthesis inside the value; true and the value when `text` is that.
bool bracketed(const std::string& text, std::string* value) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
  std::string inner = text.substr(1, text.size() - 2);
  if (inner.find_first_of("()") != std::string::npos) return false;
  *value = std::move(inner);
  return true;
}

}  // namespace

Json::Value CommandRequest::parse_data(const std::string& data) const {
  Json::Value values(Json::arrayValue);
  for (const std::string& line : split_lines(data)) {
    // The command word in front of the value is optional; it is taken literally.
    std::string value;
    const bool named = !name_.empty() && line.compare(0, name_.size(), name_) == 0 &&
                       bracketed(line.substr(name_.size()), &value);
    if (!named && !bracketed(line, &value)) {
      module_logger().warning("invalid value format " + quoted(line));
      values.append(Json::Value());
    } else if (is_error_value(value)) {
      module_logger().warning("value error " + name_ + " = " + value);
      values.append(Json::Value());
    } else {
      values.append(value);
    }
  }
  return values;
}

Json::Value CommandRequest::parse_reply(const std::string& reply) const {
  std::string data;
  try {
    data = parse_frame(reply);
  } catch (const CE30XException& e) {
    throw CE30XException("Invalid frame " + quoted(reply) + ": " + e.what());
  }
  return parse_data(data);
}

Json::Value CommandRequest::send_request() {
  Protocol& protocol = protocol_;
  auto reader = [this, &protocol](devices::SerialPort& port, double read_timeout) {
    return read_frame(
        [&port, &protocol](size_t count) {
          std::string got = port.read(count);
          if (!got.empty()) protocol.note_reply();
          return got;
        },
        read_timeout);
  };
  return parse_reply(protocol_.send_request_raw(prepare_request(), reader));
}

}  // namespace emeter
