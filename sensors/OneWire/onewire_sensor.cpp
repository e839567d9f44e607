/*
 * Connects a sensor object to its bus device, with reads and writes taking different ways.
 * owread() builds a device path from owid and waits on the one process-wide reader, while
 * owwrite() runs its tool directly on the calling thread. Building a sensor creates that reader
 * through on_init(), and reads only borrow it, so none is started after shutdown_reader().
 * Failures in either direction are logged and turned into null or false.
 */
#include "sensors/OneWire/onewire_sensor.h"

#include <memory>
#include <mutex>

#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace sensors {

namespace {

// Also guards g_reader_settings, which is read when a reader is made.
std::mutex g_reader_mu;
onewire::OneWireReader::Settings g_reader_settings;
std::shared_ptr<onewire::OneWireReader> g_reader;  // guarded by g_reader_mu

// The reader of the process; with `create`, made and started when there is none. Reads
// never create one: after shutdown_reader() they answer null at once instead of starting
// a reader that nobody would stop.
std::shared_ptr<onewire::OneWireReader> shared_reader(bool create) {
  std::lock_guard<std::mutex> g(g_reader_mu);
  if (!g_reader && create) {
    auto r = std::make_shared<onewire::OneWireReader>(g_reader_settings,
                                                      &host::log::get_logger("onewiretpl"));
    r->start();
    // Stored only after start() succeeded: if that throws, no reader is kept and the next creating
    // call tries again.
    g_reader = std::move(r);
  }
  return g_reader;
}

std::string join_path(const std::vector<std::string>& path) {
  std::string s;
  // The separator goes between parts only, so {"a", "b"} becomes "a/b" and an empty path gives
  // empty text.
  for (const auto& p : path) s += (s.empty() ? "" : "/") + p;
  return s;
}

std::string path_text(const std::vector<std::string>& path) {
  Json::Value a(Json::arrayValue);
  for (const auto& p : path) a.append(p);
  return host::py_repr(a);
}

}  // namespace

void OneWireSensor::configure_reader(const onewire::OneWireReader::Settings& settings) {
  std::lock_guard<std::mutex> g(g_reader_mu);
  // An existing reader took its own copy of the settings when it was made and keeps it.
  g_reader_settings = settings;
}

// The reference does not share ownership, so it must not be used after shutdown_reader().
onewire::OneWireReader& OneWireSensor::reader() { return *shared_reader(true); }

void OneWireSensor::shutdown_reader() {
  std::shared_ptr<onewire::OneWireReader> r;
  {
    std::lock_guard<std::mutex> g(g_reader_mu);
    // Taken out under the lock but stopped outside it, so other threads can ask for the reader
    // while stop() joins its thread. They then find none, and reads already waiting hold their own
    // share until they return.
    r = std::move(g_reader);
  }
  if (r) r->stop();
}

bool OneWireSensor::reader_running() {
  std::lock_guard<std::mutex> g(g_reader_mu);
  return g_reader && g_reader->running();
}

OneWireSensor::OneWireSensor(sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                             std::string view_name_)
    : BaseSensor(c, h, std::move(view_name_)) {
  declare_attr("alias", "OW\\w{2}\\.\\d{3}");
  declare_attr("group", "OneWire");
  // Null until an id is set; owread() and owwrite() refuse to run while it is not a string.
  declare_attr("owid", Json::Value());
}

Json::Value OneWireSensor::template_iface() const {
  Json::Value t(Json::objectValue);
  t["owid"] = Json::Value();
  return t;
}

void OneWireSensor::on_init() {
  set_logger(host::log::get_logger("onewiretpl"));
  logger().info("Created OneWire sensor template for sensor id '" + id() + "', owid: '" +
                host::py_str(owid()) + "'");
  shared_reader(true);  // the first 1-Wire sensor of the process starts the reader
}

void OneWireSensor::start() {
  // The first pair comes from get_value(), which in this class answers from can_be_offline_
  // without asking the bus, so starting does not wait for a reader cycle.
  Json::Value val = get_value();
  sensorhub.put_value_pair(id(), sentrel::ValuePair(val, process_state(val)), true);
  BaseSensor::start();
}

Json::Value OneWireSensor::get_value() { return can_be_offline_ ? "n/a" : "ok"; }

Json::Value OneWireSensor::get_ifacespec_view() {
  Json::Value v(Json::objectValue);
  v["owid"] = owid();
  return v;
}

void OneWireSensor::set_owid(const std::string& new_owid) {
  // The attribute is set before serialize(), so the stored record carries the new id.
  set_attr("owid", new_owid);
  serialize();
}

Json::Value OneWireSensor::owread(const std::vector<std::string>& path) {
  const std::string sid = id();
  // Fetched once, so the path and the log lines of this read name the same id even if it is
  // changed meanwhile.
  const Json::Value ow = owid();
  const std::string head =
      "Read queued from OneWire sensor id '" + sid + "', owid: '" + host::py_str(ow) + "'";
  auto& log = logger();
  std::string device_path;
  try {
    // Thrown to reach the handler below, so that bad arguments are logged like other failures to
    // build the path and the caller gets null. For owid "28.A" and path {"temperature"} the result
    // is "/28.A/temperature".
    if (!ow.isString()) throw std::invalid_argument("the sensor has no 1-Wire id");
    if (path.empty()) throw std::invalid_argument("empty path");
    device_path = "/" + ow.asString() + "/" + join_path(path);
  } catch (...) {
    log.exception("Exception while queuing read from OneWire sensor id '" + sid + "', owid: '" +
                  host::py_str(ow) + "', path: " + path_text(path));
    log.error(head + " - lost");
    HOST_LOG_DEBUG(log, head + ", cmd: , result: 'None'");
    return Json::Value();
  }
  HOST_LOG_DEBUG(log, head + ", cmd: " + device_path);
  // Without a reader (after shutdown_reader) the read is over at once, like one that
  // waited while the reader stopped.
  onewire::OneWireReader::Outcome outcome = onewire::OneWireReader::Outcome::kStopped;
  std::optional<std::string> v;
  // The local shared pointer keeps the reader alive for the whole wait, even when
  // shutdown_reader() drops the global one.
  if (auto reader = shared_reader(false)) v = reader->read(device_path, &outcome);
  // An absent device ends as kDone with no value, so it gives null without an error line here; a
  // reader stop is logged as information only.
  if (outcome == onewire::OneWireReader::Outcome::kLost) log.error(head + " - lost");
  if (outcome == onewire::OneWireReader::Outcome::kTimedOut) log.error(head + " - timed out");
  if (outcome == onewire::OneWireReader::Outcome::kStopped) log.info(head + " - reader stopped");
  Json::Value result = v ? Json::Value(*v) : Json::Value();
  HOST_LOG_DEBUG(log, head + ", cmd: " + device_path + ", result: '" + host::py_str(result) + "'");
  return result;
}

bool OneWireSensor::owwrite(const std::vector<std::string>& path, const Json::Value& value) {
  const std::string sid = id();
  const Json::Value ow = owid();
  auto& log = logger();
  const std::string what = "OneWire sensor id '" + sid + "', owid: '" + host::py_str(ow) +
                           "', path: " + path_text(path);
  try {
    if (!ow.isString()) throw std::invalid_argument("the sensor has no 1-Wire id");
    if (path.empty()) throw std::invalid_argument("empty path");
    // Unlike in owread(), the path has no leading slash. The value is passed as a single argument,
    // so blanks in its text do not split it.
    onewire::ToolResult r = onewire::run_tool(
        CMD_OWWRITE, {ow.asString() + "/" + join_path(path), host::py_str(value)}, kWriteLimit);
    // The output is split into lines only when the debug text is wanted. "a\nb\n" gives "a", "b"
    // and a final empty piece, since what follows the last line end is kept too.
    if (log.debug_text_wanted()) {
      Json::Value lines(Json::arrayValue);
      size_t start = 0;
      for (;;) {
        size_t nl = r.out.find('\n', start);
        lines.append(r.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      log.debug("Write to " + what + ": " + host::py_repr(lines));
    }
    // A tool that did not start or was cut off has no exit status worth reporting, so those two
    // causes are named before the status.
    if (!r.started || r.timed_out || r.status != 0) {
      log.error("Write to " + what + " failed: " +
                (!r.started ? std::string("the tool could not be started")
                            : r.timed_out ? std::string("time limit reached")
                                          : "exit status " + std::to_string(r.status)));
      return false;
    }
    return true;
  } catch (...) {
    // Falls through to the false below, so an exception looks to the caller like a failed write.
    log.exception("Exception while write to " + what);
  }
  return false;
}

}  // namespace sensors
