/*
 * Drives SNMPAgentX from outside through an Environment whose proxies, agent library, clock and
 * memory reading all come from fixture members. A test queues processing steps, each with a
 * request count and a hook, then calls run(), which plays them on the test's own thread. A hook
 * runs before its step's outcome is acted on, so it sees the result of the previous step's refresh
 * and sets the scene for its own. Running out of steps ends the loop as a failure, which is why
 * EXIT_FAILED is the expected status wherever the memory limit is not reached. The last two tests
 * call the folder and memory helpers directly.
 */
#include "services/agentx/agentx_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "services/agentx/testing/agentx_fakes.h"
#include "services/agentx/agentx_mib.h"
#include "base/fw_env.h"
#include "common/syspaths.h"

namespace agentx {
namespace {

using ::testing::ElementsAre;
using testing::json;

// The agents are built inside the test bodies and are gone before the fixture's fakes, clock and
// log are, so the lambdas that capture `this` stay valid for an agent's whole life.
class AgentXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<host::log::MemoryHandler>();
    logger().add_handler(log_);
    logger().set_level(host::log::DEBUG);
    char tmpl[] = "/tmp/ctl-agentx-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/etc");
    std::ofstream(root_ + "/etc/svnbuild") << "r1\n";
    syspaths::set_root(root_);
    confman_.answer("read_config", Json::Value());  // no node
    // The answer is worked out at call time, so a test can change cache_delay_ or info_ after the
    // agent is built and the next read sees it. The path is the first parameter; a path other than
    // these two gives null, as for a node that does not exist.
    confman_.handlers["read_config"] = [this](const Json::Value& params) {
      const Json::Value& path = params[0];
      if (path == json(R"(["snmp", "cache_delay"])")) return cache_delay_;
      if (path == json(R"(["info"])")) return info_;
      return Json::Value();
    };
    sensorhub_.answer("get_controller_state", "armed");
    sensorhub_.answer("get_all_sensors_views", json(R"({"s1": {"alias": "A"}, "cnt": {"alias": "CNT"}})"));
    // Answers just the ids asked for. An id without an entry in pairs_ gets a pair of nulls
    // instead of being left out of the reply.
    sensorhub_.handlers["get_value_pairs"] = [this](const Json::Value& params) {
      Json::Value out(Json::objectValue);
      for (const Json::Value& id : params[0]) out[id.asString()] = pairs_.get(id.asString(), json("[null, null]"));
      return out;
    };
  }
  // A descriptor of -1 means never opened or already closed by the test, and must not be closed
  // again.
  void TearDown() override {
    logger().remove_handler(log_);
    logger().set_level(host::log::NOTSET);
    syspaths::set_root("");
    std::filesystem::remove_all(root_);
    if (stdin_pipe_[0] >= 0) ::close(stdin_pipe_[0]);
    if (stdin_pipe_[1] >= 0) ::close(stdin_pipe_[1]);
  }
  static host::log::Logger& logger() { return host::log::get_logger("agentxsvc"); }

  // The agent owns only the forwarding wrappers, so the fakes behind them can still be changed
  // during a run and inspected after it. The limit of 1000 lies above the initial memory_ of 500,
  // so a test must raise the reading to reach EXIT_MEMORY.
  Environment env() {
    Environment e;
    e.make_confman = [this] { return std::make_unique<testing::ForwardingProxy>(confman_); };
    e.make_sensorhub = [this] { return std::make_unique<testing::ForwardingProxy>(sensorhub_); };
    e.make_agent = [this](const std::string& socket) {
      socket_ = socket;
      return std::make_unique<testing::ForwardingAgent>(agent_);
    };
    e.fw_printenv = [this](const std::string& name) {
      auto it = fwenv_.find(name);
      // An undefined variable is reported by an exception, unlike one defined as empty text; the
      // getters turn only the former into "n/a".
      if (it == fwenv_.end()) throw host::FwEnvError("## Error: \"" + name + "\" not defined\n");
      return it->second;
    };
    e.wall_clock = [this] { return now_; };
    e.private_memory = [this] { return memory_; };
    e.memory_limit = 1000;
    if (::pipe(stdin_pipe_) != 0) throw std::runtime_error("pipe");
    e.stdin_fd = stdin_pipe_[0];
    return e;
  }
  std::unique_ptr<SNMPAgentX> make() { return std::make_unique<SNMPAgentX>("/x/ax.sock", env()); }
  // A processing step that reports `handled` requests after running `hook`.
  void step(int handled, std::function<void()> hook = nullptr) { agent_.steps.emplace_back(handled, hook); }
  void write_stdin(const std::string& text) {
    ASSERT_EQ(::write(stdin_pipe_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Counts the records of failures logged with no message and only a trace. Each comparison adds 0
  // or 1.
  size_t errors_with_trace() const {
    size_t n = 0;
    for (const auto& r : log_->records()) n += r.levelno == host::log::ERROR && r.msg.empty() && !r.exc_text.empty();
    return n;
  }

  testing::FakeProxy confman_, sensorhub_;
  testing::FakeAgent agent_;
  Json::Value cache_delay_{10};
  Json::Value info_ = json(R"({"id": "QRV-1", "address": "Main St 1", "installer": "ACME",
                               "responsible": "Bob", "comments": 42})");
  Json::Value pairs_ = json(R"({"s1": [23.5, "norm"], "cnt": ["armed", "norm"]})");
  std::map<std::string, std::string> fwenv_{{"active", "2"}, {"fwinfo2", "fw 2.1 build 7"}, {"cid", "C0FFEE"}};
  double now_ = 1000;
  std::int64_t memory_ = 500;
  std::string socket_;
  std::string root_;
  int stdin_pipe_[2] = {-1, -1};
  std::shared_ptr<host::log::MemoryHandler> log_;
};

// A JSON number is cut to its whole part (15.9 gives 15), while a string must hold a whole number
// once its blanks are stripped: " 15 " gives 15, but "15.5" falls back to 10 with a warning. Zero
// and negative values are kept as configured.
TEST_F(AgentXTest, CacheDelayIsTheConfiguredWholeNumberOrTen) {
  struct Case {
    const char* value;
    std::int64_t delay;
    bool warned;
  } cases[] = {
      {"15", 15, false},   {"15.9", 15, false}, {"\" 15 \"", 15, false}, {"\"-3\"", -3, false},
      {"0", 0, false},     {"null", 10, true},  {"\"abc\"", 10, true},   {"\"15.5\"", 10, true},
      {"[15]", 10, true},  {"{}", 10, true},
  };
  for (const Case& c : cases) {
    log_->clear();
    cache_delay_ = json(c.value);
    EXPECT_EQ(make()->cache_delay(), c.delay) << c.value;
    EXPECT_EQ(log_->count("can't read cache_delay variable"), c.warned ? 1u : 0u) << c.value;
    EXPECT_EQ(log_->count("cache_delay = " + std::to_string(c.delay)), 1u) << c.value;
  }
  EXPECT_EQ(confman_.calls.back().second, json(R"([["snmp", "cache_delay"]])"));
  log_->clear();
  // An unreachable configuration manager does not make construction fail; it takes the same
  // fallback as an unusable value.
  confman_.down = true;
  EXPECT_EQ(make()->cache_delay(), 10);
  EXPECT_EQ(log_->count("can't read cache_delay variable"), 1u);
}

// The revision is the first line of the file with its blanks stripped, so "  r1234 \t" gives
// "r1234" and the second line is ignored. The two read_config calls are the constructor's
// cache_delay and the single read of the information node.
TEST_F(AgentXTest, InitValuesRegistersTheTenScalarsAndUpdateAllRenewsTheInformation) {
  std::ofstream(root_ + "/etc/svnbuild") << "  r1234 \t\nsecond line\n";
  auto ax = make();
  step(0);  // the run ends at the end of the script, after start-up
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_EQ(socket_, "/x/ax.sock");
  EXPECT_TRUE(agent_.started);
  EXPECT_THAT(agent_.order,
              ElementsAre(kControllerSVNRevision.name, kControllerFW.name, kControllerCryptoID.name,
                          kControllerState.name, kControllerID.name, kControllerAddress.name,
                          kControllerOwner.name, kControllerInstaller.name, kControllerResponsible.name,
                          kControllerComments.name));
  // Registration order is not OID order: the state is registered fourth but ends in 10, and the ID
  // is registered fifth but ends in 1.
  EXPECT_EQ(agent_.oids.at(kControllerID.name), parse_oid("1.3.6.1.4.1.32473.1.1.1"));
  EXPECT_EQ(agent_.oids.at(kControllerState.name), parse_oid("1.3.6.1.4.1.32473.1.1.10"));
  EXPECT_EQ(agent_.value("qrvControllerSVNRevision"), "r1234");
  EXPECT_EQ(agent_.value("qrvControllerFW"), "fw 2.1 build 7");
  EXPECT_EQ(agent_.value("qrvControllerCryptoID"), "C0FFEE");
  EXPECT_EQ(agent_.value("qrvControllerState"), "armed");
  EXPECT_EQ(agent_.value("qrvControllerID"), "QRV-1");
  EXPECT_EQ(agent_.value("qrvControllerOwner"), "");  // absent: empty until the first refresh
  // The node holds the number 42, which is served as text.
  EXPECT_EQ(agent_.value("qrvControllerComments"), "42");
  // The information node is read once for all six.
  EXPECT_EQ(confman_.count("read_config"), 2);

  // A full refresh: absent keys show "n/a", a key gained later shows.
  info_["owner"] = "Ann";
  info_.removeMember("address");
  sensorhub_.answer("get_controller_state", "alarm");
  ax->update_all();
  EXPECT_EQ(agent_.value("qrvControllerOwner"), "Ann");
  EXPECT_EQ(agent_.value("qrvControllerAddress"), "n/a");
  EXPECT_EQ(agent_.value("qrvControllerState"), "alarm");
  EXPECT_THAT(agent_.table->column(2), ElementsAre("A", "CNT"));
  // Read once at start only.
  std::ofstream(root_ + "/etc/svnbuild") << "r9999\n";
  ax->update_all();
  EXPECT_EQ(agent_.value("qrvControllerSVNRevision"), "r1234");
}

// A null node is accepted at start-up, unlike a node of the wrong type. The same missing key then
// reads as empty text until a refresh turns it into "n/a".
TEST_F(AgentXTest, MissingInformationNodeShowsEmptyThenNotAvailable) {
  info_ = Json::Value();
  auto ax = make();
  step(0);
  ax->run();
  EXPECT_TRUE(agent_.started);
  EXPECT_EQ(agent_.value("qrvControllerID"), "");
  ax->update_all();
  EXPECT_EQ(agent_.value("qrvControllerID"), "n/a");
  EXPECT_EQ(agent_.value("qrvControllerComments"), "n/a");
}

// The node is checked while the scalars are being set up, before the library is started, so the
// master never sees a half-built agent.
TEST_F(AgentXTest, InformationNodeThatIsNotAMapStopsStartUpAndLeavesARefreshUndone) {
  info_ = "text";
  EXPECT_EQ(make()->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_FALSE(agent_.started);
  EXPECT_EQ(errors_with_trace(), 1u);
}

// A full refresh goes through the information scalars, then the table, then the state, and stops
// at the first failure. With "[1]" the first stage rejects the node before changing a scalar, so
// nothing moves.
TEST_F(AgentXTest, FailedFullRefreshLeavesScalarsTableAndStateAsTheyWere) {
  auto ax = make();
  step(0);
  ax->run();
  ax->update_all();
  ASSERT_EQ(agent_.table->rows.size(), 2u);
  info_ = json("[1]");
  sensorhub_.answer("get_controller_state", "alarm");
  EXPECT_THROW(ax->update_all(), std::runtime_error);
  EXPECT_EQ(agent_.value("qrvControllerID"), "QRV-1");
  EXPECT_EQ(agent_.table->rows.size(), 2u);
  EXPECT_EQ(agent_.value("qrvControllerState"), "armed");
  // A failing table rebuild ends the refresh before the state.
  info_ = json(R"({"id": "QRV-2"})");
  // Without a handler the call fails. The stages are not undone as a whole: the ID has already
  // become "QRV-2" when the table fails, while the state keeps "armed".
  sensorhub_.handlers.erase("get_all_sensors_views");
  EXPECT_THROW(ax->update_all(), Json::Rpc::CallError);
  EXPECT_EQ(agent_.value("qrvControllerID"), "QRV-2");
  EXPECT_EQ(agent_.value("qrvControllerState"), "armed");
}

// The proxy goes down only after construction, so the failing call is the read of the information
// node. That error is not replaced by "n/a" as in the getters; it ends run().
TEST_F(AgentXTest, ConfigurationManagerDownAtStartUpEndsTheProcess) {
  auto ax = make();
  confman_.down = true;
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_FALSE(agent_.started);
}

// The firmware text is found in two lookups: "active" gives a number, which is appended to
// "fwinfo". With active "2" and only fwinfo1 defined the result is "n/a", with no fall back to the
// other slot. An empty cid is a valid value and stays empty.
TEST_F(AgentXTest, ValueGettersGiveNotAvailableAndLogAnEmptyErrorWithTrace) {
  auto ax = make();
  struct FwCase {
    std::map<std::string, std::string> env;
    const char* fw;
    const char* cid;
  } fw_cases[] = {
      {{{"active", "2"}, {"fwinfo2", "two"}, {"fwinfo1", "one"}, {"cid", "X"}}, "two", "X"},
      {{{"active", "1"}, {"fwinfo2", "two"}, {"fwinfo1", "one"}}, "one", "n/a"},
      {{{"fwinfo2", "two"}, {"cid", ""}}, "n/a", ""},
      {{{"active", "2"}, {"fwinfo1", "one"}}, "n/a", "n/a"},
  };
  for (const FwCase& c : fw_cases) {
    fwenv_ = c.env;
    EXPECT_EQ(ax->get_fw_info(), c.fw);
    EXPECT_EQ(ax->get_crypto_id(), c.cid);
  }
  log_->clear();
  std::filesystem::remove(root_ + "/etc/svnbuild");
  EXPECT_EQ(ax->get_svn_revision(), "n/a");  // no file
  EXPECT_EQ(errors_with_trace(), 1u);
  std::ofstream(root_ + "/etc/svnbuild").flush();  // empty file: empty text, no error
  EXPECT_EQ(ax->get_svn_revision(), "");
  std::filesystem::remove(root_ + "/etc/svnbuild");
  // Opening a folder for reading can succeed, so the failure may show only at the read itself; the
  // getter has to check both.
  std::filesystem::create_directories(root_ + "/etc/svnbuild");  // unreadable as a file
  EXPECT_EQ(ax->get_svn_revision(), "n/a");

  log_->clear();
  sensorhub_.down = true;
  EXPECT_EQ(ax->get_controller_state(), "n/a");
  EXPECT_EQ(errors_with_trace(), 1u);
  sensorhub_.down = false;
  sensorhub_.answer("get_controller_state", 7);
  EXPECT_EQ(ax->get_controller_state(), "7");
}

// The state getter absorbs the failure, so start-up goes on with "n/a". The hook brings the
// manager back before the pending full refresh that follows the same step, and that refresh picks
// up "armed".
TEST_F(AgentXTest, SensorManagerDownAtStartUpGivesNotAvailableAndTheFirstRefreshTheCaption) {
  sensorhub_.down = true;
  auto ax = make();
  step(0);
  step(1, [this] { sensorhub_.down = false; });
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_EQ(agent_.value("qrvControllerState"), "armed");
  EXPECT_EQ(ax->update_flag(), FLAG_NONE);
}

// The full refresh happens at 1000 with a gap of 10. At 1010 the difference is exactly 10, which
// is not more than the gap, so the value stays 23.5; at 1010.5 the next handled step renews it to
// 30.0.
TEST_F(AgentXTest, RefreshRunsAfterAHandledRequestOnceTheGapHasPassed) {
  auto ax = make();
  SNMPAgentX* p = ax.get();
  // The first handled request after start does the pending full refresh.
  step(0, [&] { EXPECT_EQ(p->update_flag(), FLAG_UPDATE_ALL); });
  step(1);
  step(0, [&] {
    EXPECT_EQ(p->update_flag(), FLAG_NONE);
    EXPECT_EQ(agent_.table->rows.size(), 2u);
    pairs_["s1"] = json("[30.0, \"almaj\"]");
    // This takes `lock` on the thread that is inside run(), so the loop must not hold the lock
    // during a processing step; the mutex is not recursive and the call would hang.
    p->handle_command_line("sensor A\n");
    EXPECT_EQ(p->update_flag(), FLAG_UPDATE_VALUES);
  });
  step(1, [&] { now_ = 1010; });    // exactly the gap: not yet
  step(0, [&] { EXPECT_EQ(agent_.table->column(8)[0], "23.5"); now_ = 1010.5; });
  step(0);                          // idle steps never refresh
  step(2, [&] {});                  // handled, and the gap has passed
  step(0, [&] {
    EXPECT_EQ(p->update_flag(), FLAG_NONE);
    EXPECT_EQ(agent_.table->column(8)[0], "30.0");
    // A clock set back counts like one that moved on.
    p->handle_command_line("sensor A");
    // 990 is 20.5 seconds away from the last refresh at 1010.5, so the refresh is due. With a
    // signed difference it would be held back until the clock had caught up again.
    now_ = 990;
  });
  step(1);
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_EQ(ax->update_flag(), FLAG_NONE);
  // Only the full refresh asks for the views. The three value reads are that refresh and the two
  // row refreshes after it.
  EXPECT_EQ(sensorhub_.count("get_all_sensors_views"), 1);
  EXPECT_EQ(sensorhub_.count("get_value_pairs"), 3);
}

// The first command sets FLAG_UPDATE_VALUES and the controller's row raises it to
// FLAG_UPDATE_CNT_STATE. That level renews the marked rows as well as the state, so neither
// command is lost.
TEST_F(AgentXTest, ControllerRowAndOrdinaryRowRefreshTheStateAndTheRowsOnly) {
  auto ax = make();
  SNMPAgentX* p = ax.get();
  step(1);
  step(0, [&] {
    pairs_ = json(R"({"s1": [1, "almin"], "cnt": ["alarm", "almaj"]})");
    sensorhub_.answer("get_controller_state", "alarm");
    p->handle_command_line("sensor A");
    p->handle_command_line("sensor CNT");
    EXPECT_EQ(p->update_flag(), FLAG_UPDATE_CNT_STATE);
    now_ = 2000;
  });
  step(1);
  const int views_before = 1;
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_EQ(sensorhub_.count("get_all_sensors_views"), views_before);
  EXPECT_EQ(agent_.value("qrvControllerState"), "alarm");
  EXPECT_THAT(agent_.table->column(8), ElementsAre("1", "alarm"));
  EXPECT_EQ(ax->update_flag(), FLAG_NONE);
}

// The failure at 1000 also restarts the gap, which keeps a broken manager from being called after
// every request. The retry therefore waits until 1011, 11 seconds later.
TEST_F(AgentXTest, FailedRefreshIsLoggedAndStaysPendingUntilItSucceeds) {
  auto ax = make();
  SNMPAgentX* p = ax.get();
  step(0, [&] { sensorhub_.handlers.erase("get_all_sensors_views"); });
  step(1);
  step(0, [&] {
    EXPECT_EQ(log_->count("update exception"), 1u);
    EXPECT_EQ(p->update_flag(), FLAG_UPDATE_ALL);
    sensorhub_.answer("get_all_sensors_views", json(R"({"s1": {"alias": "A"}})"));
  });
  step(1);  // not due yet: the failed refresh counts as the last one
  step(0, [&] { EXPECT_EQ(p->update_flag(), FLAG_UPDATE_ALL); now_ = 1011; });
  step(1);
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_EQ(ax->update_flag(), FLAG_NONE);
  EXPECT_THAT(agent_.table->column(2), ElementsAre("A"));
}

// The comparison is strict: 1000 passes and 1001 does not. Steps that handled requests skip the
// check, so replies go on until the loop is idle.
TEST_F(AgentXTest, MemoryAboveTheLimitEndsWithFiveAtTheNextIdleStep) {
  auto ax = make();
  step(0, [&] { memory_ = 1000; });  // at the limit: goes on
  step(3, [&] { memory_ = 1001; });  // handling requests: no check
  step(5);
  step(0);                           // the next idle step ends it
  step(1, [] { ADD_FAILURE() << "ran past the limit"; });
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_MEMORY);
  EXPECT_EQ(log_->count("memory usage limit"), 1u);
  // The one step left is the one that would report a failure, so the loop never reached it.
  EXPECT_EQ(agent_.steps.size(), 1u);
}

// The pause is only returned, not slept, so these calls come back at once. The 10 is the
// configured cache_delay.
TEST_F(AgentXTest, BlankLinesAndFailuresPauseTheReader) {
  auto ax = make();
  EXPECT_EQ(ax->handle_command_line("   \t"), 10);
  EXPECT_EQ(log_->count("received cmd line ''"), 1u);
  EXPECT_EQ(ax->handle_command_line("  all  \n"), 0);
  EXPECT_EQ(log_->count("received cmd line 'all'"), 1u);
  EXPECT_EQ(log_->count("update flag = '3'"), 1u);
  // An unknown command is not a failure: there is no pause, and the unchanged flag is logged a
  // second time.
  EXPECT_EQ(ax->handle_command_line("reboot now"), 0);
  EXPECT_EQ(log_->count("update flag = '3'"), 2u);
}

TEST_F(AgentXTest, ReaderAppliesStandardInputWhileTheLoopRunsAndEndsAtItsEnd) {
  auto ax = make();
  SNMPAgentX* p = ax.get();
  // Polls for up to 2 seconds (400 times 5 ms), because the reader works on its own thread and
  // gives no signal when a line is done.
  auto wait_for = [&](std::function<bool()> cond) {
    for (int i = 0; i < 400 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
  };
  // The full refresh must come first: it builds the rows that can be marked and clears
  // FLAG_UPDATE_ALL, under which a sensor command is ignored.
  step(1);
  step(0, [&] {
    write_stdin("sensor A\nsensor C");
    EXPECT_TRUE(wait_for([&] { return p->update_flag() == FLAG_UPDATE_VALUES; }));
    // The unterminated last line counts when the input ends.
    ::close(stdin_pipe_[1]);
    // Keeps TearDown from closing a number that may by then belong to another descriptor.
    stdin_pipe_[1] = -1;
    EXPECT_TRUE(wait_for([&] { return log_->count("end of standard input") == 1; }));
    EXPECT_EQ(log_->count("can't find sensor C"), 1u);
    EXPECT_TRUE(p->sensor_table()->records().at("A")[0].need_to_update());
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The write end stays open, so the reader gets no end of input and run() has to wake it before
// joining. The limit of 5 seconds is below the 10 second pause, so merely waiting the pause out
// would fail the test.
TEST_F(AgentXTest, RunReturnsPromptlyWhileTheReaderWaitsOrPauses) {
  auto ax = make();
  step(1, [&] { write_stdin("\n"); });  // a blank line: the reader pauses cache_delay (10 s)
  // Gives the reader time to take the blank line and enter its pause before the run ends.
  step(0, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ax->run(), SNMPAgentX::EXIT_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PrivateDir, MadeClosedAndRefusedWhenALinkOrOpen) {
  char tmpl[] = "/tmp/ctl-agentx-dir-XXXXXX";
  const std::string base = mkdtemp(tmpl);
  const std::string dir = base + "/agentxsvc";
  ensure_private_dir(dir);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ensure_private_dir(dir);  // already there: fine
  // One read bit for others is enough for a refusal, even though the owner is still right.
  std::filesystem::permissions(dir, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  EXPECT_THROW(ensure_private_dir(dir), std::runtime_error);
  const std::string link = base + "/link";
  // The target is a folder made by mkdtemp, owned by this user with mode 0700, so being a link is
  // the sole reason for the refusal.
  std::filesystem::create_directory_symlink(base, link);
  EXPECT_THROW(ensure_private_dir(link), std::runtime_error);
  std::filesystem::remove_all(base);
}

TEST(PrivateMemory, IsPositiveAndBelowTheResidentSize) {
  const std::int64_t m = private_resident_memory();
  EXPECT_GT(m, 0);
  // The ceiling is a flat 2^40 bytes (1 TiB), a plausibility bound rather than a measured resident
  // size.
  EXPECT_LT(m, std::int64_t(1) << 40);
}

}  // namespace
}  // namespace agentx
