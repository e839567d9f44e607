/*
 * Turns trap events into sendables and sends each by running an external trap tool.
 * create_sendable() packs an event into a map with the keys that serialize() writes, so new and
 * stored traps go through one constructor and its checks. send() then reads the current
 * configuration, writes the community to the tool's private file, builds the command line and runs
 * it. The traps of one sender share its counter and tool settings. A normal return from send()
 * means the trap is finished, a SendException that it failed.
 */
#include "services/snmp/trap_sender.h"

#include <stdexcept>

#include "sentrel/events.h"
#include "base/execute_cmd.h"
#include "base/files.h"
#include "base/pyvalue.h"
#include "services/snmp/snmp_community.h"
#include "host/snmp_oid.h"
#include "host/snmp_settings.h"
#include "common/syspaths.h"

namespace services {

namespace {

constexpr const char* kLoggerName = "snmpsvc";

std::string argv_text(const std::vector<std::string>& argv) {
  Json::Value list(Json::arrayValue);
  for (const auto& a : argv) list.append(a);
  return host::py_repr(list);
}

}  // namespace

// The first call returns the starting value unchanged; later ones count up and wrap after the
// maximum. With a maximum of 3, the value 3 is followed by 0.
std::uint64_t Counter::next() {
  std::lock_guard<std::mutex> g(mu_);
  if (!drawn_) {
    drawn_ = true;
    return value_;
  }
  value_ = value_ >= max_value_ ? 0 : value_ + 1;
  return value_;
}

std::string Trap::COUNTER_OID() { return std::string(host::SNMP_ENTERPRISE_OID) + ".3.1.3.1"; }

Trap::Trap(SnmpConfigSource config, std::shared_ptr<Counter> counter,
           std::shared_ptr<const TrapToolSettings> tool, const Json::Value& serialized)
    : Sendable(serialized),
      config_(std::move(config)),
      counter_(std::move(counter)),
      tool_(std::move(tool)),
      logger_(host::log::get_logger(kLoggerName)) {
  if (!serialized.isObject()) throw std::invalid_argument("a stored trap must be a map");
  for (const char* key : {"recipient", "oid", "values"})
    if (!serialized.isMember(key)) throw std::invalid_argument(std::string("trap without '") + key + "'");
  recipient = host::py_str(serialized["recipient"]);
  oid = host::py_str(serialized["oid"]);
  // Not checked here to be a list; format_values() does that when the trap is sent.
  values = serialized["values"];
  inform = serialized.isMember("inform") && host::py_truth(serialized["inform"]);
}

Json::Value Trap::serialize() const {
  Json::Value v = Sendable::serialize();
  v["recipient"] = recipient;
  v["oid"] = oid;
  v["values"] = values;
  v["inform"] = inform;
  return v;
}

std::string Trap::text() const { return oid + " " + recipient + " " + host::py_repr(values); }

std::vector<std::vector<std::string>> Trap::format_values() {
  logger_.debug("format_values");
  if (!values.isArray()) throw std::invalid_argument("trap values are not a list");
  std::vector<std::vector<std::string>> out;
  // The counter binding comes first and is drawn anew on each call, so sending the same trap twice
  // gives two numbers.
  out.push_back({COUNTER_OID(), "u", std::to_string(counter_->next())});
  for (const Json::Value& rec : values) {
    try {
      if (!rec.isObject()) throw std::invalid_argument("binding is not a map: " + host::py_repr(rec));
      for (const char* key : {"oid", "type", "value"})
        if (!rec.isMember(key))
          throw std::invalid_argument(std::string("binding without '") + key + "': " + host::py_repr(rec));
      out.push_back({host::py_str(rec["oid"]), host::py_str(rec["type"]), host::py_str(rec["value"])});
    } catch (...) {
      // A faulty binding is logged and left out while the others still go: of three records with
      // one lacking "type", the trap carries the counter and two bindings.
      logger_.exception("");
    }
  }
  HOST_LOG_DEBUG(logger_, [&] {
    Json::Value shown(Json::arrayValue);
    for (const auto& t : out) {
      Json::Value triple(Json::arrayValue);
      for (const auto& s : t) triple.append(s);
      shown.append(triple);
    }
    return "formated values " + host::py_repr(shown);
  }());
  return out;
}

std::vector<std::string> Trap::create_command() {
  logger_.debug("create command");
  std::vector<std::string> cmd = {tool_->program, "-t", std::to_string(TIMEOUT), "-r", "1",
                                  "-v", "2c"};
  if (inform) cmd.push_back("-Ci");
  // Options end here: the recipient and the bindings are data.
  cmd.push_back("--");
  // With one valid binding, nine arguments follow "--": recipient, empty uptime, oid, the
  // counter's triple and the binding's triple.
  cmd.push_back(recipient);
  cmd.push_back("");  // uptime: the tool takes the system's own
  cmd.push_back(oid);
  for (const auto& triple : format_values()) cmd.insert(cmd.end(), triple.begin(), triple.end());
  return cmd;
}

// The community travels in this file and not in the arguments, which can show up in the process
// list and which send() writes to the log. It must have passed community_refusal(), since it is
// inserted as is.
void Trap::write_tool_conf(const std::string& community) const {
  const std::string dir = syspaths::path(tool_->conf_dir);
  base::ensure_private_dir(dir);
  // "mibs :" loads no MIB, so the tool prints only its own messages.
  base::write_file_atomically(dir + "/snmp.conf", "defCommunity " + community + "\nmibs :\n", 0600);
}

void Trap::send() {
  logger_.debug("sending trap " + text());
  const Json::Value conf = get_config();
  if (!conf.isObject()) {
    logger_.warning("no SNMP configuration: trap " + text() + " finished unsent");
    return;
  }
  // With SNMP off the trap ends here unsent and, as no exception is thrown, counts as finished.
  if (!host::py_truth(conf.get("enabled", Json::Value()))) return;

  // Declared outside the try so that the exception at the end can carry the tool's output; it is
  // empty when the failure came before the tool had finished.
  std::string out;
  try {
    const std::string community =
        clean_community(conf.get("trapcom", Json::Value(host::snmp_settings::DEFAULT_TRAPCOM)));
    const std::string refusal = community_refusal(community);
    if (!refusal.empty()) throw std::invalid_argument("trap community " + refusal);
    write_tool_conf(community);
    const std::vector<std::string> cmd = create_command();
    logger_.debug("execute command '" + argv_text(cmd) + "'");
    const std::string dir = syspaths::path(tool_->conf_dir);
    const host::CmdResult res =
        host::execute_cmd(cmd, std::nullopt,
                          {{"SNMPCONFPATH", dir}, {"SNMP_PERSISTENT_DIR", dir + "/persist"}});
    out = res.output;
    logger_.debug("returncode = " + std::to_string(res.code) + ", out = '" + out + "'");
    if (res.code == 0) {
      logger_.debug("trap " + text() + " is successfully sent");
      return;
    }
  } catch (...) {
    logger_.exception("error while sending trap " + text());
  }
  throw host::SendException("error while sending trap: " + out);
}

TrapSender::TrapSender(host::ServiceManager& serviceman, SnmpConfigSource config,
                       TrapToolSettings tool, Options options)
    : Sender(serviceman, EVENT_NAME, DB_DIR, options),
      counter(std::make_shared<Counter>(COUNTER_MAX)),
      config_(std::move(config)),
      tool_(std::make_shared<const TrapToolSettings>(std::move(tool))),
      logger_(host::log::get_logger(kLoggerName)) {}

// Stops while counter, config_ and tool_ still exist, since the overrides below use them.
TrapSender::~TrapSender() { stop(); }

std::unique_ptr<host::Sendable> TrapSender::create_sendable(sentrel::Message& event) {
  try {
    // An event of another type makes this cast throw std::bad_cast, which is logged and passed on
    // to the caller.
    auto& trap = dynamic_cast<sentrel::EventSendTrap&>(event);
    Json::Value serialized(Json::objectValue);
    serialized["recipient"] = trap.recipient;
    serialized["oid"] = trap.oid;
    serialized["values"] = trap.values;
    serialized["inform"] = trap.inform;
    return std::make_unique<Trap>(config_, counter, tool_, serialized);
  } catch (...) {
    logger_.exception("Trap object exception");
    throw;
  }
}

std::unique_ptr<host::Sendable> TrapSender::deserialize(const Json::Value& serialized) {
  return std::make_unique<Trap>(config_, counter, tool_, serialized);
}

}  // namespace services
