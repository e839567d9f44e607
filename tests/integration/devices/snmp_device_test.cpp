// SNMP devices against a real snmpd on loopback: reading over v1, v2c and v3, batching,
// immediate updates, SETs with read-back, silent peers, prompt stops and rebuilds.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "devices/snmp_client.h"
#include "devices/snmp_dev_manager.h"
#include "devices/thread_reaper.h"
#include "devices/snmp_device.h"
#include "tests/integration/devices/snmpd_fixture.h"
#include "devices/testing/device_fixture.h"
#include "devices/testing/snmp_sensor.h"

namespace devices {
namespace {

using testing::FakeSnmpSensor;
using testing::J;
using testing::LogCapture;
using namespace std::chrono_literals;

// Has no leading dot. Sensor tags and the expected log lines use it as it stands, and oid() adds
// the dot for the agent's side.
const std::string kBase = snmptest::kBase;
// Full numeric name of one scalar instance: oid(3) is "." + kBase + ".3.0". A sensor reaches the
// same object with kBase.3 as its tag and "0" as its iid.
std::string oid(int n) { return "." + kBase + "." + std::to_string(n) + ".0"; }

// Checks `pred` about every 10 ms until it holds or `limit` has passed. The predicate runs on the
// calling thread, so it may capture the test's locals by reference.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a state reached during the final sleep still counts, and a
  // zero limit still tests the predicate once.
  return pred();
}

// A sensor for object n of the agent's table. The tests leave `type` at INTEGER even for objects
// holding strings or counters, so the reads they check do not depend on the declared type
// matching.
std::shared_ptr<FakeSnmpSensor> snmp_sensor(const std::string& id, const std::string& device,
                                            int n, const std::string& type = "INTEGER") {
  Json::Value conf(Json::objectValue);
  conf["tag"] = kBase + "." + std::to_string(n);
  conf["iid"] = "0";
  conf["type"] = type;
  return std::make_shared<FakeSnmpSensor>(id, device, conf);
}

// The objects the agent serves. Only object 1 is marked -rw, so it is the one that tests change;
// object 99 is deliberately absent and stands for an unknown name.
std::vector<std::string> overrides() {
  std::vector<std::string> o;
  o.push_back("-rw " + oid(1) + " integer 10");
  o.push_back(oid(2) + " octet_str \"hello\"");
  o.push_back(oid(3) + " integer 7");  // read-only
  // This value and the counter below lie above 2147483647, so a signed 32-bit conversion on the
  // way to the sensor would show up as a wrong text.
  o.push_back(oid(4) + " uinteger 3000000000");
  o.push_back(oid(5) + " counter 4000000000");
  o.push_back(oid(6) + " object_id .1.3.6.1.4.1.32473");
  // Objects 10 to 19 hold 110 to 119. Each has its own value, so a batched answer assigned to the
  // wrong sensor is noticed.
  for (int i = 10; i < 20; ++i) o.push_back(oid(i) + " integer " + std::to_string(100 + i));
  return o;
}

// Builds the device without starting its thread. Several tests rely on update_sensor() and
// set_value() working on it directly, with no polling cycle beside them.
SNMPPollingThreadPtr device(const std::string& conf_json) {
  return std::make_shared<SNMPPollingThread>(J(conf_json));
}

// googletest builds a new fixture for each test, so each one gets its own agent with the initial
// values and a SET in one test cannot reach another.
class SnmpAgentTest : public ::testing::Test {
 protected:
  snmptest::Snmpd agent{overrides()};
  // `extra` is pasted in before the closing brace, so it must be empty or begin with a comma. The
  // period of 3600 s leaves room for only the first cycle within a test; later values must come
  // from an immediate update or a read-back.
  std::string entry(const std::string& extra = "") const {
    return R"({"host": ")" + agent.host() + R"(", "polling_period": 3600, "timeout": 2, "retries": 1)" +
           extra + "}";
  }
};

TEST_F(SnmpAgentTest, AMinimalEntryReadsOverV1AndWritesWithTheDefaultCommunity) {
  // Only host and polling_period: v1, the default communities, the long default time-out.
  auto d = device(R"({"host": ")" + agent.host() + R"(", "polling_period": 3600})");
  auto s = snmp_sensor("s", "d", 1);
  d->add_sensor(s);
  d->start();
  ASSERT_TRUE(wait_until([&] { return s->last() == Json::Value("10"); }));
  // Called on the device itself, this returns after both the SET and the read-back, so the checks
  // below need no waiting. With the next cycle an hour away, "42" can only come from the
  // read-back.
  d->set_value(s, Json::Value(42));
  EXPECT_EQ(agent.get(oid(1)), "42");
  EXPECT_EQ(s->last(), Json::Value("42"));  // read back
  d->stop();
}

TEST_F(SnmpAgentTest, ValuesRenderAsTexts) {
  struct Case {
    int n;
    const char* expected;
  };
  // Read over v2c because noSuchObject is a per-variable value there; v1 has no such value and
  // answers an unknown name with an error for the request.
  const Case cases[] = {{1, "10"}, {2, "hello"}, {4, "3000000000"}, {5, "4000000000"},
                        {6, "1.3.6.1.4.1.32473"}, {99, "n/a"}};  // 99: noSuchObject
  auto d = device(entry(R"(, "snmp_version": 2)"));
  for (const Case& c : cases) {
    auto s = snmp_sensor("s", "d", c.n);
    d->update_sensor(s);
    EXPECT_EQ(s->last(), Json::Value(c.expected)) << c.n;
  }
}

TEST_F(SnmpAgentTest, VersionsAndSecurity) {
  // Each text is appended to the same entry, so the loop runs one read and one SET with read-back
  // over v2c, over v3 with defaults, and over v3 with a named user, MD5 and DES.
  const char* extras[] = {
      R"(, "snmp_version": 2)",
      R"(, "snmp_version": 3)",  // the default user and pass phrases
      R"(, "snmp_version": 3, "SecName": "opuser", "AuthProto": "MD5", "PrivProto": "DES",
           "AuthPass": "op-auth-phrase", "PrivPass": "op-priv-phrase")",
  };
  for (const char* extra : extras) {
    SCOPED_TRACE(extra);
    auto d = device(entry(extra));
    auto s = snmp_sensor("s", "d", 1);
    d->update_sensor(s);
      EXPECT_EQ(s->last(), Json::Value("10"));
    d->set_value(s, Json::Value(11));
    EXPECT_EQ(s->last(), Json::Value("11"));
    // Puts the shared agent back to 10; otherwise the next pass would read 11 first and fail.
    agent.set(oid(1), 'i', "10");
  }
  // A user the agent does not know reads nothing. (net-snmp keeps the keys of a user it
  // has met for the life of the process, so a changed pass phrase of a known user is not
  // a fresh case here.)
  auto bad = device(entry(R"(, "snmp_version": 3, "SecName": "stranger")"));
  auto s = snmp_sensor("s", "d", 1);
  bad->update_sensor(s);
  EXPECT_EQ(s->last(), Json::Value("n/a"));
}

TEST_F(SnmpAgentTest, AChangeShowsAtTheNextCycleAndAtOnceOnImmediateUpdate) {
  auto d = device(R"({"host": ")" + agent.host() + R"(", "polling_period": 0.2, "timeout": 2})");
  auto s = snmp_sensor("s", "d", 1);
  d->add_sensor(s);
  d->start();
  ASSERT_TRUE(wait_until([&] { return s->last() == Json::Value("10"); }));
  agent.set(oid(1), 'i', "55");
  // Nothing asks for an update here, so the new value has to arrive through a later 0.2 s cycle.
  EXPECT_TRUE(wait_until([&] { return s->last() == Json::Value("55"); }));
  // The same sensor is reused below, so the fast device must be out of the way before 56 is set,
  // or its cycle could deliver the value that the immediate update is meant to bring.
  d->stop();

  // Never started: it has the sensor but no running cycle, which leaves update_sensor() as the
  // only source of "56".
  auto slow = device(entry());
  slow->add_sensor(s);
  agent.set(oid(1), 'i', "56");
  slow->update_sensor(s);  // outside the cycle
  EXPECT_EQ(s->last(), Json::Value("56"));
}

TEST(SnmpSilentPeer, ImmediateUpdateLogsThreeLinesAndLeavesTheSensorOffline) {
  snmptest::SilentPeer peer;
  LogCapture log("snmpdevices");
  auto d = device(R"({"host": ")" + peer.host() + R"(", "polling_period": 3600, "timeout": 0.2, "retries": 0})");
  auto s = snmp_sensor("s", "d", 1);
  d->update_sensor(s);
  // The log names the tag without the iid, hence ".1" and not ".1.0".
  EXPECT_EQ(log->count("SNMP GET " + peer.host() + " ['" + kBase + ".1']"), 1u);
  EXPECT_EQ(log->count("SNMP GET = (None,) " + peer.host() + " ['" + kBase + ".1']"), 1u);
  EXPECT_EQ(log->count("session errors = Timeout, -24, 0"), 1u) << ::testing::PrintToString(log->lines());
  EXPECT_EQ(s->last(), Json::Value("n/a"));
}

// A lost request is sent again after `timeout` and the answer to the retry counts: the
// exchange waits timeout x (retries + 1) in all, as net-snmp's own tools do.
TEST_F(SnmpAgentTest, TheAnswerToARetryIsTaken) {
  // The relay loses every other datagram, starting with the first, so a request sent once goes
  // unanswered and its repeat gets through.
  snmptest::DroppingRelay relay(agent.port());
  LogCapture log("snmpdevices");
  for (const char* version : {"1", "2", "3"}) {
    SCOPED_TRACE(version);
    auto d = device(R"({"host": ")" + relay.host() + R"(", "polling_period": 3600, "timeout": 1, "retries": 1, "snmp_version": )" + version + "}");
    auto s = snmp_sensor("s", "d", 1);
    const int before = relay.received();
    const auto start = std::chrono::steady_clock::now();
    d->update_sensor(s);
    EXPECT_EQ(s->last(), Json::Value("10")) << ::testing::PrintToString(log->lines());
    // The retry leaves after the 1 s time-out; 900 ms allows for timer slack while still ruling
    // out an answer to the first datagram.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // the first went unanswered
    // A lower bound, not an exact count: v3 may also send discovery messages to learn the agent's
    // engine before the GET itself.
    EXPECT_GE(relay.received() - before, 2);
  }
  // With no retry the same line loses the value.
  auto d = device(R"({"host": ")" + relay.host() + R"(", "polling_period": 3600, "timeout": 0.3, "retries": 0, "snmp_version": 2})");
  auto s = snmp_sensor("s", "d", 1);
  // An even count means the next datagram is dropped. If 7 have been received, this extra update
  // sends the 8th, which passes, and the update below sends the 9th, which is lost. With retries 0
  // over v2c, each update is one datagram.
  if (relay.received() % 2 == 1) d->update_sensor(s);  // line up on a dropped datagram
  d->update_sensor(s);
  EXPECT_EQ(s->last(), Json::Value("n/a"));
}

TEST(SnmpSilentPeer, AnExchangeEndsWithTimeoutAfterEveryRetry) {
  snmptest::SilentPeer peer;
  LogCapture log("snmpdevices");
  auto d = device(R"({"host": ")" + peer.host() + R"(", "polling_period": 3600, "timeout": 0.2, "retries": 2})");
  auto s = snmp_sensor("s", "d", 1);
  const auto start = std::chrono::steady_clock::now();
  d->update_sensor(s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);  // 0.2 s x (2 + 1)
  // The whole exchange logs a single Timeout line, not one for each of the three sends.
  EXPECT_EQ(log->count("session errors = Timeout, -24, 0"), 1u) << ::testing::PrintToString(log->lines());
  EXPECT_EQ(s->last(), Json::Value("n/a"));
}

// The local addresses ("127.0.0.1", "0.0.0.0") of this process's IPv4 UDP sockets, by inode.
std::map<unsigned long, std::string> own_udp_sockets() {
  // Two sources are joined by inode: the links in /proc/self/fd tell which sockets belong to this
  // process, and the kernel's UDP table gives their addresses. The table alone also lists sockets
  // of other processes, such as the agent's.
  std::set<unsigned long> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink() adds no terminating NUL, so the size less one keeps the last zero of `target`.
      // A socket link reads like "socket:[12345]"; the prefix is 8 characters long, and stoul
      // stops at the closing bracket.
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:[", 0) == 0)
        inodes.insert(std::stoul(std::string(target).substr(8)));
    }
    closedir(d);
  }
  std::map<unsigned long, std::string> out;
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // The inode is the tenth blank-separated field. The two queue sizes are joined by a colon and
    // so count as one field, as do the timer and its expiry.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (!inodes.count(inode)) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::stoul(local.substr(0, 8), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    // Keyed by inode so that a caller can compare two snapshots and pick out the new sockets, even
    // when their addresses are equal.
    out[inode] = text;
  }
  return out;
}

// A session to an agent on the loopback binds its socket there, not to every address of
// the board (and still reads); a session to any other agent keeps net-snmp's default.
TEST_F(SnmpAgentTest, ASessionToALoopbackAgentIsBoundToTheLoopback) {
  const std::string port = std::to_string(agent.port());
  const struct {
    std::string peer;
    const char* local;
    bool reads;
  } cases[] = {
      {"127.0.0.1:" + port, "127.0.0.1", true},
      {"udp:127.0.0.1:" + port, "127.0.0.1", true},
      {"localhost:" + port, "127.0.0.1", true},
      {"192.0.2.1:" + port, "0.0.0.0", false},  // a documentation address: opened, never asked
  };
  for (const auto& c : cases) {
    // Sockets that are already open, whoever opened them, are excluded by this snapshot.
    const std::map<unsigned long, std::string> before = own_udp_sockets();
    SnmpSessionConfig config;
    config.Version = 2;
    config.DestHost = c.peer;
    config.Community = "tormel";
    // The second snapshot follows before any request, so the socket must already be opened and
    // bound by the constructor.
    SnmpSession session(config);
    std::vector<std::string> added;
    for (const auto& socket : own_udp_sockets())
      if (!before.count(socket.first)) added.push_back(socket.second);
    // Comparing whole vectors checks the number as well as the address: exactly one new socket,
    // bound as expected.
    EXPECT_EQ(added, std::vector<std::string>{c.local}) << c.peer;
    if (!c.reads) continue;
    Varbind v;
    // Here the tag carries the complete name including the instance ".0", with no iid set.
    v.tag = oid(3);
    session.get({&v});
    EXPECT_EQ(v.val, std::optional<std::string>("7")) << c.peer << ": " << session.ErrorStr;
  }
}

// Seven sensors in lists of 3 make 3 + 3 + 1, so 3 GETs; in lists of 1 they make 7. The entry uses
// v1, which has no discovery messages to disturb the count.
TEST_F(SnmpAgentTest, OneGetPerVariableList) {
  for (int varlist : {3, 1}) {
    SCOPED_TRACE(varlist);
    auto d = device(entry(R"(, "varlist": )" + std::to_string(varlist)));
    std::vector<std::shared_ptr<FakeSnmpSensor>> ss;
    for (int i = 0; i < 7; ++i) {
      ss.push_back(snmp_sensor("s" + std::to_string(i), "d", 10 + i));
      d->add_sensor(ss.back());
    }
    // The agent's counter runs on over both passes, so only the difference counts. It is taken
    // before start() because the first cycle begins there.
    const size_t before = agent.requests();
    d->start();
    // Waits for the sensor added last; the others are then read without waiting, which relies on
    // their values being saved no later than this one. The long period keeps a second cycle out of
    // the request count.
    ASSERT_TRUE(wait_until([&] { return ss.back()->values().size() == 1; }));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(ss[i]->last(), Json::Value(std::to_string(110 + i)));
    EXPECT_EQ(agent.requests() - before, varlist == 3 ? 3u : 7u);
    d->stop();
  }
}

TEST_F(SnmpAgentTest, AFailedListGoesOfflineAndTheOthersAreSaved) {
  LogCapture log("snmpdevices");
  auto d = device(entry());
  auto a = snmp_sensor("a", "d", 10);
  // A symbolic name that cannot be resolved, so its list fails before there is any answer from the
  // agent. It sits between two good sensors to show that lists before and after it are unaffected.
  auto b = std::make_shared<FakeSnmpSensor>("b", "d", J(R"({"tag": "no.such.name.at.all"})"));
  auto c = snmp_sensor("c", "d", 12);
  for (auto& s : {a, b, c}) d->add_sensor(s);
  d->start();
  // `c` was added last, so its value marks the point where the failed list has already been dealt
  // with.
  ASSERT_TRUE(wait_until([&] { return !c->values().empty(); }));
  EXPECT_EQ(a->last(), Json::Value("110"));
  EXPECT_EQ(b->last(), Json::Value("n/a"));
  EXPECT_EQ(c->last(), Json::Value("112"));
  EXPECT_EQ(log->count("snmp get exception"), 1u);
  d->stop();
}

TEST(SnmpStop, DuringAGetEndsAtOnceWithoutSavingOrStopLine) {
  snmptest::SilentPeer peer;
  LogCapture log("snmpdevices");
  auto d = device(R"({"host": ")" + peer.host() + R"(", "polling_period": 1, "timeout": 60})");
  auto s = snmp_sensor("s", "d", 1);
  d->add_sensor(s);
  d->start();
  // The request line shows that the thread has reached the GET; the short sleep below gives it
  // time to go from logging into the wait for the answer.
  ASSERT_TRUE(wait_until([&] { return log->count("SNMP GET " + peer.host() + " ['" + kBase + ".1']") == 1; }));
  std::this_thread::sleep_for(50ms);
  d->stop();
  // The 3 s limit is far below the 60 s time-out, so a stop that waited for the exchange to finish
  // would fail here.
  EXPECT_TRUE(wait_until([&] { return d->ended(); }, 3s));
  // Not even "n/a" may be saved: an interrupted GET says nothing about the state of the device.
  EXPECT_TRUE(s->values().empty());
  EXPECT_EQ(log->count("SNMPPollingThread stop"), 0u);
}

TEST_F(SnmpAgentTest, StopDuringTheSleepEndsAtOnceWithTheStopLine) {
  LogCapture log("snmpdevices");
  auto d = device(entry());
  auto s = snmp_sensor("s", "d", 1);
  d->add_sensor(s);
  d->start();
  // The first saved value shows that the only cycle has done its reading; what remains is the
  // sleep of 3600 s that stop() has to cut short.
  ASSERT_TRUE(wait_until([&] { return !s->values().empty(); }));
  d->stop();
  EXPECT_TRUE(wait_until([&] { return d->ended(); }, 3s));
  EXPECT_EQ(log->count("SNMPPollingThread stop"), 1u);
}

TEST_F(SnmpAgentTest, ASetToAReadOnlyObjectLogsTheErrorAndStillReadsBack) {
  LogCapture log("snmpdevices");
  auto d = device(entry());
  auto s = snmp_sensor("s", "d", 3);
  d->set_value(s, Json::Value(99));
  bool found = false;
  // The error's text and numbers are left open. Any "session set errors" line counts except ", 0,
  // 0", which is the form without an error.
  for (const std::string& line : log->lines())
    if (line.find("session set errors = ") != std::string::npos &&
        line.find("session set errors = , 0, 0") == std::string::npos)
      found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(s->last(), Json::Value("7"));
  EXPECT_EQ(agent.get(oid(3)), "7");
}

// The manager against the agent: binding by device id, SET threads, immediate updates
// through the sensor manager's interface, and rebuilds.
class SnmpManagerAgentTest : public testing::DeviceFixture {
 protected:
  snmptest::Snmpd agent{overrides()};
  // Puts the agent's address into the configuration, so the agent must already be running when the
  // tree is built; as a fixture member it is.
  Json::Value initial_tree() override {
    Json::Value t = J(R"({"system": {"config_revision": 5}, "sensors": {}})");
    t["devices"]["snmp_manager"]["devices"]["d1"] =
        J(R"({"host": ")" + agent.host() + R"(", "polling_period": 0.3, "timeout": 2})");
    return t;
  }
};

TEST_F(SnmpManagerAgentTest, SetReturnsAtOnceAndReadsBack) {
  auto m = std::make_shared<SNMPDevManager>(*service_);
  service_->add_manager(m);
  service_->start();
  auto s = snmp_sensor("s", "d1", 1);
  ASSERT_EQ(service_->register_sensor(s), m);
  ASSERT_TRUE(wait_until([&] { return s->last() == Json::Value("10"); }));
  // Through the manager the SET runs on a thread of its own, so both results are polled for. The
  // sensor may get "77" from the read-back or from the next 0.3 s cycle; the check accepts either.
  m->set_value(s, Json::Value(77));
  EXPECT_TRUE(wait_until([&] { return agent.get(oid(1)) == "77"; }));
  EXPECT_TRUE(wait_until([&] { return s->last() == Json::Value("77"); }));

  agent.set(oid(1), 'i', "78");
  // Unlike the SET, the immediate update runs in the caller, so the value is checked without
  // waiting.
  m->immidiate_update(std::static_pointer_cast<DeviceSensor>(s));
  EXPECT_EQ(s->last(), Json::Value("78"));
}

TEST_F(SnmpManagerAgentTest, ARebuildReplacesTheDevicesAndTheOldThreadStops) {
  auto m = std::make_shared<SNMPDevManager>(*service_);
  service_->add_manager(m);
  service_->start();
  auto s = snmp_sensor("s", "d1", 1);
  service_->register_sensor(s);
  ASSERT_TRUE(wait_until([&] { return !s->values().empty(); }));
  // Holding the pointer keeps the replaced device alive, so that its stop flag and its end can
  // still be checked after the manager has let go of it.
  const SNMPPollingThreadPtr old = m->device("d1");
  Json::Value table = confstore().read_config(SNMPDevManager::conf_path(), false, true);
  table["d1"]["varlist"] = 5;
  // The rebuild happens within this write: the next line expects a different device object at
  // once, although the old thread may take a little longer to end.
  confstore().write_config(SNMPDevManager::conf_path(), table);
  ASSERT_NE(m->device("d1"), old);
  EXPECT_TRUE(old->stop_flag());
  EXPECT_TRUE(wait_until([&] { return old->ended(); }, 3s));
  EXPECT_EQ(m->device("d1")->varlist_len(), 5);
  EXPECT_EQ(m->device("d1")->sensors().size(), 1u);  // bound again
  // Counted after the old thread was seen to end, so further values come from its replacement.
  const size_t n = s->values().size();
  EXPECT_TRUE(wait_until([&] { return s->values().size() > n; }));  // the new one polls
}

// A burst of SETs to a device that never answers: each holds its thread for the time-out
// of the SET and of the read-back, so only kMaxSetsInFlight run; the rest are refused
// with an error line, and the device takes SETs again once those threads are done.
// The time-out is long enough that the whole burst is submitted while the first SETs are
// still waiting, also under a sanitizer on a loaded machine.
class SnmpManagerSilentTest : public testing::DeviceFixture {
 protected:
  snmptest::SilentPeer peer;
  // With a time-out of 2 s and no retries, an accepted SET occupies its thread for about 4 s: 2 s
  // for the SET and 2 s for the read-back.
  Json::Value initial_tree() override {
    Json::Value t = J(R"({"system": {"config_revision": 5}, "sensors": {}})");
    t["devices"]["snmp_manager"]["devices"]["d1"] =
        J(R"({"host": ")" + peer.host() + R"(", "polling_period": 3600, "timeout": 2, "retries": 0})");
    return t;
  }
};

TEST_F(SnmpManagerSilentTest, SetsInFlightPerDeviceAreBounded) {
  LogCapture log("snmpdevices");
  auto m = std::make_shared<SNMPDevManager>(*service_);
  service_->add_manager(m);
  service_->start();
  auto s = snmp_sensor("s", "d1", 1);
  const SNMPPollingThreadPtr d = m->device("d1");
  const int bound = SNMPPollingThread::kMaxSetsInFlight;
  // Three more than the bound, submitted without a pause, so exactly three must be refused. The
  // refusal is logged in the caller, which is why it can be counted straight after the loop.
  for (int i = 0; i < bound + 3; ++i) m->set_value(s, Json::Value(i));
  EXPECT_EQ(log->count("snmp set error"), 3u) << ::testing::PrintToString(log->lines());
  for (const auto& r : log->records())
    if (r.msg == "snmp set error") {
      EXPECT_EQ(r.levelno, host::log::ERROR);
      EXPECT_NE(r.exc_text.find("SETs in flight to SNMP(" + peer.host() + ")"), std::string::npos)
          << r.exc_text;
    }
  // An upper bound only, since early SETs may already be done on a slow machine.
  EXPECT_LE(d->sets_in_flight(), bound);
  ASSERT_TRUE(wait_until([&] { return d->sets_in_flight() == 0; }, 30s));
  // Each accepted SET logs its own time-out, while a refused one sends nothing. The total
  // therefore equals the bound.
  EXPECT_EQ(log->count("session set errors = Timeout, -24, 0"), size_t(bound));
  m->set_value(s, Json::Value(99));  // room again
  EXPECT_EQ(log->count("snmp set error"), 3u);
  // Waits for the last SET as well, so that none is still in flight when the test ends.
  EXPECT_TRUE(wait_until([&] { return d->sets_in_flight() == 0; }, 20s));
}

// Run under ThreadSanitizer too: SETs, immediate updates and rebuilds at once.
TEST_F(SnmpManagerAgentTest, SetsUpdatesAndRebuildsOverlap) {
  auto m = std::make_shared<SNMPDevManager>(*service_);
  service_->add_manager(m);
  service_->start();
  std::vector<std::shared_ptr<FakeSnmpSensor>> ss;
  for (int i = 0; i < 4; ++i) {
    // Sensor 0 takes the writable object 1 because the setter thread writes to it; the others read
    // objects 11 to 13.
    ss.push_back(snmp_sensor("s" + std::to_string(i), "d1", i == 0 ? 1 : 10 + i));
    service_->register_sensor(ss.back());
  }
  std::atomic<bool> go{true};
  // 40 SETs 5 ms apart take at least 200 ms, while the five rebuilds below pause for about 100 ms
  // in all, so SETs are meant to fall before, between and after the rebuilds.
  std::thread setter([&] {
    for (int i = 0; go && i < 40; ++i) {
      m->set_value(ss[0], Json::Value(i));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread updater([&] {
    for (int i = 0; go && i < 40; ++i) {
      // An update that meets a rebuild may throw KeyError, which is acceptable here. Uncaught, it
      // would leave the thread's function and terminate the process.
      try {
        m->immidiate_update(std::static_pointer_cast<DeviceSensor>(ss[i % 4]));
      } catch (const KeyError&) {
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    Json::Value table = confstore().read_config(SNMPDevManager::conf_path(), false, true);
    // Runs from 1 to 5, so every write changes the table and gives the manager a reason to
    // rebuild.
    table["d1"]["varlist"] = 1 + i;
    confstore().write_config(SNMPDevManager::conf_path(), table);
    std::this_thread::sleep_for(20ms);
  }
  // Joined before `go` is cleared, so all 40 SETs are issued; only the updater may be cut short.
  setter.join();
  go = false;
  updater.join();
  service_->stop();  // joins the SET threads and the old polling threads
  // Checked after stop(): no thread handed over for joining may be left, whichever device, old or
  // new, it belonged to.
  EXPECT_EQ(ThreadReaper::instance().pending(), 0u);
  for (auto& s : ss) EXPECT_FALSE(s->values().empty());
}

}  // namespace
}  // namespace devices
