/*
 * Carries SNMP GET and SET requests to one agent per session over net-snmp's single-session calls.
 * Opening a session prepares the library once, translates the configuration into net-snmp's
 * structure and derives the SNMPv3 keys. A request parses its bindings into a PDU, which
 * exchange_locked() sends and follows in a poll loop until net-snmp's callback, a dropped request
 * or an interrupt ends it; a GET then renders the answer's variables as texts back into the
 * bindings. Functions whose names end in _locked expect the caller to hold the process-wide lock,
 * which the exchange gives up only around poll().
 */
#include "devices/snmp_client.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/syspaths.h"

namespace devices {

namespace {

// net-snmp is not built reentrant: every call into it runs under this lock.
std::mutex& snmp_lock() {
  // Built at the first call, so the lock exists however early that call comes; the language
  // guarantees one construction when threads race for it.
  static std::mutex mu;
  return mu;
}

// The local address for a session to `peer` (net-snmp's peer name: an optional "udp:",
// the host, an optional ":port"): "127.0.0.1" for an agent on the IPv4 loopback (a
// 127.x.x.x address or "localhost"), so that the session's socket is bound there and not to
// every address of the board; "" (net-snmp's default, any address) for any other peer.
std::string loopback_source(const std::string& peer) {
  std::string host = peer;
  if (host.compare(0, 4, "udp:") == 0) host.erase(0, 4);
  host = host.substr(0, host.find(':'));
  in_addr address{};
  const bool loopback = host == "localhost" ||
                        (::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127);
  return loopback ? "127.0.0.1" : "";
}

// With snmp_lock() held.
void init_once_locked() {
  // A plain bool is enough, because the caller's lock orders all access to it.
  static bool done = false;
  if (done) return;
  // The library settings have to come before init_snmp(), which would otherwise read the system's
  // configuration files.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  const std::string dir = syspaths::path(kSnmpPersistentDir);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir.c_str());
  // Bindings name numeric OIDs as a rule; MIBs the system may lack are no error of ours.
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
  init_snmp("snmpdevices");
  // Set last, so that an exception on the way leaves the initialisation to be tried again by the
  // next session.
  done = true;
}

std::string api_error_text(int err) {
  const char* t = snmp_api_errstring(err);
  return t ? t : "SNMP error " + std::to_string(err);
}

// Maps the configured number to net-snmp's constant, which is not the same number: SNMP_VERSION_1
// is 0 and SNMP_VERSION_2c is 1, so passing the number through would select the wrong protocol.
int version_of(long v) {
  switch (v) {
    case 1: return SNMP_VERSION_1;
    case 2: return SNMP_VERSION_2c;
    case 3: return SNMP_VERSION_3;
  }
  throw SnmpError("unsupported SNMP version " + std::to_string(v));
}

// Compares exactly, unlike the protocol names, which go through upper() first: "authpriv" or an
// empty level throws.
int sec_level_of(const std::string& s) {
  if (s == "noAuthNoPriv") return SNMP_SEC_LEVEL_NOAUTH;
  if (s == "authNoPriv") return SNMP_SEC_LEVEL_AUTHNOPRIV;
  if (s == "authPriv") return SNMP_SEC_LEVEL_AUTHPRIV;
  throw SnmpError("unknown SNMPv3 security level '" + s + "'");
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper() is undefined for negative values, which
  // a plain char above 127 may have.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Parses an OID text (numeric, or a name the loaded MIBs know). Lock held.
std::vector<oid> parse_oid_locked(const Varbind& v) {
  std::string name = v.tag;
  // Tag "1.3.6.1.2.1.1.3" with iid "0" gives "1.3.6.1.2.1.1.3.0"; without an iid the tag has to
  // name the full instance itself.
  if (!v.iid.empty()) name += "." + v.iid;
  if (name.empty()) throw SnmpError("SNMP binding without a tag");
  oid buf[MAX_OID_LEN];
  // Goes in as the capacity of buf and comes back as the number of sub-identifiers parsed.
  size_t len = MAX_OID_LEN;
  if (!read_objid(name.c_str(), buf, &len)) throw SnmpError("unknown OID '" + name + "'");
  return std::vector<oid>(buf, buf + len);
}

// Joins n sub-identifiers without a leading dot, so {1, 3, 6} becomes "1.3.6" and n = 0 gives an
// empty text.
std::string oid_text(const oid* o, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += '.';
    s += std::to_string(static_cast<unsigned long long>(o[i]));
  }
  return s;
}

// The type name of a fetched value (as the binding's `type` field names types).
std::string type_name(u_char t) {
  // UNSIGNED32 has no name of its own here: it shares its tag with GAUGE, so a value set as
  // UNSIGNED32 is read back as "GAUGE". Some results, such as "NOSUCHOBJECT" or "BITS", are not
  // accepted by add_set_variable_locked().
  switch (t) {
    case ASN_INTEGER: return "INTEGER";
    case ASN_OCTET_STR: return "OCTETSTR";
    case ASN_OBJECT_ID: return "OBJECTID";
    case ASN_IPADDRESS: return "IPADDR";
    case ASN_COUNTER: return "COUNTER";
    case ASN_GAUGE: return "GAUGE";
    case ASN_TIMETICKS: return "TICKS";
    case ASN_OPAQUE: return "OPAQUE";
    case ASN_COUNTER64: return "COUNTER64";
    case ASN_NULL: return "NULL";
    case ASN_BIT_STR: return "BITS";
    case SNMP_NOSUCHOBJECT: return "NOSUCHOBJECT";
    case SNMP_NOSUCHINSTANCE: return "NOSUCHINSTANCE";
    case SNMP_ENDOFMIBVIEW: return "ENDOFMIBVIEW";
  }
  return "UNKNOWN";
}

// The text form of one fetched value; nullopt for nothing fetched (exceptions, NULL).
std::optional<std::string> render_value(const netsnmp_variable_list* v) {
  // Each case checks the pointer or the length before reading the union, since the member to use
  // depends on the type the agent sent.
  switch (v->type) {
    case ASN_INTEGER:
      if (!v->val.integer || v->val_len < sizeof(long)) return std::nullopt;
      return std::to_string(static_cast<long long>(*v->val.integer));
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      if (!v->val.integer || v->val_len < sizeof(long)) return std::nullopt;
      // These types are 32 bits wide on the wire but held in a long, so the mask drops any sign
      // extension where long has 64 bits.
      return std::to_string(static_cast<unsigned long long>(
          static_cast<unsigned long>(*v->val.integer) & 0xffffffffUL));
    case ASN_COUNTER64: {
      if (!v->val.counter64 || v->val_len < sizeof(struct counter64)) return std::nullopt;
      const uint64_t high = v->val.counter64->high & 0xffffffffUL;
      const uint64_t low = v->val.counter64->low & 0xffffffffUL;
      // A high half of 1 and a low half of 5 give 4294967296 + 5 = 4294967301.
      return std::to_string((high << 32) | low);
    }
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_BIT_STR:
      // A string without data is still a fetched value, so the result is an empty text and not
      // nullopt.
      if (!v->val.string) return std::string();
      // The explicit length keeps zero bytes inside the value; nothing is cut at the first one.
      return std::string(reinterpret_cast<const char*>(v->val.string), v->val_len);
    case ASN_IPADDRESS: {
      if (!v->val.string || v->val_len != 4) return std::nullopt;
      const u_char* b = v->val.string;
      return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
             "." + std::to_string(b[3]);
    }
    case ASN_OBJECT_ID:
      if (!v->val.objid) return std::nullopt;
      // val_len counts bytes while oid_text() wants sub-identifiers, hence the division.
      return oid_text(v->val.objid, v->val_len / sizeof(oid));
  }
  return std::nullopt;
}

long long parse_integer(const std::string& text, long long lo, long long hi) {
  // strtoll() reports overflow only through errno and never clears it, so a stale value from an
  // earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text.c_str(), &end, 10);
  // The end pointer must have reached the terminator, which refuses "12a", and the bounds refuse
  // what the wire type can't hold: 2147483648 is one above the INT32_MAX that INTEGER passes in.
  if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
    throw SnmpError("value '" + text + "' does not fit its SNMP type");
  return v;
}

unsigned long long parse_unsigned(const std::string& text, unsigned long long hi) {
  // strtoull() takes "-1" without an error and returns the wrapped value ULLONG_MAX, so a leading
  // minus sign is refused before the conversion.
  if (text.empty() || text[0] == '-') throw SnmpError("value '" + text + "' does not fit its SNMP type");
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > hi)
    throw SnmpError("value '" + text + "' does not fit its SNMP type");
  return v;
}

// Adds one binding with its value to a SET request. Lock held.
void add_set_variable_locked(netsnmp_pdu* pdu, const Varbind& v) {
  // A throw from here on leaves the PDU with the caller, which frees it. The type is matched
  // without regard to case, and each branch converts the text before it adds anything, so a
  // refused value adds no variable.
  const std::vector<oid> name = parse_oid_locked(v);
  if (v.type.empty()) throw SnmpError("SNMP SET of " + v.tag + " without a type");
  if (!v.val) throw SnmpError("SNMP SET of " + v.tag + " without a value");
  const std::string& text = *v.val;
  const std::string t = upper(v.type);
  if (t == "INTEGER" || t == "INTEGER32") {
    // net-snmp takes integer variables as a long in memory whatever their wire size, so the value
    // is range-checked as 32 bits but passed as a long. The library copies the bytes, which is why
    // the address of a local will do.
    long x = static_cast<long>(parse_integer(text, INT32_MIN, INT32_MAX));
    snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &x, sizeof(x));
  } else if (t == "UNSIGNED32" || t == "GAUGE" || t == "COUNTER" || t == "TICKS") {
    u_long x = static_cast<u_long>(parse_unsigned(text, UINT32_MAX));
    const u_char asn = t == "COUNTER" ? ASN_COUNTER : t == "TICKS" ? ASN_TIMETICKS : ASN_GAUGE;
    snmp_pdu_add_variable(pdu, name.data(), name.size(), asn, &x, sizeof(x));
  } else if (t == "COUNTER64") {
    const unsigned long long x = parse_unsigned(text, ULLONG_MAX);
    struct counter64 c;
    // Splits the number into the two 32-bit halves net-snmp keeps: 4294967301 becomes high 1 and
    // low 5, the reverse of render_value().
    c.high = static_cast<u_long>(x >> 32);
    c.low = static_cast<u_long>(x & 0xffffffffULL);
    snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_COUNTER64, &c, sizeof(c));
  } else if (t == "OCTETSTR" || t == "OPAQUE") {
    snmp_pdu_add_variable(pdu, name.data(), name.size(),
                          t == "OPAQUE" ? ASN_OPAQUE : ASN_OCTET_STR, text.data(), text.size());
  } else if (t == "IPADDR") {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
      throw SnmpError("value '" + text + "' is not an IP address");
    // inet_pton() has already stored the four bytes in network order, as the wire wants them, so
    // no swap is made.
    snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_IPADDRESS, &a, 4);
  } else if (t == "OBJECTID") {
    // The value is an OID too, so it borrows the name parser through a temporary binding with an
    // empty iid; MIB names work here as well.
    Varbind o;
    o.tag = text;
    const std::vector<oid> value = parse_oid_locked(o);
    snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, value.data(),
                          value.size() * sizeof(oid));
  } else {
    throw SnmpError("unsupported SNMP type '" + v.type + "'");
  }
}

}  // namespace

// Tag "sysDescr", iid "0", value "x" and type "OCTETSTR" give "sysDescr.0: x (OCTETSTR)"; a
// missing value prints as None.
std::string Varbind::print_str() const {
  std::string s = tag;
  if (!iid.empty()) s += "." + iid;
  return s + ": " + (val ? *val : std::string("None")) + " (" + type + ")";
}

std::string render_result(const std::vector<std::optional<std::string>>& res) {
  std::string s = "(";
  for (size_t i = 0; i < res.size(); ++i) {
    if (i) s += ", ";
    s += res[i] ? "'" + *res[i] + "'" : std::string("None");
  }
  // A single element takes a trailing comma, as in ('12',), while an empty result prints as ().
  if (res.size() == 1) s += ",";
  return s + ")";
}

// --- SnmpInterrupt ---

SnmpInterrupt::SnmpInterrupt() {
  // The counter starts at zero, thus not readable, and non-blocking mode keeps raise() from
  // waiting when the counter is full.
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw SnmpError(std::string("eventfd: ") + strerror(errno));
}

SnmpInterrupt::~SnmpInterrupt() {
  // No exchange may still be polling this descriptor: the interrupt has to outlive each get() or
  // set() it was passed to.
  if (fd_ >= 0) close(fd_);
}

void SnmpInterrupt::raise() {
  const uint64_t one = 1;
  ssize_t n = write(fd_, &one, sizeof(one));
  (void)n;  // the counter only saturates: a raised interrupt stays readable
}

bool SnmpInterrupt::raised() const {
  pollfd p{fd_, POLLIN, 0};
  // Polls with a zero timeout and never reads the counter, so asking does not reset the interrupt
  // and later exchanges see it too.
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// --- SnmpSession ---

struct SnmpSession::Impl {
  // Handle from snmp_sess_open(), null until the constructor succeeds and closed by the
  // destructor.
  void* sess = nullptr;
  int reqid = 0;       // the request under way; 0 for none
  bool done = false;   // its answer (or its end) has come
  int op = 0;          // how it ended (NETSNMP_CALLBACK_OP_...)
  // Owned copy of the last answer; it stays valid until the next exchange on this session or its
  // end.
  netsnmp_pdu* response = nullptr;

  static int callback(int op, netsnmp_session*, int reqid, netsnmp_pdu* pdu, void* magic) {
    auto* self = static_cast<Impl*>(magic);
    // reqid is set back to 0 when an exchange ends, so an answer that arrives between exchanges
    // matches nothing.
    if (reqid != self->reqid || self->done) return 1;  // a late answer to an older request
    // net-snmp tells of each retry it sends; the request goes on, and so does the wait,
    // until an answer or the last retry's time-out: timeout x (retries + 1) in all.
    if (op == NETSNMP_CALLBACK_OP_RESEND) return 1;
    self->done = true;
    self->op = op;
    // net-snmp frees its PDU once the callback returns, so the answer has to be cloned to outlive
    // it.
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) self->response = snmp_clone_pdu(pdu);
    return 1;
  }

  // Sends `pdu` and waits for its end. Lock held on entry and on return; released while
  // waiting. False when interrupted.
  bool exchange_locked(std::unique_lock<std::mutex>& lock, netsnmp_pdu* pdu,
                       const SnmpInterrupt* interrupt, SnmpSession& out) {
    done = false;
    op = 0;
    // Frees the previous answer first, which also keeps a failed exchange from being judged by old
    // data.
    if (response) {
      snmp_free_pdu(response);
      response = nullptr;
    }
    // No callback runs before the first read or time-out below, so the id is set in time.
    reqid = snmp_sess_async_send(sess, pdu, &Impl::callback, this);
    // An id of 0 means the send failed and net-snmp did not take the PDU, so it is freed here;
    // after a successful send it belongs to the library. The result is true because the exchange
    // was not interrupted, and the caller learns of the failure from ErrorStr.
    if (!reqid) {
      int clib = 0, snmperr = 0;
      char* text = nullptr;
      snmp_sess_error(sess, &clib, &snmperr, &text);
      out.ErrorStr = text ? text : api_error_text(snmperr);
      out.ErrorNum = snmperr;
      // snmp_sess_error() allocates the text for the caller to free.
      free(text);
      snmp_free_pdu(pdu);
      reqid = 0;
      return true;
    }
    while (!done) {
      int numfds = 0, block = 1;
      fd_set fds;
      FD_ZERO(&fds);
      timeval tv{0, 0};
      // With a request pending, net-snmp clears block and puts the time left until its next
      // time-out into tv; block staying 1 means there is none.
      snmp_sess_select_info(sess, &numfds, &fds, &tv, &block);
      if (block) {
        // Nothing left to wait for: net-snmp dropped the request without a callback (it
        // does so, for instance, after an SNMPv3 report it cannot recover from).
        done = true;
        // Matches none of net-snmp's operation codes, so the outcome is reported below through the
        // session's own error.
        op = -1;
        break;
      }
      std::vector<pollfd> pfds;
      for (int fd = 0; fd < numfds; ++fd)
        if (FD_ISSET(fd, &fds)) pfds.push_back(pollfd{fd, POLLIN, 0});
      if (interrupt) pfds.push_back(pollfd{interrupt->fd(), POLLIN, 0});
      int timeout_ms = -1;
      if (!block) {
        // Rounds up to whole milliseconds: 1500 microseconds give 2. Rounding down would wake
        // poll() before the time-out is due and spin with a wait of 0.
        const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
        timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
      // Lets other sessions use net-snmp during the wait; only local data and the descriptors are
      // touched until the lock is back.
      lock.unlock();
      int n = poll(pfds.data(), pfds.size(), timeout_ms);
      lock.lock();
      // A signal only restarts the loop, which asks net-snmp afresh for the remaining time.
      if (n < 0 && errno == EINTR) continue;
      // Tested before the sockets are read, so an interrupt wins over an answer that arrives at
      // the same moment.
      if (interrupt && interrupt->raised()) {
        // The request itself stays with net-snmp; with the id cleared, its late answer is ignored
        // by callback().
        reqid = 0;
        out.ErrorStr = "interrupted";
        out.ErrorNum = 0;
        return false;
      }
      if (n > 0) {
        fd_set ready;
        FD_ZERO(&ready);
        for (const pollfd& p : pfds)
          if (p.revents && (!interrupt || p.fd != interrupt->fd())) FD_SET(p.fd, &ready);
        // May run callback() and so set done; an unrelated or late packet leaves it false and the
        // wait goes on.
        snmp_sess_read(sess, &ready);
      } else {
        // Either sends the request again, which keeps the loop going, or, with the retries used
        // up, reports the time-out through callback().
        snmp_sess_timeout(sess);
      }
    }
    reqid = 0;
    if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
      // Not snmp_api_errstring(): it appends the detail of an unrelated earlier failure.
      out.ErrorStr = "Timeout";
      out.ErrorNum = SNMPERR_TIMEOUT;
    } else if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !response) {
      int clib = 0, snmperr = 0;
      char* text = nullptr;
      snmp_sess_error(sess, &clib, &snmperr, &text);
      out.ErrorStr = text && *text ? text : "SNMP exchange failed";
      out.ErrorNum = snmperr ? snmperr : SNMPERR_GENERR;
      free(text);
    } else if (response->command == SNMP_MSG_REPORT) {
      // A report is SNMPv3's refusal of the message as a whole, so the answer carries no values
      // for the bindings.
      const int type = snmpv3_get_report_type(response);
      out.ErrorStr = api_error_text(type);
      out.ErrorNum = type;
    } else if (response->errstat != SNMP_ERR_NOERROR) {
      out.ErrorStr = snmp_errstring(static_cast<int>(response->errstat));
      out.ErrorNum = response->errstat;
      // SNMP counts bindings from 1 here, so 2 points at vars[1].
      out.ErrorInd = response->errindex;
    }
    return true;
  }

  ~Impl() {
    // Takes the lock itself, so an Impl must never be destroyed by code that already holds it. A
    // throwing SnmpSession constructor keeps to this: its local guard is released before the
    // member impl_ is destroyed.
    std::lock_guard<std::mutex> g(snmp_lock());
    if (response) snmp_free_pdu(response);
    if (sess) snmp_sess_close(sess);
  }
};

SnmpSession::SnmpSession(const SnmpSessionConfig& c) : impl_(std::make_unique<Impl>()) {
  const int version = version_of(c.Version);
  std::lock_guard<std::mutex> g(snmp_lock());
  init_once_locked();
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = version;
  // s holds bare pointers into these local strings, so they have to live until snmp_sess_open()
  // has copied them.
  std::string peer = c.DestHost;
  s.peername = &peer[0];
  std::string source = loopback_source(c.DestHost);
  if (!source.empty()) s.localname = &source[0];
  std::string community = c.Community;
  s.community = reinterpret_cast<u_char*>(&community[0]);
  s.community_len = community.size();
  // The session's time-out is a long of microseconds: 32 bits on the board.
  int64_t t = c.Timeout < 0 ? 0 : c.Timeout;
  // Where long has 32 bits the limit is 2147483647 microseconds, about 2147 seconds; a 3000-second
  // setting is cut to that instead of wrapping to a negative number.
  if (t > LONG_MAX) t = LONG_MAX;
  s.timeout = static_cast<long>(t);
  // Negative counts become 0, since net-snmp reads -1 as a request for its own default.
  s.retries = static_cast<int>(c.Retries < 0 ? 0 : c.Retries > INT_MAX ? INT_MAX : c.Retries);
  std::string sec_name = c.SecName;
  if (version == SNMP_VERSION_3) {
    s.securityName = &sec_name[0];
    s.securityNameLen = sec_name.size();
    s.securityLevel = sec_level_of(c.SecLevel);
    if (s.securityLevel != SNMP_SEC_LEVEL_NOAUTH) {
      const std::string ap = upper(c.AuthProto);
      if (ap == "MD5") {
        s.securityAuthProto = usmHMACMD5AuthProtocol;
        s.securityAuthProtoLen = OID_LENGTH(usmHMACMD5AuthProtocol);
      } else if (ap == "SHA" || ap == "SHA1") {
        s.securityAuthProto = usmHMACSHA1AuthProtocol;
        s.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
      } else {
        throw SnmpError("unknown SNMPv3 authentication protocol '" + c.AuthProto + "'");
      }
      // Goes in as the room in the key buffer and comes back as the length of the key written.
      s.securityAuthKeyLen = USM_AUTH_KU_LEN;
      if (generate_Ku(s.securityAuthProto, s.securityAuthProtoLen,
                      reinterpret_cast<const u_char*>(c.AuthPass.data()), c.AuthPass.size(),
                      s.securityAuthKey, &s.securityAuthKeyLen) != SNMPERR_SUCCESS)
        throw SnmpError("the SNMPv3 authentication pass phrase is not accepted");
    }
    if (s.securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
      const std::string pp = upper(c.PrivProto);
      if (pp == "AES" || pp == "AES128") {
        s.securityPrivProto = usmAESPrivProtocol;
        s.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
      } else if (pp == "DES") {
        s.securityPrivProto = usmDESPrivProtocol;
        s.securityPrivProtoLen = OID_LENGTH(usmDESPrivProtocol);
      } else {
        throw SnmpError("unknown SNMPv3 privacy protocol '" + c.PrivProto + "'");
      }
      s.securityPrivKeyLen = USM_PRIV_KU_LEN;
      // The privacy key is derived with the authentication protocol's hash, as SNMPv3's user
      // security model has it. That protocol is set by now, because authPriv also passes through
      // the block above.
      if (generate_Ku(s.securityAuthProto, s.securityAuthProtoLen,
                      reinterpret_cast<const u_char*>(c.PrivPass.data()), c.PrivPass.size(),
                      s.securityPrivKey, &s.securityPrivKeyLen) != SNMPERR_SUCCESS)
        throw SnmpError("the SNMPv3 privacy pass phrase is not accepted");
    }
  }
  impl_->sess = snmp_sess_open(&s);
  if (!impl_->sess) {
    // The global snmp_errno is the fallback, and it is still this call's own because the lock is
    // held.
    const std::string text = api_error_text(s.s_snmp_errno ? s.s_snmp_errno : snmp_errno);
    throw SnmpError("can't open an SNMP session to " + c.DestHost + ": " + text);
  }
}

SnmpSession::~SnmpSession() = default;

std::vector<std::optional<std::string>> SnmpSession::get(const std::vector<Varbind*>& vars,
                                                         const SnmpInterrupt* interrupt) {
  // exchange_locked() writes these fields only on failure, so they have to be cleared for success
  // to show.
  ErrorStr.clear();
  ErrorNum = 0;
  ErrorInd = 0;
  // Sized up front, so each early return still gives one nullopt per binding.
  std::vector<std::optional<std::string>> res(vars.size());
  std::unique_lock<std::mutex> lock(snmp_lock());
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  try {
    for (Varbind* v : vars) {
      const std::vector<oid> name = parse_oid_locked(*v);
      snmp_add_null_var(pdu, name.data(), name.size());
    }
  } catch (...) {
    // Ownership passes to exchange_locked() only after this block, so an OID that fails to parse
    // leaves the PDU to be freed here.
    snmp_free_pdu(pdu);
    throw;
  }
  if (!impl_->exchange_locked(lock, pdu, interrupt, *this)) return res;
  netsnmp_pdu* r = impl_->response;
  if (!ErrorStr.empty() || !r) return res;
  size_t i = 0;
  // Answers are matched to bindings by position; the bound on i ignores surplus variables, and a
  // short answer leaves the remaining bindings untouched.
  for (netsnmp_variable_list* v = r->variables; v && i < vars.size(); v = v->next_variable, ++i) {
    res[i] = render_value(v);
    vars[i]->type = type_name(v->type);
    // A variable without a value updates the type, for instance to "NOSUCHOBJECT", but leaves val
    // as it was before the call.
    if (res[i]) vars[i]->val = res[i];
  }
  return res;
}

void SnmpSession::set(const std::vector<Varbind*>& vars, const SnmpInterrupt* interrupt) {
  ErrorStr.clear();
  ErrorNum = 0;
  ErrorInd = 0;
  std::unique_lock<std::mutex> lock(snmp_lock());
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_SET);
  try {
    // The whole request is built before anything is sent, so one bad binding keeps the others from
    // being written too.
    for (Varbind* v : vars) add_set_variable_locked(pdu, *v);
  } catch (...) {
    snmp_free_pdu(pdu);
    throw;
  }
  // The return value is not needed: an interrupt and a failure both show in ErrorStr.
  impl_->exchange_locked(lock, pdu, interrupt, *this);
}

}  // namespace devices
