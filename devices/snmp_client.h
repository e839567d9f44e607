// A thin client layer over net-snmp's single-session API: one session towards one agent,
// variable bindings that a GET fills and a SET sends, and the session's outcome fields.
//
// SnmpSessionConfig carries the session keywords (Version 1, 2 for 2c, or 3; DestHost,
// given to net-snmp as its peer name, so "127.0.0.1:16161" names a port; a session to an
// agent on the IPv4 loopback binds its socket to 127.0.0.1, any other to every address of
// the board, net-snmp's default; Community;
// Timeout in microseconds; Retries; and the SNMPv3 SecLevel, AuthProto, PrivProto,
// AuthPass, PrivPass, SecName). A Varbind carries `tag` (an OID, numeric or a MIB name),
// `iid` (appended to the tag with a dot when not empty), `val` (no value until a GET
// fills it) and `type` (the binding's SNMP type name, needed by a SET).
//
// After get() or set() the session's ErrorStr, ErrorNum and ErrorInd hold the outcome:
// ("", 0, 0) on success; the agent's error status text, number and index when it answered
// with an error (then no binding of the request receives a value); net-snmp's text and
// error number when nothing came back (for instance "Timeout"). An exception value
// (noSuchObject, noSuchInstance, endOfMibView) leaves its binding without a value. Values
// are rendered as texts: numbers in decimal, octet strings as their bytes, IP addresses
// and OIDs dotted.
//
// A request that goes unanswered for Timeout is sent again, up to Retries times, and the
// answer to any of these sendings counts: an exchange waits Timeout x (Retries + 1) at
// most before it ends with "Timeout", as net-snmp's own tools do.
//
// get() and set() wait for the answer in a poll loop that also watches an optional
// SnmpInterrupt: once it is raised the exchange ends at once, leaves the bindings as they
// were and sets ErrorStr "interrupted".
//
// Threads: a session is used by one thread at a time; several sessions may work at once.
// net-snmp itself is not built reentrant, so every call into it runs under one process
// lock, which is never held while a session waits for its agent (SNMPv3 session opening
// probes the agent's engine id synchronously, under that lock). init_snmp runs once, on
// the first session: it reads no snmp.conf of the system and keeps its persistent files
// under the system root (syspaths).
//
// Failures: opening throws SnmpError (unknown version or security setting, a pass phrase
// net-snmp refuses, a session net-snmp cannot open); set() throws SnmpError for a binding
// without a type or whose value does not fit it; an OID that cannot be parsed throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace devices {

class SnmpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SnmpSessionConfig {
  long Version = 1;
  std::string DestHost;
  std::string Community;
  int64_t Timeout = 1000000;  // microseconds; clamped to net-snmp's long when opening
  long Retries = 0;
  std::string SecLevel;
  std::string AuthProto;
  std::string PrivProto;
  std::string AuthPass;
  std::string PrivPass;
  std::string SecName;
};

struct Varbind {
  virtual ~Varbind() = default;
  std::string tag;
  std::string iid;
  std::optional<std::string> val;
  std::string type;
  // "tag.iid: val (type)" for log lines.
  std::string print_str() const;
};

// Wakes a waiting exchange from another thread. Raised once, stays raised.
class SnmpInterrupt {
 public:
  SnmpInterrupt();
  ~SnmpInterrupt();
  SnmpInterrupt(const SnmpInterrupt&) = delete;
  SnmpInterrupt& operator=(const SnmpInterrupt&) = delete;
  void raise();
  bool raised() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class SnmpSession {
 public:
  explicit SnmpSession(const SnmpSessionConfig& config);
  ~SnmpSession();
  SnmpSession(const SnmpSession&) = delete;
  SnmpSession& operator=(const SnmpSession&) = delete;

  // One GET of every binding of `vars`, in order; fills each binding's val and type.
  // Returns the fetched values in binding order (nullopt where nothing came).
  std::vector<std::optional<std::string>> get(const std::vector<Varbind*>& vars,
                                              const SnmpInterrupt* interrupt = nullptr);
  // One SET of every binding of `vars` with its val, typed by its type.
  void set(const std::vector<Varbind*>& vars, const SnmpInterrupt* interrupt = nullptr);

  std::string ErrorStr;
  long ErrorNum = 0;
  long ErrorInd = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text form of a GET's result for log lines: ('12', None).
std::string render_result(const std::vector<std::optional<std::string>>& res);

// Where net-snmp keeps its persistent files (under the system root).
constexpr const char* kSnmpPersistentDir = "/var/lib/ctl/snmp";

}  // namespace devices
