/*
 * Drives the counter, single traps and the whole sender against a shell script that takes the
 * place of snmptrap under a temporary root. The script records each run and takes its output and
 * exit code from files that a test writes beforehand. Traps read the fixture's conf at each
 * attempt, so a test can change the settings between two sends of one trap, and they share the
 * fixture's counter, so sequence numbers run on from trap to trap. The last test covers the way
 * from the action queue to the tool.
 */
#include "services/snmp/trap_sender.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "host/snmp_oid.h"
#include "services/snmp/testing/snmp_test_support.h"
#include "tests/support/wait_until.h"

namespace services {
namespace {

using testing::slurp;

const std::string E = host::SNMP_ENTERPRISE_OID;

Json::Value binding(const std::string& oid, const std::string& type, const Json::Value& value) {
  Json::Value b(Json::objectValue);
  b["oid"] = oid;
  b["type"] = type;
  b["value"] = value;
  return b;
}

Json::Value request(const std::string& recipient, Json::Value values, bool inform) {
  Json::Value v(Json::objectValue);
  v["recipient"] = recipient;
  v["oid"] = E + ".1";
  v["values"] = std::move(values);
  v["inform"] = inform;
  return v;
}

// A stand-in snmptrap: appends its arguments (one per line, then "--end--") and the text of
// the configuration it was pointed at to "calls", prints "out" and exits with "code".
class TrapTest : public ::testing::Test {
 protected:
  // With no code file the script exits with 0 and with no out file it prints nothing, so a test
  // that never calls tool_result() gets a tool that succeeds. The calls file grows with every run,
  // while conf is overwritten and shows the last run alone.
  void SetUp() override {
    sentrel::testutil::make_parent(root.path("/bin/x"));
    testing::write_script(root.path("/bin/snmptrap"),
                          "d=$(dirname \"$0\")\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/calls\"; done\n"
                          "echo --end-- >> \"$d/calls\"\n"
                          "cat \"$SNMPCONFPATH/snmp.conf\" > \"$d/conf\"\n"
                          "cat \"$d/out\" 2>/dev/null\n"
                          "exit $(cat \"$d/code\" 2>/dev/null || echo 0)\n");
    tool.program = root.path("/bin/snmptrap");
    conf["enabled"] = true;
    conf["trapcom"] = "tcom";
  }
  std::unique_ptr<Trap> trap(const Json::Value& serialized) {
    // The lambda reads conf when the trap asks for it, but tool is copied here: a later change to
    // tool does not reach a trap already made.
    return std::make_unique<Trap>([this] { return conf; }, counter,
                                  std::make_shared<const TrapToolSettings>(tool), serialized);
  }
  // The argument vectors of the tool's runs so far.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(slurp(root.path("/bin/calls")));
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--end--") out.emplace_back();
      else out.back().push_back(line);
    }
    // Each end mark opens a vector for the run after it, so the last one never holds a finished
    // run: two runs give three vectors, and two are left.
    out.pop_back();
    return out;
  }
  void tool_result(int code, const std::string& out) {
    std::ofstream(root.path("/bin/code")) << code;
    std::ofstream(root.path("/bin/out")) << out;
  }

  sentrel::testutil::TempRoot root;
  testing::SnmpLog log;
  TrapToolSettings tool;
  Json::Value conf{Json::objectValue};
  std::shared_ptr<Counter> counter = std::make_shared<Counter>(TrapSender::COUNTER_MAX);
};

TEST(Counter, StartsAtZeroAndWrapsAfterTheMaximum) {
  Counter c(3);
  std::vector<std::uint64_t> got;
  // Six draws with a maximum of 3 go through the cycle of four numbers, 0 to 3, and two steps into
  // the next.
  for (int i = 0; i < 6; ++i) got.push_back(c.next());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 2, 3, 0, 1}));
  EXPECT_EQ(TrapSender::COUNTER_MAX, 4294967295u);
}

TEST_F(TrapTest, CommandHasNoCommunityAndEndsOptionsBeforeTheRecipient) {
  struct Case {
    bool inform;
    std::string recipient;
    std::vector<std::string> head;
  };
  const std::string p = tool.program;
  const std::vector<Case> cases = {
      {false, "10.0.0.1", {p, "-t", "5", "-r", "1", "-v", "2c", "--", "10.0.0.1", "", E + ".1"}},
      {true, "10.0.0.1", {p, "-t", "5", "-r", "1", "-v", "2c", "-Ci", "--", "10.0.0.1", "", E + ".1"}},
      // A recipient that looks like an option stays data.
      {false, "-Lf/tmp/x", {p, "-t", "5", "-r", "1", "-v", "2c", "--", "-Lf/tmp/x", "", E + ".1"}},
  };
  uint64_t n = 0;
  for (const auto& c : cases) {
    auto t = trap(request(c.recipient, Json::Value(Json::arrayValue), c.inform));
    const auto cmd = t->create_command();
    std::vector<std::string> want = c.head;
    // create_command() draws one number, and the three traps share the counter, so the cases end
    // in 0, 1 and 2. With an empty list of values the sequence number is the only binding.
    want.insert(want.end(), {E + ".3.1.3.1", "u", std::to_string(n++)});
    EXPECT_EQ(cmd, want);
  }
}

TEST_F(TrapTest, BadBindingsAreLeftOutAndLoggedTheRestKeepOrder) {
  Json::Value values(Json::arrayValue);
  values.append(binding(E + ".3.1.3.2", "s", "note"));
  Json::Value no_type = binding(E + ".3.1.3.3", "s", "1");
  no_type.removeMember("type");
  values.append(no_type);
  values.append("not a map");
  values.append(binding(E + ".3.1.3.8", "s", 21.5));  // not text: its text form
  auto t = trap(request("h", values, false));
  const auto triples = t->format_values();
  const std::vector<std::vector<std::string>> want = {
      {E + ".3.1.3.1", "u", "0"}, {E + ".3.1.3.2", "s", "note"}, {E + ".3.1.3.8", "s", "21.5"}};
  EXPECT_EQ(triples, want);
  // One line each for the binding without a type and for the entry that is no map; neither stops
  // the bindings after it.
  EXPECT_EQ(log.count_at(host::log::ERROR), 2u);
}

TEST_F(TrapTest, SwitchedOffOrNoNodeFinishesUnsentAndDrawsNoNumber) {
  struct Case {
    Json::Value conf;
    bool warned;
  };
  Json::Value off(Json::objectValue);
  off["enabled"] = false;
  Json::Value zero(Json::objectValue);
  zero["enabled"] = 0;
  // A number 0 switches the traps off just as false does, and so does a node without the key; only
  // the null node brings a warning.
  const std::vector<Case> cases = {
      {off, false}, {zero, false}, {Json::Value(Json::objectValue), false}, {Json::Value(), true}};
  for (const auto& c : cases) {
    conf = c.conf;
    auto t = trap(request("h", Json::Value(Json::arrayValue), false));
    EXPECT_NO_THROW(t->send());
    EXPECT_EQ(log.count_at(host::log::WARNING), c.warned ? 1u : 0u);
    log.records->clear();
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(counter->next(), 0u);  // nothing drawn
}

TEST_F(TrapTest, CommunityGoesThroughAPrivateFileNeverTheCommandLine) {
  // The line break inside the value must not reach snmp.conf, where it would start a second
  // directive; the file is expected to hold the two halves joined as secret.
  conf["trapcom"] = "se\r\ncret";
  auto t = trap(request("h", Json::Value(Json::arrayValue), false));
  t->send();
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  for (const auto& a : c[0]) EXPECT_EQ(a.find("secret"), std::string::npos);
  EXPECT_EQ(slurp(root.path("/bin/conf")), "defCommunity secret\nmibs :\n");
  struct stat st;
  ASSERT_EQ(::stat(root.path("/tmp/snmpsvc/trap/snmp.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.path("/tmp/snmpsvc/trap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No community key: the default one.
  conf.removeMember("trapcom");
  t->send();
  EXPECT_EQ(slurp(root.path("/bin/conf")), "defCommunity tormel\nmibs :\n");
}

TEST_F(TrapTest, RefusedCommunityFailsTheAttemptWithoutRunningTheTool) {
  for (const char* bad : {"", "a b", "x#y"}) {
    conf["trapcom"] = bad;
    auto t = trap(request("h", Json::Value(Json::arrayValue), false));
    EXPECT_THROW(t->send(), host::SendException) << bad;
  }
  EXPECT_TRUE(calls().empty());
  // One line for each of the three values: the trap logs a refused community itself, whereas it
  // logs no error when the tool fails.
  EXPECT_EQ(log.count_at(host::log::ERROR), 3u);
}

TEST_F(TrapTest, ExitCodeDecidesAndEachAttemptDrawsANewNumber) {
  auto t = trap(request("h", Json::Value(Json::arrayValue), true));
  tool_result(1, "");
  try {
    t->send();
    FAIL() << "no SendException";
  } catch (const host::SendException& e) {
    EXPECT_STREQ(e.what(), "error while sending trap: ");
  }
  // A tool failure is the sender's business: no error line of the trap's own.
  EXPECT_EQ(log.count_at(host::log::ERROR), 0u);
  tool_result(2, "snmpinform: Timeout\n");
  try {
    t->send();
    FAIL() << "no SendException";
  } catch (const host::SendException& e) {
    EXPECT_STREQ(e.what(), "error while sending trap: snmpinform: Timeout\n");
  }
  // Output matters only when the exit code is not 0: here it is ignored, above it became the end
  // of the exception's text.
  tool_result(0, "some chatter\n");
  EXPECT_NO_THROW(t->send());
  const auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  // With no other bindings the last argument is the sequence number. The failed attempts used up 0
  // and 1, so the successful one carries 2.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c[i].back(), std::to_string(i));
}

TEST_F(TrapTest, ValuesThatAreNoListFailEveryAttemptWithAnErrorLine) {
  // The constructor accepts a plain text as values; only the send finds that it is no list, and
  // does so again at each attempt before the tool runs.
  auto t = trap(request("h", Json::Value("oops"), false));
  EXPECT_THROW(t->send(), host::SendException);
  EXPECT_THROW(t->send(), host::SendException);
  EXPECT_EQ(log.count("error while sending trap " + E + ".1 h 'oops'"), 2u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(TrapTest, StoredFormRoundTripsAndRequiresItsKeys) {
  Json::Value values(Json::arrayValue);
  values.append(binding(E + ".3.1.3.2", "s", "n"));
  auto t = trap(request("h", values, true));
  const Json::Value stored = t->serialize();
  auto back = trap(stored);
  // The comparison covers created too, so a reloaded trap must keep the stored value instead of
  // setting its own.
  EXPECT_EQ(back->serialize(), stored);
  EXPECT_TRUE(back->inform);
  EXPECT_TRUE(stored.isMember("created"));

  Json::Value no_inform = stored;
  no_inform.removeMember("inform");
  EXPECT_FALSE(trap(no_inform)->inform);
  for (const char* key : {"recipient", "oid", "values"}) {
    Json::Value broken = stored;
    broken.removeMember(key);
    EXPECT_THROW(trap(broken), std::invalid_argument) << key;
  }
}

TEST_F(TrapTest, ActionIsQueuedOnDiskAndSent) {
  sentrel::MessageQueue actions("actions");
  host::ServiceManager sm;
  sm.queue_action = &actions;
  testing::Consumer consumer(actions);
  host::Sender::Options fast;
  fast.first_delay = 0.05;
  TrapSender sender(sm, [this] { return conf; }, tool, fast);
  tool_result(1, "");
  sender.start();
  Json::Value values(Json::arrayValue);
  values.append(binding(E + ".3.1.3.2", "s", "Door open"));
  actions.put_waitable(std::make_shared<sentrel::EventSendTrap>(sentrel::Sender(), "10.1.1.1",
                                                                E + ".1", values, false));
  ASSERT_TRUE(testsupport::wait_until([&] { return calls().size() >= 1; }));
  EXPECT_EQ(sender.pending(), 1u);
  tool_result(0, "");
  ASSERT_TRUE(testsupport::wait_until([&] { return sender.pending() == 0; }));
  const auto c = calls();
  // How many attempts failed before the exit code changed depends on timing, so the expected
  // number comes from the count of runs: after four runs the last one carries 3.
  const std::vector<std::string> tail = {E + ".3.1.3.1", "u", std::to_string(c.size() - 1),
                                         E + ".3.1.3.2", "s", "Door open"};
  ASSERT_GE(c.back().size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(c.back().end() - 6, c.back().end()), tail);
}

}  // namespace
}  // namespace services
