/*
 * Checks the archive schedule, its records and its settings, mostly without a thread. The tests
 * call run_cycle() or archive_pass() directly on the fixture's virtual clock, then compare the
 * stored rows, the log and the update announcements. The last test starts the real thread on the
 * real clock to check starting and stopping.
 */
#include "services/history/archive_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "services/history/history_service.h"
#include "services/history/testing/history_test_fixture.h"

namespace services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using host::testing::parse_json;

class ArchiveTest : public testing::HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    service = std::make_unique<ServiceHistory>(sm, clock);
  }
  void TearDown() override {
    // The service was built on the fixture's manager and clock, so it has to go before the base
    // class tears them down.
    service.reset();
    HistoryFixture::TearDown();
  }
  ArchiveMonitor& archive() { return service->archive(); }
  // The flags and pairs of three sensors, and the archive settings.
  void three_sensors() {
    for (const char* id : {"a", "b", "c"}) {
      add_sensor(id, std::string("Sensor ") + id, R"({"archive": true})");
      hub->put_value_pair(id, parse_json(R"([20.5, "almin"])"));
    }
    drain();
    // Rebuilds the selection of flagged ids once all three sensors exist; the passes read their
    // ids from it.
    service->update_sensors_history_config();
  }
  // The minutes of the hour at which archive rows were stored.
  std::vector<int> archive_minutes() {
    std::vector<int> out;
    for (const Json::Value& r : db->get_history_server(-1, {138}, 10000)) {
      // Integer division drops the seconds: 1700035200 / 60 is 28333920, and % 60 gives minute 0
      // of the hour.
      int minute = static_cast<int>(r[6].asInt64() / 60 % 60);
      // The three rows of one pass share a minute and collapse into one entry. Only neighbours are
      // compared, so minute 0 of the next hour is listed again.
      if (out.empty() || out.back() != minute) out.push_back(minute);
    }
    return out;
  }
  std::unique_ptr<ServiceHistory> service;
};

TEST_F(ArchiveTest, PeriodTenRunsAtTheTenMinuteMarksOfEveryHour) {
  three_sensors();
  archive().update_config(parse_json(R"({"enabled": true, "period": 10})"));
  // 07:59:30 UTC on some day; two hours of minutes.
  clock.set(1700035170.0);
  // The first cycle ends at 08:00 and the last at 09:59, which covers twelve ten-minute marks.
  for (int i = 0; i < 120; ++i) archive().run_cycle();
  EXPECT_THAT(archive_minutes(), ElementsAre(0, 10, 20, 30, 40, 50, 0, 10, 20, 30, 40, 50));
  // Twelve passes with three sensors each.
  EXPECT_EQ(db->get_history_server(-1, {138}, 10000).size(), 36u);
  // One announcement per pass.
  drain();
  EXPECT_EQ(update_senders.size(), 12u);
  // The first wait runs to the whole minute; later ones a full minute.
  EXPECT_DOUBLE_EQ(clock.slept[0], 30.0);
  EXPECT_DOUBLE_EQ(clock.slept[1], 60.0);
}

TEST_F(ArchiveTest, ThreeFlaggedSensorsGiveThreeRecordsAndOneAnnouncement) {
  three_sensors();
  archive().update_config(parse_json(R"({"enabled": true, "period": 1})"));
  // The fraction shows that timestamps are cut to whole seconds: the rows below carry 1700000060.
  // Calling archive_pass() directly needs no wait for a minute boundary.
  clock.set(kStart + 60.4);
  log->clear();
  archive().archive_pass();
  drain();
  // The 2 is the state number of "almin", its position in the state name table.
  EXPECT_THAT(row_texts(), ElementsAre("['Sensor a', 20.5, 2, '20.5', 138, 1700000060]",
                                       "['Sensor b', 20.5, 2, '20.5', 138, 1700000060]",
                                       "['Sensor c', 20.5, 2, '20.5', 138, 1700000060]"));
  EXPECT_EQ(logged("adding archive record"), 3u);
  EXPECT_EQ(update_senders.size(), 1u);
}

TEST_F(ArchiveTest, AnIdTheSensorManagerDoesNotHoldIsSkippedAlone) {
  three_sensors();
  archive().update_config(parse_json(R"({"enabled": true, "period": 1})"));
  hub->get_sensor_by_id("b")->stop();
  hub->delete_sensor("b");  // still flagged: the selection is rebuilt on the change only
  log->clear();
  archive().archive_pass();
  drain();
  EXPECT_EQ(logged("archive record exception"), 1u);
  EXPECT_EQ(db->get_history_server(-1, {138}, 100).size(), 2u);
  // The two remaining records still lead to one announcement.
  EXPECT_EQ(update_senders.size(), 1u);
}

TEST_F(ArchiveTest, NothingReadableMeansNoAnnouncement) {
  // No sensor was added, so the enabled pass collects no records and skips the event.
  archive().update_config(parse_json(R"({"enabled": true, "period": 1})"));
  archive().archive_pass();
  drain();
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(update_senders, IsEmpty());
}

TEST_F(ArchiveTest, ADisabledArchiveWritesNothing) {
  three_sensors();
  // These cycles run before any settings arrive and so cover the initial state, which is off.
  for (int i = 0; i < 30; ++i) archive().run_cycle();
  archive().update_config(parse_json(R"({"period": 1})"));  // no "enabled": off
  for (int i = 0; i < 30; ++i) archive().run_cycle();
  EXPECT_THAT(rows(), IsEmpty());
}

// The cases run in order on one archive, so an invalid period must leave the value of the case
// before it. " -0 " converts to 0, is refused and leaves 15. The text "no" counts as true because
// it isn't empty. The real 2.5 is cut to 2, while the text "2.5" is refused.
TEST_F(ArchiveTest, PeriodSettings) {
  struct Case {
    const char* settings;
    bool enabled;
    std::int64_t period;
    bool invalid;
  } cases[] = {
      {R"({"enabled": true, "period": "15"})", true, 15, false},
      {R"({"enabled": true, "period": " -0 "})", false, 15, true},
      {R"({"enabled": "no", "period": 2.5})", true, 2, false},
      {R"({"enabled": true, "period": "2.5"})", false, 2, true},
      {R"({"enabled": true})", false, 2, true},
      {R"({"enabled": true, "period": 0})", false, 2, true},
      {R"({"enabled": true, "period": -10})", false, 2, true},
      {R"({"enabled": true, "period": [1]})", false, 2, true},
      {R"({"enabled": 0, "period": 7})", false, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    log->clear();
    archive().update_config(parse_json(c.settings));
    EXPECT_EQ(archive().enabled(), c.enabled);
    EXPECT_EQ(archive().period(), c.period);
    EXPECT_EQ(logged("invalid period value"), c.invalid ? 1u : 0u);
  }
  // A null value is not a map, so the call throws before touching any setting and the 7 from the
  // last case remains.
  EXPECT_THROW(archive().update_config(Json::Value()), std::invalid_argument);
  EXPECT_EQ(archive().period(), 7);
}

TEST_F(ArchiveTest, ThePassNeedsASensorManager) {
  sm.sensman = nullptr;
  // The archive was never enabled here; the exception shows that the manager is checked first.
  EXPECT_THROW(archive().archive_pass(), std::runtime_error);
  sm.sensman = hub.get();
}

TEST_F(ArchiveTest, TheThreadStopsPromptlyOnTheRealClock) {
  ServiceHistory real(sm);
  real.archive().update_config(parse_json(R"({"enabled": true, "period": 1})"));
  auto t0 = std::chrono::steady_clock::now();
  real.archive().start();
  real.archive().start();  // a second start while running starts nothing
  EXPECT_TRUE(real.archive().running());
  // Gives the thread time to log its start and enter its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  real.archive().stop();
  EXPECT_FALSE(real.archive().running());
  // The wait for the next minute can last up to 60 s, so finishing within 10 s relies on stop()
  // interrupting it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // One line in the log proves that the second start() created no second thread.
  EXPECT_EQ(logged("ArchiveMonitor started!"), 1u);
}

}  // namespace
}  // namespace services
