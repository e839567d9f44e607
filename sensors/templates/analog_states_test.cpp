/*
 * Checks AnalogStates, which maps an analog reading to a state name through a table of ranges,
 * with optional hysteresis at the borders. Classification alone is tested by calling process_state
 * directly. Hysteresis also needs history, so those tests first put each reading in the cache,
 * through get_value or push_cache_for_test, and classify it afterwards. The fixture routes the
 * logger to memory, which lets a test assert both the returned state and the number of errors
 * logged on the way.
 */
#include "sensors/templates/analog_states.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "base/pyvalue.h"

namespace sensors {
namespace {

using host::log::MemoryHandler;

class AnalogStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = &host::log::get_logger("analogtpl.test");
    logger_->set_level(host::log::DEBUG);  // debug texts are built too
    // Keeps the expected error records of these tests from also reaching the handlers of parent
    // loggers.
    logger_->set_propagate(false);
    mem_ = std::make_shared<MemoryHandler>();
    // The logger is fetched by name and outlives a single test, so handlers are dropped before the
    // new one is added; a leftover would keep receiving records.
    logger_->clear_handlers();
    logger_->add_handler(mem_);
  }
  void TearDown() override { logger_->clear_handlers(); }

  size_t errors() const {
    size_t n = 0;
    for (const auto& r : mem_->records())
      if (r.levelno == host::log::ERROR) ++n;
    return n;
  }

  host::log::Logger* logger_ = nullptr;
  std::shared_ptr<MemoryHandler> mem_;
};

// Builds one table row. The tests pass bounds as text, including "-inf" and "+inf", and the state
// name doubles as the caption.
Json::Value entry(const Json::Value& lo, const Json::Value& hi, const char* state) {
  Json::Value e(Json::objectValue);
  e["ValueMin"] = lo;
  e["ValueMax"] = hi;
  e["state"] = state;
  e["caption"] = state;
  e["flag"] = 0;
  return e;
}

struct StateCase {
  Json::Value reading;
  const char* state;
};

// The readings 40.0, 60.0, 100.0 and -40.0 sit exactly on a bound and must get the state on the
// inner side, while -40.5 has already left that range. The test puts nothing in the cache, so each
// reading is judged by itself.
TEST_F(AnalogStatesTest, DefaultTableClassifiesByNarrowestRangeBoundsIncluded) {
  const std::vector<StateCase> cases = {
      {30.0, "norm"},      {45.0, "almin"},        {70.0, "almaj"},   {150.0, "offline"},
      {20.0, "norm"},      {40.0, "norm"},         {60.0, "almin"},   {100.0, "almaj"},
      {-40.0, "almaj"},    {-40.5, "offline"},     {"25", "norm"},    {"n/a", "offline"},
      {"", "offline"},     {"offline", "offline"}, {Json::Value(), "offline"},
      {Json::Value(Json::Int64(-2147483648LL)), "offline"}, {"abc", "none"},
  };
  AnalogStates s("id1", logger_);
  for (const auto& c : cases) {
    EXPECT_EQ(s.process_state(c.reading).asString(), c.state) << host::py_repr(c.reading);
  }
  // Null, "", "n/a", "offline" and the marker number are ordinary offline readings and log
  // nothing; text that is neither a number nor one of these gives "none" and one error.
  EXPECT_EQ(errors(), 1u);  // "abc" only
  EXPECT_EQ(mem_->count("Exception while processing analog state for sensor id 'id1' value = 'abc'"), 1u);
}

// Relies on the order of the default table: entry 0 is the one for 30.0 and entry 3 the offline
// one. On failure the full form yields an empty object where the short form yields "none".
TEST_F(AnalogStatesTest, FullFormGivesTheMatchingEntry) {
  AnalogStates s("id1", logger_);
  const Json::Value& def = AnalogStates::default_states();
  EXPECT_EQ(s.process_state(30.0, true), def[0]);
  EXPECT_EQ(s.process_state("n/a", true), def[3]);
  EXPECT_EQ(s.process_state(Json::Value(Json::Int64(-2147483648LL)), true), def[3]);
  EXPECT_EQ(s.process_state("abc", true), Json::Value(Json::objectValue));
}

TEST_F(AnalogStatesTest, EditedTables) {
  AnalogStates s("id1", logger_);
  // Equal widths: the later entry wins; a renamed catch-all names numbers only.
  Json::Value t(Json::arrayValue);
  t.append(entry("10.0", "20.0", "first"));
  t.append(entry("15.0", "25.0", "second"));
  t.append(entry("-inf", "+inf", "outside"));
  s.set_states(t);
  // 17 lies in both 10..20 and 15..25, each 10 wide, so only the position in the table can decide.
  EXPECT_EQ(s.process_state(17.0).asString(), "second");
  EXPECT_EQ(s.process_state(150.0).asString(), "outside");
  // The table has no state of this name: a non-numeric offline reading yields the word itself, not
  // the row spanning all numbers.
  EXPECT_EQ(s.process_state("n/a").asString(), "offline");

  // Without a catch-all a value outside every range is an error.
  Json::Value t2(Json::arrayValue);
  t2.append(entry("10.0", "20.0", "first"));
  s.set_states(t2);
  EXPECT_EQ(s.process_state(50.0).asString(), "none");
  // NaN compares false with every bound, so it fits no range and counts as the second error after
  // 50.0.
  EXPECT_EQ(s.process_state(NAN).asString(), "none");
  EXPECT_EQ(errors(), 2u);
}

TEST_F(AnalogStatesTest, ConvertValueTurnsOnlyTheOfflineMarker) {
  const Json::Value marker(Json::Int64(-2147483648LL));
  // The marker is recognised as an integer, a floating-point number and text alike.
  EXPECT_EQ(AnalogStates::convert_value(marker), Json::Value("offline"));
  EXPECT_EQ(AnalogStates::convert_value(-2147483648.0), Json::Value("offline"));
  EXPECT_EQ(AnalogStates::convert_value("-2147483648"), Json::Value("offline"));
  // Json::Value equality also compares types, so this proves that 25 stays a number and "25.3"
  // stays text.
  for (const Json::Value& v : {Json::Value("n/a"), Json::Value(""), Json::Value(), Json::Value(25),
                               Json::Value("25.3")}) {
    EXPECT_EQ(AnalogStates::convert_value(v), v);
  }
}

TEST_F(AnalogStatesTest, CacheKeepsNewestEightReadings) {
  AnalogStates s("id1", logger_);
  // Eleven pushes of 0 to 10 overflow the eight places: 0, 1 and 2 drop out, leaving 3 as the
  // oldest and 10 as the newest.
  for (int i = 0; i < 11; ++i) s.push_cache_for_test(i);
  auto c = s.value_cache();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c.front().asInt(), 3);
  EXPECT_EQ(c.back().asInt(), 10);
}

// A sequence of readings fetched through get_value, each classified right after.
struct SequenceCase {
  const char* name;
  // The sensor's own setting, in units of the reading and applied whole on each side of a border:
  // 1.0 at 40 gives 39..41. Zero defers to the global value, false turns hysteresis off.
  Json::Value own;
  // A percentage of the border value, giving the full width of the band: 10 at border 40 is 4, so
  // 2 on each side.
  Json::Value global;
  std::vector<double> readings;
  std::vector<const char*> states;
};

// In the "own" case 40.5 is above the border but inside the band, so the newest reading outside
// it, 30.0, keeps "norm". Once 41.5 has left the band, 39.5 and 40.2 stay "almin" by the same rule
// until 38.5 leaves it below.
TEST_F(AnalogStatesTest, HysteresisOverReadingSequences) {
  const std::vector<SequenceCase> cases = {
      // Own band 39..41 around norm's upper bound: almin only past 41, norm again below 39.
      {"own", 1.0, 0, {30.0, 39.5, 40.5, 41.5, 39.5, 40.2, 38.5},
       {"norm", "norm", "norm", "almin", "almin", "almin", "norm"}},
      // A first reading on the border is classified by itself, not left "offline".
      {"first on border", 1.0, 0, {40.0}, {"norm"}},
      {"first above border in band", 1.0, 0, {40.3}, {"almin"}},
      // Global 10 % around -40: band -42..-38 (not inverted).
      {"negative border", 0.0, 10, {-30.0, -41.0, -41.9, -45.0, -39.0},
       {"almaj", "almaj", "almaj", "offline", "offline"}},
      // Global 10 % around 40: band 38..42.
      {"global percent", 0.0, 10, {30.0, 39.0, 41.0, 43.0}, {"norm", "norm", "norm", "almin"}},
      // No global setting: no hysteresis, not "none".
      {"global missing", 0.0, Json::Value(), {30.0, 40.5, 39.9}, {"norm", "almin", "norm"}},
      // Hysteresis switched off by false, whatever the global value.
      {"own false", false, 10, {30.0, 40.5, 39.9}, {"norm", "almin", "norm"}},
      // Readings straddling two borders: no hysteresis.
      {"two borders", 1.0, 0, {3.0, 45.0, 40.5}, {"almaj", "almin", "almin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, since cached readings of one sequence would change the states of
    // the next.
    AnalogStates s("id1", logger_);
    s.set_hysteresis(c.own);
    s.set_global_hysteresis(c.global);
    ASSERT_EQ(c.readings.size(), c.states.size());
    for (size_t i = 0; i < c.readings.size(); ++i) {
      // get_value must run before process_state, because it puts the reading in the cache that
      // hysteresis looks back on.
      Json::Value r = s.get_value([&] { return Json::Value(c.readings[i]); });
      EXPECT_EQ(s.process_state(r).asString(), c.states[i]) << "reading #" << i << " " << c.readings[i];
    }
  }
  EXPECT_EQ(errors(), 0u);
}

TEST_F(AnalogStatesTest, HysteresisWorkedExample) {
  // Cache 38.5 .. 40.3: only 40.0 is crossed, band 39..41, 38.5 is the newest reading
  // outside it, so 40.3 stays "norm".
  AnalogStates s("id1", logger_);
  s.set_hysteresis(1.0);
  // Exactly eight readings, as many as the cache holds, so 38.5 is still there to decide; one more
  // push would drop it.
  for (double v : {38.5, 39.0, 39.5, 40.2, 39.8, 40.5, 39.9, 40.3}) s.push_cache_for_test(v);
  EXPECT_EQ(s.process_state(40.3).asString(), "norm");

  // The same with 39.1 first: nothing leaves the band, the last reading classified
  // without hysteresis decides.
  AnalogStates t("id2", logger_);
  t.set_hysteresis(1.0);
  t.push_cache_for_test(30.0);
  EXPECT_EQ(t.process_state(30.0).asString(), "norm");
  EXPECT_EQ(t.last_non_hysteresis()->asDouble(), 30.0);
  AnalogStates u("id3", logger_);
  u.set_hysteresis(1.0);
  u.push_cache_for_test(30.0);
  u.process_state(30.0);
  // These seven fill the cache up behind 30.0, which is the oldest cached reading as well as the
  // last one classified without hysteresis.
  for (double v : {39.1, 39.5, 40.2, 39.8, 40.5, 39.9, 40.3}) u.push_cache_for_test(v);
  EXPECT_EQ(u.process_state(40.3).asString(), "norm");  // 30.0 decides
}

TEST_F(AnalogStatesTest, NonNumberInCacheSkipsHysteresisForThatCall) {
  AnalogStates s("id1", logger_);
  s.set_hysteresis(1.0);
  s.push_cache_for_test(30.0);
  EXPECT_EQ(s.process_state(30.0).asString(), "norm");
  s.push_cache_for_test(Json::Value(Json::Int64(-2147483648LL)));
  EXPECT_EQ(s.value_cache().back(), Json::Value("offline"));
  s.push_cache_for_test(40.5);
  // Hysteresis would give "norm" here, as 40.5 is inside 39..41 and 30.0 came before; "almin"
  // shows that the cached "offline" made the call use the plain table.
  EXPECT_EQ(s.process_state(40.5).asString(), "almin");
  EXPECT_EQ(s.last_non_hysteresis()->asDouble(), 30.0);  // unchanged
}

// Both ways to an unusable setting: zero defers to a global value that is no number, and an array
// is no valid setting of its own. Each call logs one error although 30.0 alone would be "norm".
TEST_F(AnalogStatesTest, UnusableHysteresisSettingsGiveNone) {
  AnalogStates s("id1", logger_);
  s.set_hysteresis(0.0);
  s.set_global_hysteresis("abc");
  EXPECT_EQ(s.process_state(30.0).asString(), "none");
  s.set_hysteresis(Json::Value(Json::arrayValue));
  EXPECT_EQ(s.process_state(30.0).asString(), "none");
  EXPECT_EQ(errors(), 2u);
}

// The exception of the reading function must reach the caller unchanged, and a failed read must
// not leave an entry that later hysteresis would take for a reading.
TEST_F(AnalogStatesTest, ReadingFunctionFailurePassesThroughAndLeavesCache) {
  AnalogStates s("id1", logger_);
  EXPECT_THROW(s.get_value([]() -> Json::Value { throw std::runtime_error("bus"); }),
               std::runtime_error);
  EXPECT_TRUE(s.value_cache().empty());
}

}  // namespace
}  // namespace sensors
