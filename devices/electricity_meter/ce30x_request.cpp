/*
 * Builds the byte frames sent to a meter and turns its replies into JSON arrays. Both kinds of
 * request take the same path: prepare_request makes the bytes, the protocol's send_request_raw
 * exchanges them, and parse_reply checks and splits what came back. The identification leaves the
 * reading to the transport, while a command passes its own reader, which stops at the check
 * character. On the way a request reports arriving bytes to the protocol through note_reply. A
 * malformed frame raises CE30XException, but an error code inside a good frame becomes null with a
 * warning.
 */
#include "devices/electricity_meter/ce30x_request.h"

#include <chrono>

#include "devices/electricity_meter/ce30x_protocol.h"
#include "base/pyvalue.h"

namespace emeter {

host::log::Logger& module_logger() {
  // The static local looks the logger up once, on the first call; later calls reuse the reference.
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
    // An overrun leaves no reply to look at below, so the bytes have to be reported here before
    // the exception goes on; otherwise a babbling meter would count as silent.
    protocol_.note_reply();  // the meter chattered: it is there
    throw;
  }
  // An empty reply is not reported but is still parsed, so that the parser decides whether it is
  // an error; IDRequest throws on it.
  if (!reply.empty()) protocol_.note_reply();
  return parse_reply(reply);
}

namespace {
// The block check character of `n` bytes at `p`: their sum, seven bits.
char checksum_of(const char* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
  // Unsigned addition wraps at a power of two, so the low seven bits hold for any length. The
  // bytes 0x7F and 0x04 sum to 131 and give 3.
  return static_cast<char>(sum & 0x7F);
}
}  // namespace

char Request::calc_checksum(const std::string& data) { return checksum_of(data.data(), data.size()); }

// --- IDRequest ---

std::string IDRequest::prepare_request() const { return "/?" + address_ + "!\r\n"; }

Json::Value IDRequest::parse_reply(const std::string& reply) const {
  if (reply.empty()) throw CE30XException("Can't get id message");
  if (reply[0] != '/') throw CE30XException("Invalid id message start " + quoted(reply));
  // The first CR LF ends the message and whatever follows it is ignored. The slash at index 0
  // means the terminator is found at 1 or later, so end - 1 below cannot wrap.
  const size_t end = reply.find("\r\n");
  if (end == std::string::npos)
    throw CE30XException("Invalid id message format " + quoted(reply) + ". Terminator not found");
  const std::string message = reply.substr(1, end - 1);
  // Four characters are the least that fill the first two fields. With exactly four, substr(4)
  // further down yields an empty identification instead of throwing.
  if (message.size() < 4) throw CE30XException("Invalid id message format " + quoted(reply));
  Json::Value record(Json::arrayValue);
  record.append(message.substr(0, 3));
  record.append(message.substr(3, 1));
  if (message.size() > 4 && message[4] == '\\') {
    // The backslash needs a character after it. Six characters also keep substr(6) within range:
    // "ABC5\2" gives the mode "2" and an empty identification, "ABC5\2XYZ" gives "XYZ".
    if (message.size() < 6) throw CE30XException("Invalid id message format " + quoted(reply));
    record.append(message.substr(5, 1));
    record.append(message.substr(6));
  } else {
    // The null holds the place of the absent mode character, so the identification stays at index
    // 3, where CE30XMeterDriver::get_id takes it.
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
  // Header "/?<address>!" SOH, body <type> STX <name>(<arg>) ETX, then the body's check.
  std::string frame;
  frame.reserve(address_.size() + cmd_type_.size() + name_.size() + arg_.size() + 8);
  frame += "/?";
  frame += address_;
  frame += '!';
  frame += SOH;
  // The sum starts here, after SOH. For "VOLTA" without an address the header is 4 bytes and the
  // summed body 11, and the check character makes 16.
  const size_t body = frame.size();
  frame += cmd_type_;
  frame += STX;
  frame += name_;
  frame += '(';
  frame += arg_;
  frame += ')';
  frame += ETX;
  frame += checksum_of(frame.data() + body, frame.size() - body);
  return frame;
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
    // The clock is looked at between reads and does not interrupt one, so the call can outlast
    // read_timeout by the length of a blocked read.
    if (elapsed.count() > read_timeout) throw CE30XException("read_frame timeout");
    // Tested before the next read, so a frame that is complete at exactly kMaxFrameBytes is still
    // returned.
    if (frame.size() >= kMaxFrameBytes) throw CE30XException("read_frame overflow");
    // Reading single bytes leaves anything after the check character unread in the port.
    const std::string c = read(1);
    if (c.empty()) throw CE30XException("read_frame error");
    frame += c[0];
    switch (state) {
      case State::kBeforeStx:
        // Whatever else comes first, a NAK included, ends the read at once with this text.
        if (c[0] != STX) throw CE30XException("STX not found");
        state = State::kInData;
        break;
      case State::kInData:
        if (c[0] == ETX) state = State::kCheckNext;
        break;
      case State::kCheckNext:
        // The byte after ETX is accepted whatever its value, so a check character equal to ETX
        // ends the frame too. Comparing it is left to parse_frame.
        return frame;
    }
  }
}

std::string CommandRequest::parse_frame(const std::string& reply) const {
  if (reply.empty()) throw CE30XException("No data");
  if (reply[0] == NAK) throw CE30XException("NAK received");
  if (reply[0] != STX) throw CE30XException("STX not found");
  // The first ETX closes the data, and bytes beyond the check character are ignored. For an empty
  // block etx is 1 and the result is an empty string.
  const size_t etx = reply.find(ETX, 1);
  if (etx == std::string::npos) throw CE30XException("ETX not found");
  if (etx + 1 >= reply.size()) throw CE30XException("BCC not found");
  // The check covers the data and the ETX: bytes 1 through etx.
  if (checksum_of(reply.data() + 1, etx) != reply[etx + 1])
    throw CE30XException("Invalid checksum in reply");
  return reply.substr(1, etx - 1);
}

namespace {

// E or ERR, then one or more digits; like a regular expression's "$", a single final
// line feed is allowed after them.
bool is_error_text(const char* v, size_t n) {
  if (n > 0 && v[n - 1] == '\n') --n;
  size_t at = 0;
  // The longer prefix is tried first: taking just the E of "ERR12" would leave "RR12", which fails
  // the digit test.
  if (n >= 3 && v[0] == 'E' && v[1] == 'R' && v[2] == 'R')
    at = 3;
  else if (n >= 1 && v[0] == 'E')
    at = 1;
  else
    return false;
  // Letters without digits, such as "E" or "ERR", are ordinary values.
  if (at == n) return false;
  for (size_t i = at; i < n; ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

// "(value)" with no parenthesis inside the value: true, and where the value lies, when the
// `n` bytes at `text` are that.
bool bracketed(const char* text, size_t n, const char** value, size_t* value_size) {
  if (n < 2 || text[0] != '(' || text[n - 1] != ')') return false;
  // Without this scan "(1)(2)" would pass, since it starts and ends with the right characters.
  for (size_t i = 1; i + 1 < n; ++i)
    if (text[i] == '(' || text[i] == ')') return false;
  *value = text + 1;
  *value_size = n - 2;
  return true;
}

}  // namespace

bool CommandRequest::is_error_value(const std::string& value) {
  return is_error_text(value.data(), value.size());
}

Json::Value CommandRequest::parse_data(const std::string& data) const {
  Json::Value values(Json::arrayValue);
  // One line: the command word in front of the value is optional; it is taken literally.
  auto take_line = [&](const char* line, size_t n) {
    const char* value = nullptr;
    size_t value_size = 0;
    // The length test must precede compare, which reads name_.size() bytes from the line. If the
    // name matches but the rest is not bracketed, the whole line is tried as a bare value:
    // "VOLTA(1)(2)" fails both ways.
    const bool named = !name_.empty() && n >= name_.size() &&
                       name_.compare(0, name_.size(), line, name_.size()) == 0 &&
                       bracketed(line + name_.size(), n - name_.size(), &value, &value_size);
    if (!named && !bracketed(line, n, &value, &value_size)) {
      module_logger().warning("invalid value format " + quoted(std::string(line, n)));
      // A null is stored rather than the line dropped, so later values keep their index.
      values.append(Json::Value());
    } else if (is_error_text(value, value_size)) {
      module_logger().warning("value error " + name_ + " = " + std::string(value, value_size));
      values.append(Json::Value());
    } else {
      // The two-pointer constructor takes the length from the range, so a zero byte inside the
      // value survives.
      values.append(Json::Value(value, value + value_size));
    }
  };
  // Lines end at LF, CR or CR LF; a final break starts no line.
  const char* d = data.data();
  const size_t n = data.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    if (d[i] == '\r' || d[i] == '\n') {
      take_line(d + start, i - start);
      // CR LF is stepped over as one break; counted as two it would add an empty line and with it
      // a null. Two line feeds in a row do produce that empty line.
      if (d[i] == '\r' && i + 1 < n && d[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < n) take_line(d + start, n - start);
  return values;
}

Json::Value CommandRequest::parse_reply(const std::string& reply) const {
  std::string data;
  try {
    data = parse_frame(reply);
  } catch (const CE30XException& e) {
    // The raw reply is put into the message because parse_frame's own texts do not show what was
    // received.
    throw CE30XException("Invalid frame " + quoted(reply) + ": " + e.what());
  }
  return parse_data(data);
}

Json::Value CommandRequest::send_request() {
  Protocol& protocol = protocol_;
  auto reader = [&protocol](devices::SerialPort& port, double read_timeout) {
    return read_frame(
        [&port, &protocol](size_t count) {
          std::string got = port.read(count);
          // Reported from inside the reader because read_frame throws on a partial frame and then
          // no reply reaches this method. A single stray byte is thus enough to count the meter as
          // present.
          if (!got.empty()) protocol.note_reply();
          return got;
        },
        read_timeout);
  };
  return parse_reply(protocol_.send_request_raw(prepare_request(), reader));
}

}  // namespace emeter
