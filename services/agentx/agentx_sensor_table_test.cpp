/*
 * Runs SensorsTable against an in-memory agent and a fake sensor manager. A test sets views and
 * pairs, calls update(), often marks aliases and calls update_values(), then reads the fake
 * table's columns, the recorded calls, the marks or the log. The default pair handler reads pairs_
 * at the time of the call, so assigning that member between two calls plays a sensor whose value
 * has changed. The failure tests take the proxy down or replace an answer and check what is left.
 */
#include "services/agentx/agentx_sensor_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/agentx/testing/agentx_fakes.h"
#include "services/agentx/agentx_mib.h"

namespace agentx {
namespace {

using ::testing::ElementsAre;
using testing::json;

class SensorsTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<host::log::MemoryHandler>();
    host::log::get_logger("agentxsvc").add_handler(log_);
    host::log::get_logger("agentxsvc").set_level(host::log::DEBUG);
    // Pairs as the sensor manager keeps them; get_value_pairs answers from this map.
    sensors_.handlers["get_value_pairs"] = [this](const Json::Value& params) {
      Json::Value out(Json::objectValue);
      // An id without an entry gets [null, null], so tests that look only at rows or order need
      // not set pairs.
      for (const Json::Value& id : params[0]) out[id.asString()] = pairs_.get(id.asString(), json("[null, null]"));
      return out;
    };
    // Made last, as its constructor registers the table in agent_; cells() has a table to return
    // only after that.
    table_ = std::make_unique<SensorsTable>(agent_, sensors_);
  }
  void TearDown() override {
    // The logger is shared by name and outlives the fixture, so the handler and the level are
    // taken back; otherwise they would carry over into the next test.
    host::log::get_logger("agentxsvc").remove_handler(log_);
    host::log::get_logger("agentxsvc").set_level(host::log::NOTSET);
  }
  void views(const std::string& text) { sensors_.answer("get_all_sensors_views", json(text)); }
  testing::FakeTable& cells() { return *agent_.table; }

  testing::FakeAgent agent_;
  testing::FakeProxy sensors_;
  Json::Value pairs_{Json::objectValue};
  // Declared after agent_ and sensors_ so that it is destroyed before them, since it holds
  // references to both.
  std::unique_ptr<SensorsTable> table_;
  std::shared_ptr<host::log::MemoryHandler> log_;
};

TEST_F(SensorsTableTest, RegistersAnEmptyTableWithColumnsTwoToEight) {
  EXPECT_EQ(agent_.oids.at(kAllSensorTable.name), parse_oid("1.3.6.1.4.1.32473.1.2"));
  EXPECT_EQ(cells().first, 2);
  EXPECT_EQ(cells().last, 8);
  EXPECT_TRUE(cells().rows.empty());
  // Construction alone sends no request; the first one belongs to update().
  EXPECT_TRUE(sensors_.calls.empty());
}

// Besides letter case and digits, the cases cover a prefix ("T1" before "T1x") and a view without
// an alias, which sorts as the empty text and so puts "n" ahead of "m".
TEST(SortedIds, ByAliasBytewiseThenInTheMapsOrder) {
  struct Case {
    const char* views;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"1": {"alias": "b"}, "2": {"alias": "A"}, "3": {"alias": "a"}})", {"2", "3", "1"}},
      {R"({"x": {"alias": "T2"}, "y": {"alias": "T10"}})", {"y", "x"}},
      {R"({"x": {"alias": "T1x"}, "y": {"alias": "T1"}})", {"y", "x"}},
      {R"({"s2": {"alias": "D"}, "s1": {"alias": "D"}, "s0": {"alias": "C"}})", {"s0", "s1", "s2"}},
      {R"({"n": {"name": "no alias"}, "m": {"alias": "M"}})", {"n", "m"}},
      {"{}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SensorsTable::get_sorted_ids(json(c.views)), c.ids) << c.views;
}

TEST_F(SensorsTableTest, RebuildWritesRowsInAliasOrderWithTheTextFormsOfTheEntries) {
  // The entries differ in kind on purpose: enabled is true, false, the number 1 or missing, and
  // must show as "True", "False", "1" and the empty text.
  views(R"({
    "s-b": {"alias": "b", "name": "Boiler", "enabled": true, "security_type": "service", "dim": "C"},
    "s-A": {"alias": "A", "name": "Alarm", "enabled": false, "security_type": "24h", "dim": ""},
    "s-a": {"alias": "a", "name": "Air", "enabled": 1, "security_type": "none", "dim": "%"},
    "s-n": {"alias": "n", "name": "No value"},
    "s-t": {"alias": "t", "name": "Switch"}})");
  // "s-n" has a pair of nulls, which shows as "None" in both cells, unlike its missing view
  // entries, which show as empty text. The 20.0 must keep its decimal.
  pairs_ = json(R"({"s-b": [23.5, "norm"], "s-A": [20.0, "almaj"], "s-a": [-2147483648, "offline"],
                   "s-t": [true, "norm"], "s-n": [null, null]})");
  table_->update();
  EXPECT_EQ(sensors_.count("get_all_sensors_views"), 1);
  EXPECT_EQ(sensors_.count("get_value_pairs"), 1);
  // The pairs are asked for in row order.
  EXPECT_EQ(sensors_.calls.back().second, json(R"([["s-A", "s-a", "s-b", "s-n", "s-t"]])"));

  ASSERT_EQ(cells().rows.size(), 5u);
  // Indexes start at 1, one above the position in the list.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(cells().rows[i]->index, static_cast<int>(i + 1));
  EXPECT_THAT(cells().column(2), ElementsAre("A", "a", "b", "n", "t"));
  EXPECT_THAT(cells().column(3), ElementsAre("Alarm", "Air", "Boiler", "No value", "Switch"));
  EXPECT_THAT(cells().column(4), ElementsAre("False", "1", "True", "", ""));
  EXPECT_THAT(cells().column(5), ElementsAre("24h", "none", "service", "", ""));
  EXPECT_THAT(cells().column(6), ElementsAre("", "%", "C", "", ""));
  EXPECT_THAT(cells().column(7), ElementsAre("almaj", "offline", "norm", "None", "norm"));
  EXPECT_THAT(cells().column(8), ElementsAre("20.0", "-2147483648", "23.5", "None", "True"));
}

TEST_F(SensorsTableTest, RebuildStartsOverAndNumbersFromOne) {
  // M gets row 1 and N row 2 here; once A arrives they become rows 2 and 3.
  views(R"({"s1": {"alias": "M"}, "s2": {"alias": "N"}})");
  table_->update();
  ASSERT_EQ(cells().rows.size(), 2u);
  // A sensor whose alias sorts first arrives: every row moves one down.
  views(R"({"s1": {"alias": "M"}, "s2": {"alias": "N"}, "s0": {"alias": "A"}})");
  table_->update();
  EXPECT_THAT(cells().column(2), ElementsAre("A", "M", "N"));
  EXPECT_EQ(cells().rows[0]->index, 1);
  // No sensors at all: no rows.
  views("{}");
  table_->update();
  EXPECT_TRUE(cells().rows.empty());
  // The records must go as well, or a later mark would reach a row that no longer exists.
  EXPECT_TRUE(table_->records().empty());
}

TEST_F(SensorsTableTest, SensorWithAnEmptyViewIsLeftOutAndTheRestIsBuilt) {
  views(R"({"s1": {"alias": "B"}, "bad": {}, "s2": {"alias": "A"}})");
  table_->update();
  EXPECT_THAT(cells().column(2), ElementsAre("A", "B"));
  // The left-out id is missing from the pair request too, so only s2 and s1 are asked for.
  EXPECT_EQ(sensors_.calls.back().second, json(R"([["s2", "s1"]])"));
  EXPECT_EQ(log_->count("sensor bad has no view; left out of the table"), 1u);
}

TEST_F(SensorsTableTest, SensorsSharingAnAliasGetOneRowEachAndAMarkReachesAll) {
  views(R"({"s2": {"alias": "D", "name": "two"}, "s1": {"alias": "D", "name": "one"},
            "s3": {"alias": "E", "name": "three"}})");
  pairs_ = json(R"({"s1": [1, "norm"], "s2": [2, "norm"], "s3": [3, "norm"]})");
  table_->update();
  // "one" comes first although s2 is written first above: the JSON object iterates by key, and the
  // sort keeps that order for equal aliases.
  EXPECT_THAT(cells().column(3), ElementsAre("one", "two", "three"));
  pairs_ = json(R"({"s1": [10, "almin"], "s2": [20, "almaj"], "s3": [30, "norm"]})");
  table_->set_update_flag("D");
  table_->update_values();
  EXPECT_EQ(sensors_.calls.back().second, json(R"([["s1", "s2"]])"));
  // s3 has a new pair of 30 waiting, but its alias was not marked, so its cell keeps 3.
  EXPECT_THAT(cells().column(8), ElementsAre("10", "20", "3"));
  EXPECT_THAT(cells().column(7), ElementsAre("almin", "almaj", "norm"));
}

TEST_F(SensorsTableTest, RowRefreshTouchesOnlyMarkedRowsWithOneRequest) {
  views(R"({"s1": {"alias": "A"}, "s2": {"alias": "B"}, "s3": {"alias": "C"}})");
  pairs_ = json(R"({"s1": [1, "norm"], "s2": [2, "norm"], "s3": [3, "norm"]})");
  table_->update();
  // Taken after the rebuild. An unchanged count later shows that row B was not written at all,
  // which comparing texts could not tell from writing the same text again.
  const int writes_of_b = cells().rows[1]->writes;
  pairs_ = json(R"({"s1": [11, "almin"], "s2": [22, "almin"], "s3": [33, "almaj"]})");
  table_->set_update_flag("C");
  table_->set_update_flag("A");
  table_->set_update_flag("A");  // twice: still one refresh of that row
  // The rebuild has already made one pair request, so the check counts from here.
  const int before = sensors_.count("get_value_pairs");
  table_->update_values();
  EXPECT_EQ(sensors_.count("get_value_pairs"), before + 1);
  // The order is that of the records, by alias, and not the order of marking, which was C before
  // A.
  EXPECT_EQ(sensors_.calls.back().second, json(R"([["s1", "s3"]])"));
  EXPECT_THAT(cells().column(8), ElementsAre("11", "2", "33"));
  EXPECT_THAT(cells().column(7), ElementsAre("almin", "norm", "almaj"));
  EXPECT_EQ(cells().rows[1]->writes, writes_of_b);
  for (const auto& entry : table_->records())
    for (const auto& r : entry.second) EXPECT_FALSE(r.need_to_update()) << entry.first;
  // Nothing marked since: the next refresh asks for nothing and changes nothing.
  table_->update_values();
  EXPECT_EQ(sensors_.calls.back().second, json("[[]]"));
  EXPECT_THAT(cells().column(8), ElementsAre("11", "2", "33"));
}

TEST_F(SensorsTableTest, FailedRowRefreshKeepsValuesAndMarks) {
  views(R"({"s1": {"alias": "A"}, "s2": {"alias": "B"}})");
  pairs_ = json(R"({"s1": [1, "norm"], "s2": [2, "norm"]})");
  table_->update();
  table_->set_update_flag("A");
  table_->set_update_flag("B");
  // New values are ready before the proxy goes down, so cells still showing 1 and 2 prove that the
  // failed call wrote nothing.
  pairs_ = json(R"({"s1": [5, "almaj"], "s2": [6, "almaj"]})");
  sensors_.down = true;
  EXPECT_THROW(table_->update_values(), Json::Rpc::CallError);
  EXPECT_THAT(cells().column(8), ElementsAre("1", "2"));
  // The request fails before any record is touched, so both marks remain.
  EXPECT_TRUE(table_->records().at("A")[0].need_to_update());
  EXPECT_TRUE(table_->records().at("B")[0].need_to_update());
  // Back again: the marks were kept, so both rows are refreshed.
  sensors_.down = false;
  table_->update_values();
  EXPECT_THAT(cells().column(8), ElementsAre("5", "6"));
}

TEST_F(SensorsTableTest, FailureAtOneRecordLeavesTheEarlierOnesRefreshed) {
  views(R"({"s1": {"alias": "A"}, "s2": {"alias": "B"}})");
  pairs_ = json(R"({"s1": [1, "norm"], "s2": [2, "norm"]})");
  table_->update();
  table_->set_update_flag("A");
  table_->set_update_flag("B");
  // s1 is handled first and its pair is good. The text given for s2 is refused as a malformed
  // pair, by which time row A is already written and unmarked.
  sensors_.answer("get_value_pairs", json(R"({"s1": [7, "almin"], "s2": "broken"})"));
  EXPECT_THROW(table_->update_values(), std::runtime_error);
  // A shows the new 7 while B keeps 2 from the rebuild.
  EXPECT_THAT(cells().column(8), ElementsAre("7", "2"));
  EXPECT_FALSE(table_->records().at("A")[0].need_to_update());
  EXPECT_TRUE(table_->records().at("B")[0].need_to_update());
}

TEST_F(SensorsTableTest, FailedRebuildLeavesNoRowsWhenARequestFails) {
  views(R"({"s1": {"alias": "A"}})");
  table_->update();
  ASSERT_EQ(cells().rows.size(), 1u);
  // The table has one row at this point; the rebuild empties it before asking, so the failing call
  // leaves none.
  sensors_.down = true;
  EXPECT_THROW(table_->update(), Json::Rpc::CallError);
  EXPECT_TRUE(cells().rows.empty());
  EXPECT_TRUE(table_->records().empty());
  sensors_.down = false;
  sensors_.handlers.erase("get_all_sensors_views");
  // A failure of another kind: the call succeeds but returns a list where a map of views is
  // needed, and update() throws by itself.
  sensors_.answer("get_all_sensors_views", json("[]"));
  EXPECT_THROW(table_->update(), std::runtime_error);
}

TEST_F(SensorsTableTest, MarkForAnAliasWithoutARowIsLoggedAndChangesNothing) {
  views(R"({"s1": {"alias": "A"}})");
  table_->update();
  table_->set_update_flag("x");
  EXPECT_EQ(log_->count("can't find sensor x"), 1u);
  EXPECT_FALSE(table_->records().at("A")[0].need_to_update());
  // The unknown alias left no mark behind, so the refresh sends an empty id list.
  table_->update_values();
  EXPECT_EQ(sensors_.calls.back().second, json("[[]]"));
}

TEST_F(SensorsTableTest, MarkBeforeARebuildIsDroppedWithItsRow) {
  views(R"({"s1": {"alias": "A"}})");
  table_->update();
  table_->set_update_flag("A");
  // The rebuild fetches every pair anew and makes unmarked records, so the dropped mark loses no
  // refresh.
  table_->update();
  EXPECT_FALSE(table_->records().at("A")[0].need_to_update());
}

}  // namespace
}  // namespace agentx
