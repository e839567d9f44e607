/*
 * Checks the reader against a fake tool runner and a log handler kept in memory. Most tests queue
 * reads on helper threads and then call run_cycle() themselves, which makes the tool calls and
 * results of a cycle predictable. The tests of failure recovery and stopping use the real reader
 * thread instead, with short or very long limits chosen so that a wrong wake-up shows as a time
 * difference. Cache ages come from an injected clock, not from sleeping.
 */
#include "sensors/OneWire/onewire_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace onewire {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Stands in for the OWFS tools: answers by device path and records every run.
class FakeBus {
 public:
  std::map<std::string, std::string> values;  // device path -> what owread prints
  std::set<std::string> absent;
  std::string presence_override;  // when set, owpresent prints this instead
  // Atomic because a test changes it while the reader thread is running tools.
  std::atomic<bool> fail{false};  // throw from the runner

  OneWireReader::ToolRunner runner() {
    return [this](const std::string& prog, const std::vector<std::string>& args,
                  std::chrono::milliseconds) {
      // Thrown before the call is recorded, so failed runs do not appear in calls().
      if (fail) throw std::runtime_error("tool runner broke");
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(prog + ":" + join(args));
      ToolResult r;
      r.started = true;
      if (prog == "owpresent") {
        if (!presence_override.empty()) {
          r.out = presence_override;
        } else {
          // Builds one character per path without a line end, which is the form the reader's
          // length check accepts.
          for (const auto& a : args) r.out += absent.count(a) ? "0" : "1";
        }
      } else {
        // A path without a configured value yields empty text, which the reader treats as a failed
        // read.
        for (const auto& a : args) r.out += values[a];
      }
      return r;
    };
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is fetched by name and may outlive a test, so old handlers are removed before a
    // fresh memory handler is added; TearDown() removes that one again.
    logger_ = &host::log::get_logger("onewiretpl.readertest");
    logger_->set_propagate(false);
    logger_->clear_handlers();
    mem_ = std::make_shared<host::log::MemoryHandler>();
    logger_->add_handler(mem_);
    settings_.cmd_owread = "owread";
    settings_.cmd_owpresent = "owpresent";
    // Short pauses let tests with a running reader thread go through many cycles within their read
    // limits.
    settings_.read_delay = 10ms;
    settings_.error_delay = 10ms;
    settings_.read_limit = 2s;
  }
  void TearDown() override { logger_->clear_handlers(); }

  // Starts a read per path on threads, queued in that order, and waits until all are queued.
  std::vector<std::future<std::optional<std::string>>> queue_reads(
      OneWireReader& r, const std::vector<std::string>& paths) {
    std::vector<std::future<std::optional<std::string>>> f;
    for (const auto& p : paths) {
      // Waiting for the queue to grow after each launch fixes the job order, which the expected
      // owpresent arguments depend on. This needs a reader with no cycle running meanwhile: a job
      // answered and removed early could keep the size from growing and the loop from ending.
      const size_t before = r.jobs().size();
      // The path is captured by value because the loop variable changes before the read ends; the
      // reader is captured by reference and must outlive the futures.
      f.push_back(std::async(std::launch::async, [&r, p] { return r.read(p); }));
      while (r.jobs().size() <= before) std::this_thread::sleep_for(1ms);
    }
    return f;
  }

  size_t error_lines_starting(const std::string& prefix) {
    size_t n = 0;
    // rfind() with position 0 can only match at the start, so this is a prefix test that does not
    // search the whole message.
    for (const auto& rec : mem_->records())
      if (rec.levelno == host::log::ERROR && rec.msg.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  host::log::Logger* logger_ = nullptr;
  std::shared_ptr<host::log::MemoryHandler> mem_;
  OneWireReader::Settings settings_;
  FakeBus bus_;
};

TEST_F(ReaderTest, OneCycleReadsPresentDevicesAndNullsAbsentOnes) {
  // The leading blanks imitate padded tool output; the expected "21.5" shows that they are
  // stripped.
  bus_.values = {{"/28.A/temperature", "  21.5"}, {"/3A.B/sensed.A", "1"}};
  bus_.absent = {"/28.C/temperature"};
  OneWireReader r(settings_, logger_, bus_.runner());
  auto f = queue_reads(r, {"/28.A/temperature"});
  auto g = queue_reads(r, {"/28.C/temperature"});
  auto h = queue_reads(r, {"/3A.B/sensed.A"});
  r.run_cycle();
  EXPECT_EQ(f[0].get(), std::optional<std::string>("21.5"));
  EXPECT_EQ(g[0].get(), std::nullopt);
  EXPECT_EQ(h[0].get(), std::optional<std::string>("1"));
  // One presence run for all, then one read per answering device.
  EXPECT_THAT(bus_.calls(),
              ElementsAre("owpresent:/28.A/temperature /28.C/temperature /3A.B/sensed.A",
                          "owread:/28.A/temperature", "owread:/3A.B/sensed.A"));
  // Each read erases its own job before returning, so the queue is empty once all futures have
  // delivered.
  EXPECT_TRUE(r.jobs().empty());
}

TEST_F(ReaderTest, NoDevicePresentRunsNoReadAndAnswersNull) {
  bus_.absent = {"/28.A/temperature", "/3A.B/sensed.A"};
  OneWireReader r(settings_, logger_, bus_.runner());
  auto f = queue_reads(r, {"/28.A/temperature", "/3A.B/sensed.A"});
  r.run_cycle();
  // Nothing was read before, so there is no cached value to stand in and the absent devices give
  // null.
  for (auto& x : f) EXPECT_EQ(x.get(), std::nullopt);
  EXPECT_THAT(bus_.calls(), ElementsAre("owpresent:/28.A/temperature /3A.B/sensed.A"));
  EXPECT_EQ(error_lines_starting("Processing OneWire Reader thread - integrity fail"), 0u);
}

// Jobs are told apart by id, so two reads of one path are both answered, and the path appears
// twice in the presence call.
TEST_F(ReaderTest, SamePathTwiceGetsTwoReads) {
  bus_.values = {{"/3A.B/PIO.A", "0"}};
  OneWireReader r(settings_, logger_, bus_.runner());
  auto f = queue_reads(r, {"/3A.B/PIO.A", "/3A.B/PIO.A"});
  r.run_cycle();
  EXPECT_EQ(f[0].get(), std::optional<std::string>("0"));
  EXPECT_EQ(f[1].get(), std::optional<std::string>("0"));
  EXPECT_EQ(bus_.calls().front(), "owpresent:/3A.B/PIO.A /3A.B/PIO.A");
}

// One way for a tool's output to fail the checks, with the log message expected for it.
struct BadOutputCase {
  const char* name;
  bool tool_missing;       // no tool can be started: nothing is written
  std::string presence;    // owpresent output ("" = derived from the bus)
  std::string read_value;  // owread output
  const char* error_prefix;
};

TEST_F(ReaderTest, FailedChecksChangeNoJobAndReadsGiveUpInTime) {
  const char* kPresent = "Processing OneWire Reader thread - integrity fail while check sensors present!";
  const char* kRead = "Processing OneWire Reader thread - integrity fail while sensors read!";
  // With one queued path, "1\n" is two characters and no output is zero, so both fail the presence
  // check. The read cases pass it, since the bus reports "1", and then fail with zero and two
  // tokens instead of one.
  const std::vector<BadOutputCase> cases = {
      {"presence with line end", false, "1\n", "5", kPresent},
      {"tools missing", true, "", "5", kPresent},
      {"read gives nothing", false, "", "", kRead},
      {"read gives two tokens", false, "", "1 2", kRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count of exactly one error below belongs to this case alone.
    mem_->clear();
    FakeBus bus;
    bus.values = {{"/28.A/temperature", c.read_value}};
    bus.presence_override = c.presence;
    OneWireReader::ToolRunner runner = bus.runner();
    if (c.tool_missing)
      runner = [](const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) {
        return ToolResult{};
      };
    auto s = settings_;
    // Short enough to keep the cases quick, yet it must outlast run_cycle() and the look at the
    // queue, since a read that gives up removes its job.
    s.read_limit = 300ms;
    OneWireReader r(s, logger_, runner);
    auto f = queue_reads(r, {"/28.A/temperature"});
    r.run_cycle();
    auto jobs = r.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // A failed check leaves the job as it was, still waiting for a later cycle; no second cycle
    // comes here, so the read ends by its time limit.
    EXPECT_FALSE(jobs[0].done);
    EXPECT_EQ(error_lines_starting(c.error_prefix), 1u);
    EXPECT_EQ(f[0].get(), std::nullopt);  // gave up after read_limit
    EXPECT_TRUE(r.jobs().empty());
  }
}

TEST_F(ReaderTest, CachedValueStandsInForAbsentDeviceUpToOfflineTimeout) {
  double now = 1000.0;
  bus_.values = {{"/28.A/temperature", "20.0"}};
  // The clock reads the local variable by reference, so assigning to now moves the reader's time.
  OneWireReader r(settings_, logger_, bus_.runner(), [&now] { return now; });
  auto read_once = [&] {
    auto f = queue_reads(r, {"/28.A/temperature"});
    r.run_cycle();
    return f[0].get();
  };
  EXPECT_EQ(read_once(), std::optional<std::string>("20.0"));
  bus_.absent = {"/28.A/temperature"};
  // The value was stored at 1000 and the default limit is 30 seconds: ages 10 and 30 are served,
  // 31 is not. Had the cached answer at 1030 renewed the stored time, the one at 1031 would be
  // only 1 second old and would still be served.
  const std::vector<std::pair<double, std::optional<std::string>>> cases = {
      {1010.0, "20.0"}, {1030.0, "20.0"}, {1031.0, std::nullopt}};
  for (const auto& [t, want] : cases) {
    now = t;
    EXPECT_EQ(read_once(), want) << "at " << t;
  }
  // Never read before and absent: nothing.
  auto f = queue_reads(r, {"/28.Z/temperature"});
  // Marking the device absent after queuing is early enough, because the tools run only inside
  // run_cycle().
  bus_.absent.insert("/28.Z/temperature");
  r.run_cycle();
  EXPECT_EQ(f[0].get(), std::nullopt);
}

TEST_F(ReaderTest, EmptyQueueRunsNoTool) {
  OneWireReader r(settings_, logger_, bus_.runner());
  r.run_cycle();
  EXPECT_TRUE(bus_.calls().empty());
  // A cycle counts even when it had nothing to do.
  EXPECT_EQ(r.cycles(), 1u);
}

TEST_F(ReaderTest, ThreadSurvivesFailingCyclesAndStopsPromptly) {
  bus_.values = {{"/28.A/temperature", "22.0"}};
  bus_.fail = true;
  auto s = settings_;
  s.read_limit = 200ms;
  OneWireReader r(s, logger_, bus_.runner());
  r.start();
  // A failing cycle costs about 20 ms of pauses here, so several fit into the 200 ms limit before
  // the read gives up.
  EXPECT_EQ(r.read("/28.A/temperature"), std::nullopt);  // cycles keep failing: gives up
  EXPECT_GE(mem_->count("Exception while executing OneWire Reader thread"), 1u);
  bus_.fail = false;
  // The same thread must still be alive to answer this read, which shows that the earlier
  // exceptions did not end it.
  EXPECT_EQ(r.read("/28.A/temperature"), std::optional<std::string>("22.0"));
  auto t0 = std::chrono::steady_clock::now();
  r.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(r.running());
}

TEST_F(ReaderTest, StopReleasesWaitingReads) {
  auto s = settings_;
  // Both times are far beyond the 2 second wait below, so only stop() can release the read in
  // time.
  s.read_limit = 60s;
  s.read_delay = 60s;
  OneWireReader r(s, logger_, bus_.runner());
  r.start();
  std::this_thread::sleep_for(50ms);  // the first (empty) cycle is over; the reader pauses
  // Starts with a value other than the expected one, so the final check proves that read() wrote
  // it.
  OneWireReader::Outcome outcome = OneWireReader::Outcome::kDone;
  auto f = std::async(std::launch::async, [&] { return r.read("/28.A/temperature", &outcome); });
  while (r.jobs().empty()) std::this_thread::sleep_for(1ms);
  // Called only once the job is seen in the queue, so the read is under way when the reader stops.
  r.stop();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_EQ(outcome, OneWireReader::Outcome::kStopped);
}

TEST(SplitTokens, WhiteSpaceRuns) {
  // The text begins and ends with white space and has mixed runs inside, none of which may yield
  // an empty piece.
  EXPECT_THAT(split_tokens("  21.5\n\t 3 \r\n"), ElementsAre("21.5", "3"));
  EXPECT_TRUE(split_tokens(" \n").empty());
}

}  // namespace
}  // namespace onewire
