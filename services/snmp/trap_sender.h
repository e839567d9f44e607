// The SNMP service's trap sender (module snmpsvc): traps and informs that notifications ask
// for, queued on disk and sent with net-snmp's snmptrap, each with a sequence number.
//
// A request is the action EventSendTrap (recipient, oid, values, inform). TrapSender, on the
// host's Sender base, makes a Trap of it, keeps it under "/mnt/storage/trap_db/" and calls
// Trap::send() until an attempt succeeds. Every attempt reads the SNMP service's current
// ['snmp'] node: with `enabled` not true the trap is finished unsent (no number drawn); with
// no node at all it is finished unsent with a warning; otherwise snmptrap runs once:
//
//   snmptrap -t 5 -r 1 -v 2c [-Ci] -- <recipient> "" <oid> E.3.1.3.1 u <n> <oid type value>...
//
// with E = SNMP_ENTERPRISE_OID and n drawn from the sender's Counter at every attempt.
// Everything after "--" is data: a recipient that looks like an option stays a recipient.
// The community (`trapcom`, "tormel" when absent) never appears on the command line, which
// every user can read: it goes into a private snmp.conf (0600, in a 0700 folder) that the
// tool is pointed at by SNMPCONFPATH. A community that community_refusal() refuses fails
// the attempt, so the trap waits for a valid one.
//
// Threads: create_sendable() on the action queue's consumer thread; send() on the sender's
// thread; the counter draws under a lock.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "host/sender.h"
#include "host/serviceman.h"

namespace services {

// Sequence numbers: the first draw gives 0; each later one adds 1 and wraps to 0 after
// `max_value` (so max_value itself is given once per cycle).
class Counter {
 public:
  explicit Counter(std::uint64_t max_value) : max_value_(max_value) {}
  std::uint64_t next();

 private:
  std::mutex mu_;
  const std::uint64_t max_value_;
  std::uint64_t value_ = 0;
  bool drawn_ = false;
};

// The ['snmp'] node as the SNMP service last read it (null: no node).
using SnmpConfigSource = std::function<Json::Value()>;

struct TrapToolSettings {
  std::string program = "/usr/bin/snmptrap";
  // Private folder of the tool's snmp.conf (a fixed path, relocated by syspaths).
  std::string conf_dir = "/tmp/snmpsvc/trap";
};

class Trap : public host::Sendable {
 public:
  static constexpr int TIMEOUT = 5;
  static std::string COUNTER_OID();

  // Throws std::invalid_argument when "recipient", "oid" or "values" is missing; a missing
  // "inform" is false.
  Trap(SnmpConfigSource config, std::shared_ptr<Counter> counter,
       std::shared_ptr<const TrapToolSettings> tool, const Json::Value& serialized);

  void send() override;
  Json::Value serialize() const override;
  // "{oid} {recipient} {values}".
  std::string text() const override;

  Json::Value get_config() const { return config_(); }
  // The tool's argument vector; draws the next sequence number.
  std::vector<std::string> create_command();
  // The bindings as (oid, type, value) triples, the sequence number first; draws it.
  std::vector<std::vector<std::string>> format_values();

  std::string recipient;
  std::string oid;
  Json::Value values;
  bool inform = false;

 private:
  void write_tool_conf(const std::string& community) const;

  SnmpConfigSource config_;
  std::shared_ptr<Counter> counter_;
  std::shared_ptr<const TrapToolSettings> tool_;
  host::log::Logger& logger_;
};

class TrapSender : public host::Sender {
 public:
  static constexpr const char* EVENT_NAME = "EventSendTrap";
  static constexpr const char* DB_DIR = "/mnt/storage/trap_db/";
  static constexpr std::uint64_t COUNTER_MAX = 4294967295u;

  TrapSender(host::ServiceManager& serviceman, SnmpConfigSource config,
             TrapToolSettings tool = {}, Options options = {});
  ~TrapSender() override;

  std::unique_ptr<host::Sendable> create_sendable(sentrel::Message& event) override;
  std::unique_ptr<host::Sendable> deserialize(const Json::Value& serialized) override;

  const std::shared_ptr<Counter> counter;

 private:
  SnmpConfigSource config_;
  std::shared_ptr<const TrapToolSettings> tool_;
  host::log::Logger& logger_;
};

}  // namespace services
