/*
 * Tests the history service from outside: a test writes configuration, puts sensor values or
 * queues events, lets drain() settle the queues, then compares database rows, syslog lines, log
 * text and announcements. State codes and selection sets come first as plain objects, then the
 * running service, the sensor-change walk and the syslog mirror on a queue of its own. Order
 * matters: what is set up before started() is read by the start itself, and started() clears the
 * captured output but not the database rows. Rows are read by position: 1 to 6 hold source, value,
 * state, text, record type and time, and error records add the exception text at 7.
 */
#include "services/history/history_service.h"

#include <gmock/gmock.h>
#include <atomic>
#include <map>
#include <condition_variable>
#include <thread>
#include <gtest/gtest.h>

#include "sentrel/confstore_tree.h"
#include "services/history/testing/history_test_fixture.h"

namespace services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using host::testing::parse_json;

// Matching is case-sensitive and takes strings only: the number 1 gives -1 although 1 is the code
// of "norm". The way back is lossy, since an unknown name becomes -1 and -1 reads as "n/a".
TEST(StateCodes, NamesMatchExactlyAndCodesOutsideTheTableAreUnknown) {
  struct {
    Json::Value name;
    int code;
  } names[] = {{"offline", 0}, {"norm", 1}, {"almin", 2}, {"almaj", 3}, {"alarm", -1},
               {"", -1},       {"NORM", -1}, {Json::Value(), -1}, {1, -1}};
  for (const auto& c : names) EXPECT_EQ(str2state(c.name), c.code) << host::py_repr(c.name);
  struct {
    int code;
    const char* name;
  } codes[] = {{0, "offline"}, {1, "norm"}, {2, "almin"}, {3, "almaj"}, {4, "n/a"}, {-1, "n/a"}};
  for (const auto& c : codes) EXPECT_EQ(state2str(c.code), c.name) << c.code;
}

// A flag counts by truthiness, not by being a boolean: 1 and "yes" are set, while 0, null and ""
// are not. The text "false" is set as well, because it is a non-empty string. A sensor with no
// history node, or an empty one, lands in none of the four sets.
TEST(Selection, FlagsTestedForTruthGiveTheFourSets) {
  SensorsHistoryConfig c;
  c.update(parse_json(R"({
      "default": {"name": "d", "history": {"state": true, "value": false, "archive": false,
                                           "syslog": false}},
      "mixed": {"history": {"archive": 1, "value": "yes"}},
      "textfalse": {"history": {"syslog": "false", "state": 0, "value": null, "archive": ""}},
      "none": {"name": "n"},
      "empty": {"history": {}}})"));
  auto s = c.sets();
  EXPECT_THAT(s->change_state_ids, ElementsAre("default"));
  EXPECT_THAT(s->archive_ids, ElementsAre("mixed"));
  EXPECT_THAT(s->change_value_ids, ElementsAre("mixed"));
  EXPECT_THAT(s->syslog_ids, ElementsAre("textfalse"));

  // A rebuild drops sensors that are gone; a failing rebuild leaves the sets whole.
  c.update(parse_json(R"({"mixed": {"history": {"value": 1}}})"));
  EXPECT_THAT(c.sets()->archive_ids, IsEmpty());
  EXPECT_THAT(c.sets()->change_value_ids, ElementsAre("mixed"));
  // The valid "a" sorts before the bad "b", so a rebuild that wrote into the live sets would
  // already have put "a" there when "b" throws.
  EXPECT_THROW(c.update(parse_json(R"({"a": {"history": {"value": 1}}, "b": {"history": true}})")),
               std::runtime_error);
  EXPECT_THAT(c.sets()->change_value_ids, ElementsAre("mixed"));
}

// Taking in "a" removes its archive and value entries and adds the syslog one, while "b" stays as
// it was. The unknown "n" is added, and "x", which has no flags, still counts as seen.
TEST(Selection, OneSensorTakenInReplacesItsOwnEntriesAndKeepsTheOthers) {
  SensorsHistoryConfig c;
  c.update(parse_json(R"({"a": {"history": {"archive": 1, "value": 1}},
                          "b": {"history": {"state": 1}}})"));
  c.update_one("a", parse_json(R"({"history": {"syslog": true}})"));
  c.update_one("n", parse_json(R"({"history": {"value": true}})"));
  c.update_one("x", parse_json("{}"));
  auto s = c.sets();
  EXPECT_THAT(s->archive_ids, IsEmpty());
  EXPECT_THAT(s->change_value_ids, ElementsAre("n"));
  EXPECT_THAT(s->change_state_ids, ElementsAre("b"));
  EXPECT_THAT(s->syslog_ids, ElementsAre("a"));
  EXPECT_THAT(s->seen_ids, ElementsAre("a", "b", "n", "x"));
  EXPECT_THROW(c.update_one("m", parse_json(R"({"history": true})")), std::runtime_error);
  // Compares the handles that sets() gives out, so a refused update_one must leave the same sets
  // in place rather than publish an equal copy.
  EXPECT_EQ(c.sets(), s);
}

// Supplies services in two stages: make() gives one that has read nothing, started() one whose
// start has run and whose start-up output has been thrown away.
class HistoryServiceTest : public testing::HistoryFixture {
 protected:
  std::unique_ptr<ServiceHistory> make() { return std::make_unique<ServiceHistory>(sm, clock); }
  // The drain must come before the clearing; otherwise events still queued from the setup would
  // add lines and announcements after it, and exact counts in the tests would be off.
  std::unique_ptr<ServiceHistory> started() {
    auto s = make();
    s->start();
    drain();
    log->clear();
    update_senders.clear();
    syslog_lines.clear();
    return s;
  }
  // The subscriptions under the pattern "\w+" as "event handler".
  std::vector<std::string> subscriptions() {
    std::vector<std::string> out;
    auto subs = qe.subscribers();
    // subs is a local copy, so indexing a pattern that has no entry adds an empty list to the copy
    // alone, and the result is simply empty.
    for (const auto& s : subs["\\w+"]) out.push_back(s.event + " " + s.handler.name);
    return out;
  }
  // The pair is JSON text of a value and a state name, such as [71.5, "almin"]. Draining here lets
  // the caller read rows right after the call.
  void put_value(const std::string& id, const std::string& pair) {
    hub->put_value_pair(id, parse_json(pair));
    drain();
  }
};

TEST_F(HistoryServiceTest, ABuiltServiceIsIdleUntilStarted) {
  auto s = make();
  // The names are unset, not an empty set: this tells "never read" from "no named sensors", which
  // the first sensor check depends on.
  EXPECT_FALSE(s->sensors_names());
  EXPECT_EQ(s->sensorset(), "selected");
  EXPECT_EQ(s->syslog_sensorset(), "selected");
  auto sets = s->sensors_history_config().sets();
  EXPECT_TRUE(sets->archive_ids.empty() && sets->change_state_ids.empty() &&
              sets->change_value_ids.empty() && sets->syslog_ids.empty());
  EXPECT_FALSE(s->archive().enabled());
  EXPECT_EQ(s->archive().period(), 10);
  EXPECT_FALSE(s->archive().running());
  EXPECT_THAT(subscriptions(), IsEmpty());
}

TEST_F(HistoryServiceTest, StartReadsEverythingThenSubscribesFiveHandlersAndStartsTheArchive) {
  add_sensor("a", "Boiler", R"({"state": true, "archive": true})");
  add_sensor("b", "Boiler", R"({"value": true})");
  add_sensor("c", "", R"({"syslog": true})");
  // Written and drained before the service exists, so the start has to read these settings itself;
  // no change event can bring them.
  conf->write_config({"db", "sensorset"}, "all");
  conf->write_config({"archive"}, parse_json(R"({"enabled": true, "period": "15"})"));
  drain();
  auto s = make();
  s->start();
  // Names are kept with their repeats, so "Boiler" counts twice, and the sensor added with an
  // empty name is left out.
  EXPECT_EQ(*s->sensors_names(), (std::multiset<std::string>{"Boiler", "Boiler"}));
  EXPECT_EQ(s->sensorset(), "all");
  EXPECT_EQ(db->config(), parse_json(R"({"sensorset": "all"})"));
  EXPECT_THAT(s->sensors_history_config().sets()->archive_ids, ElementsAre("a"));
  EXPECT_THAT(s->sensors_history_config().sets()->syslog_ids, ElementsAre("c"));
  EXPECT_TRUE(s->archive().enabled());
  // The period was written as the text "15" and is taken as a number.
  EXPECT_EQ(s->archive().period(), 15);
  EXPECT_TRUE(s->archive().running());
  EXPECT_THAT(subscriptions(),
              ElementsAre("EventValueChange ServiceHistory.on_value_change",
                          "EventStateChange ServiceHistory.on_state_change",
                          "EventLogRecord ServiceHistory.on_logger_error",
                          "EventAuth ServiceHistory.on_auth",
                          "EventIncomingTrap ServiceHistory.on_trap"));
  // The configuration subscription sits under a pattern of its own, beside the five listed above.
  EXPECT_EQ(qe.subscribers()["ConfigStore"].size(), 1u);
  std::vector<std::string> lines = log->lines();
  // A line that is not found gets the index lines.size(), which is less than nothing in the list,
  // so a missing earlier step fails its comparison.
  auto at = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  EXPECT_LT(at("INFO history service start..."), at("DEBUG update_db_config"));
  EXPECT_LT(at("DEBUG update_db_config"), at("DEBUG update sensors"));
  EXPECT_LT(at("DEBUG update sensors"), at("DEBUG update_config"));
  EXPECT_LT(at("DEBUG update_config"), at("DEBUG update_syslog_config"));
  EXPECT_LT(at("DEBUG update_syslog_config"), at("DEBUG history register_handlers"));
  EXPECT_LT(at("DEBUG history register_handlers"), at("INFO starting ArchiveMonitor"));

  s->stop();
  EXPECT_FALSE(s->archive().running());
  EXPECT_THAT(subscriptions(), IsEmpty());
  EXPECT_TRUE(qe.subscribers()["ConfigStore"].empty());
}

// The first handler parks the dispatch of a value change, and stop() is then called on another
// thread. It may return only when that dispatch has ended, or the service could be destroyed while
// the queue is still about to call its handler.
TEST_F(HistoryServiceTest, StopWaitsForADispatchThatStillHoldsTheHandlers) {
  add_sensor("a", "Boiler", R"({"value": true})");
  drain();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Only the address matters: with the name "hold" it identifies the handler, which is why the
  // later unsubscribe can pass one built from nullptr.
  int owner = 0;
  // Runs before the service's handler of the same message and holds the dispatch.
  qe.subscribe("\\w+", "EventValueChange", sentrel::make_handler(&owner, "hold", [&](sentrel::Message&) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Json::Value();
  }));
  // Started after the subscription above, so that the holding handler stands ahead of the
  // service's own in the dispatch.
  auto s = started();
  // put_value() cannot be used here: its drain() would wait for the very dispatch that this test
  // is holding.
  hub->put_value_pair("a", parse_json(R"([1, "norm"])"));
  {
    std::unique_lock<std::mutex> l(mu);
    // Waits until the dispatch is surely under way, so that stop() meets a running handler and not
    // an idle queue.
    cv.wait(l, [&] { return entered; });
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    s->stop();
    stopped = true;
  });
  // Gives a stop() that does not wait the time to return and be caught. The pause cannot fail a
  // waiting one, since release is still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load());
  {
    // The flag is set under the mutex, so the handler cannot miss the wake-up between testing
    // release and going to sleep.
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  s.reset();  // the dispatch has ended: nothing calls into the service any more
  qe.unsubscribe("\\w+", "EventValueChange", sentrel::make_handler(&owner, "hold", nullptr));
  drain();
  // The dispatch that was under way still reached the service's handler after the release, so the
  // change is stored once.
  EXPECT_EQ(rows().size(), 1u);
}

// The archive node is text instead of a map, so the third step of the start throws. The database
// and sensor steps keep their effect, while the syslog mode, the subscriptions and the archive
// stay untouched.
TEST_F(HistoryServiceTest, AFailingStartStepStopsTheLaterOnes) {
  add_sensor("a", "Boiler", R"({"state": true})");
  conf->write_config({"db", "sensorset"}, "all");
  conf->write_config({"archive"}, "not a map");
  conf->write_config({"syslog", "sensorset"}, "all");
  drain();
  auto s = make();
  EXPECT_THROW(s->start(), std::invalid_argument);
  EXPECT_EQ(s->sensorset(), "all");
  EXPECT_THAT(s->sensors_history_config().sets()->change_state_ids, ElementsAre("a"));
  // The store says "all", but the syslog step comes after the failing one and was not reached.
  EXPECT_EQ(s->syslog_sensorset(), "selected");
  EXPECT_THAT(subscriptions(), IsEmpty());
  EXPECT_FALSE(s->archive().running());
}

// A node without "sensorset" gives "selected", and the two nodes are read independently of each
// other.
TEST_F(HistoryServiceTest, SettingsNodesGiveTheModes) {
  struct {
    const char* db;
    const char* syslog;
    const char* sensorset;
    const char* syslog_sensorset;
  } cases[] = {{"{}", R"({"sensorset": "all"})", "selected", "all"},
               {R"({"sensorset": "all", "keep": [1]})", "{}", "all", "selected"}};
  for (const auto& c : cases) {
    conf->write_config({"db"}, parse_json(c.db));
    conf->write_config({"syslog"}, parse_json(c.syslog));
    auto s = make();
    s->update_db_config();
    s->update_syslog_config();
    EXPECT_EQ(s->sensorset(), c.sensorset);
    EXPECT_EQ(s->syslog_sensorset(), c.syslog_sensorset);
    EXPECT_EQ(db->config(), parse_json(c.db));  // the whole node goes to the database
  }
  // A node that is not a map is refused before the mode changes, so the default remains.
  conf->write_config({"db"}, "x");
  auto s = make();
  EXPECT_THROW(s->update_db_config(), std::runtime_error);
  EXPECT_EQ(s->sensorset(), "selected");
}

TEST_F(HistoryServiceTest, AFlaggedValueChangeIsStoredWithItsCaptionAndAnnounced) {
  auto boiler = add_sensor("a", "Boiler", R"({"value": true})");
  boiler->captions["71.5"] = "71.5 °C";
  auto s = started();
  // "almin" has the code 2, which is expected in the state column and in the log line "state 2".
  put_value("a", R"([71.5, "almin"])");
  ASSERT_EQ(rows().size(), 1u);
  Json::Value r = rows()[0];
  EXPECT_EQ(r[1], "Boiler");
  EXPECT_EQ(r[2], 71.5);
  EXPECT_EQ(r[3], 2);
  EXPECT_EQ(r[4], "71.5 °C");
  // Type 1 marks a value record; state records carry 2.
  EXPECT_EQ(r[5], 1);
  EXPECT_NEAR(r[6].asDouble(), std::time(nullptr), 5);  // the hub's event time
  // "NoneType" is the source name of a default Sender: the update is announced without naming an
  // origin.
  EXPECT_THAT(update_senders, ElementsAre("NoneType"));
  // Counts are of whole messages: "add_sensor_record" is also the beginning of "add_sensor_record
  // ok" and is still expected once.
  EXPECT_EQ(logged("on_value_change"), 1u);
  EXPECT_EQ(logged("add_sensor_record"), 1u);
  EXPECT_EQ(logged("state 2"), 1u);
  EXPECT_EQ(logged("add_sensor_record ok"), 1u);
}

TEST_F(HistoryServiceTest, EventTimeIsCutToWholeSecondsNeverRoundedUp) {
  auto boiler = add_sensor("a", "Boiler", R"({"value": true})");
  auto s = started();
  // The event is built by hand and given to the handler directly, because the hub would set a time
  // of its own. Rounding 1700000000.99 would give 1700000001 in the row.
  sentrel::EventValueChange e(sentrel::SensorPtr(boiler), 1, 2, "norm");
  e.time = 1700000000.99;
  s->on_value_change(e);
  EXPECT_EQ(rows()[0][6], 1700000000);
}

// The mode "all" widens state records only; value records need the sensor's own value flag. The
// sensor has every flag that matters except that one.
TEST_F(HistoryServiceTest, AValueChangeOfASensorNotFlaggedForValuesGivesNothing) {
  add_sensor("a", "Boiler", R"({"state": true, "syslog": true})");
  conf->write_config({"db", "sensorset"}, "all");
  drain();
  auto s = started();
  // The first pair also sets the state, so it leaves the single state record counted at the end.
  hub->put_value_pair("a", parse_json("[1, \"norm\"]"));
  hub->put_value_pair("a", parse_json("[2, \"norm\"]"));  // a value change only
  drain();
  log->clear();
  hub->put_value_pair("a", parse_json("[3, \"norm\"]"));
  drain();
  // Not even the handler's "on_value_change" line appears, so an unflagged sensor is turned away
  // before anything is logged.
  EXPECT_THAT(log->lines(), IsEmpty());
  EXPECT_EQ(rows().size(), 1u);  // the state record of the first pair only
}

// Covers three ways to lack a caption: none given for a known state, none for an unknown state,
// and an error while asking for it. The unknown "weird" is stored as -1 and therefore captioned
// "n/a".
TEST_F(HistoryServiceTest, CaptionFallsBackToTheStateName) {
  auto boiler = add_sensor("a", "Boiler", R"({"value": true})");
  auto s = started();
  boiler->no_caption = true;
  put_value("a", R"([1, "almaj"])");
  put_value("a", R"([2, "weird"])");
  boiler->no_caption = false;
  boiler->fail_descr = true;
  put_value("a", R"([3, "norm"])");
  // The times are copied from the rows because the hub sets them; the other columns are what is
  // compared.
  EXPECT_THAT(row_texts(), ElementsAre("['Boiler', 1, 3, 'almaj', 1, " + rows()[0][6].asString() + "]",
                                       "['Boiler', 2, -1, 'n/a', 1, " + rows()[1][6].asString() + "]",
                                       "['Boiler', 3, 1, 'norm', 1, " + rows()[2][6].asString() + "]"));
  // Just the error is logged; a caption that is merely absent is an ordinary case.
  EXPECT_EQ(logged("can't get value descr"), 1u);
}

TEST_F(HistoryServiceTest, AFailedStoreIsLoggedAndStillAnnounced) {
  auto boiler = add_sensor("a", "Boiler", R"({"value": true})");
  auto s = started();
  // The folder does not exist, so the store fails. Swapping sm.dbman works after the start because
  // the service takes the database from there when it stores.
  host::HistoryDb broken(root.dir() + "/no/such/folder/history.db");
  sm.dbman = &broken;
  put_value("a", R"([1, "norm"])");
  EXPECT_EQ(logged("add_sensor_record exception"), 1u);
  EXPECT_EQ(logged("add_sensor_record ok"), 0u);
  // A failed value record is announced all the same, unlike a failed trap or configuration record.
  EXPECT_EQ(update_senders.size(), 1u);
  // Put back before the second half, so that the next failure can come only from the view.
  sm.dbman = db.get();

  // A view without "name": no record either.
  boiler->set_view(parse_json("{}"));
  put_value("a", R"([2, "norm"])");
  EXPECT_EQ(logged("add_sensor_record exception"), 2u);
  EXPECT_THAT(rows(), IsEmpty());
}

// "all" ignores the flags, "selected" follows them, and any other text selects nothing, which
// includes "ALL" because the match is case-sensitive. The record and the syslog line are decided
// separately, each by its own mode and flag.
TEST_F(HistoryServiceTest, StateRecordsAndSyslogLinesFollowTheirSelectionModes) {
  struct Case {
    const char* sensorset;
    const char* syslog_sensorset;
    const char* flags;
    bool record;
    bool line;
  } cases[] = {
      {"selected", "selected", R"({"state": true})", true, false},
      {"selected", "selected", R"({"syslog": true})", false, true},
      {"all", "selected", "{}", true, false},
      {"ALL", "all", R"({"state": true})", false, true},
      {"selected", "all", "{}", false, true},
      {"none", "none", R"({"state": true, "syslog": true})", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sensorset) + "/" + c.syslog_sensorset + " " + c.flags);
    // Each case has a new sensor, so that putting "almaj" is a state change every time.
    std::string id = "s" + std::to_string(n++);
    add_sensor(id, "Pump", c.flags);
    conf->write_config({"db", "sensorset"}, c.sensorset);
    conf->write_config({"syslog", "sensorset"}, c.syslog_sensorset);
    drain();
    auto s = started();
    // Rows of earlier cases remain, so the count is taken as a difference; the old size is also
    // the index of the new row.
    size_t before = rows().size();
    put_value(id, R"([5, "almaj"])");
    EXPECT_EQ(rows().size() - before, c.record ? 1u : 0u);
    // The announcement belongs to the record: a syslog line alone announces nothing.
    EXPECT_EQ(update_senders.size(), c.record ? 1u : 0u);
    if (c.line) {
      EXPECT_THAT(syslog_lines, ElementsAre(std::make_pair(LOG_WARNING, std::string("Pump almaj"))));
    } else {
      EXPECT_THAT(syslog_lines, IsEmpty());
    }
    if (c.record) {
      EXPECT_EQ(rows()[Json::ArrayIndex(before)][5], 2);
    }
    // Ends this service's subscriptions before the next case builds another on the same queue.
    s->stop();
  }
}

TEST_F(HistoryServiceTest, TrapsAreStoredWithTheHandlingTimeAndMirrored) {
  auto s = started();
  // A trap is stored with the clock's time at handling, cut to whole seconds: 1700000123.7 becomes
  // 1700000123.
  clock.set(1700000123.7);
  qe.put(std::make_shared<sentrel::EventIncomingTrap>(sentrel::Sender("SnmpTrapd"), "10.0.0.7",
                                                      "linkDown"));
  drain();
  EXPECT_THAT(row_texts(), ElementsAre("['10.0.0.7', 'linkDown', 1, '-', 10, 1700000123]"));
  EXPECT_EQ(update_senders.size(), 1u);
  EXPECT_THAT(syslog_lines, ElementsAre(std::make_pair(
                                LOG_WARNING, std::string("Incoming trap: \"linkDown\" from: 10.0.0.7"))));
  EXPECT_EQ(logged("add_trap_record ok"), 1u);

  // The database refusing the record: logged, nothing announced, still mirrored.
  host::HistoryDb broken(root.dir() + "/no/such/folder/history.db");
  sm.dbman = &broken;
  qe.put(std::make_shared<sentrel::EventIncomingTrap>(sentrel::Sender(), "h", "t"));
  drain();
  sm.dbman = db.get();
  EXPECT_EQ(logged("add_trap_record exception"), 1u);
  // Still the one announcement of the first trap, while the syslog lines have gone up to two.
  EXPECT_EQ(update_senders.size(), 1u);
  EXPECT_EQ(syslog_lines.size(), 2u);
}

// A success stores state 1 and the user, a failure state 3 and the word "Fail". The name tried in
// a failed attempt is kept out of both the row and the syslog line.
TEST_F(HistoryServiceTest, AuthorizationsNameTheControllerAndHideTheUserOfAFailure) {
  auto s = started();
  clock.set(1700000200);
  // No sensor with the alias CNT yet: the name is empty.
  qe.put(std::make_shared<sentrel::EventAuth>(sentrel::Sender(), true, "console", "admin"));
  // The first event has to be handled before the controller sensor exists, or its name would not
  // be empty.
  drain();
  add_sensor("cnt", "Controller", "{}", "CNT");
  qe.put(std::make_shared<sentrel::EventAuth>(sentrel::Sender(), false, "10.1.1.1", "mallory"));
  drain();
  // Filtered by type 16, because adding the sensor also leaves configuration records in the table.
  EXPECT_THAT(row_texts(16), ElementsAre("['', 'console', 1, 'admin', 16, 1700000200]",
                                       "['Controller', '10.1.1.1', 3, 'Fail', 16, 1700000200]"));
  // The middle line comes from add_sensor() itself: the running service sees the new sensor as a
  // configuration change and mirrors it.
  EXPECT_THAT(syslog_lines,
              ElementsAre(std::make_pair(LOG_CRIT, std::string("Successful Authorization from console. user: admin")),
                          std::make_pair(LOG_DEBUG, std::string("Sensor \"Controller\" added")),
                          std::make_pair(LOG_CRIT, std::string("Bad authorization attempt from 10.1.1.1"))));
}

// The state follows ranges of levels, not their names: 25 gives 2 like WARNING, although it is no
// named level in this table.
TEST_F(HistoryServiceTest, LogRecordsBecomeErrorRecordsWithAStateByLevel) {
  auto s = started();
  struct {
    int levelno;
    int state;
  } cases[] = {{host::log::DEBUG, 1}, {host::log::INFO, 1}, {25, 2},
               {host::log::WARNING, 2}, {host::log::ERROR, 3}, {host::log::CRITICAL, 3}};
  for (const auto& c : cases) {
    host::log::Record r;
    r.name = "confstore";
    r.levelno = c.levelno;
    r.levelname = host::log::level_name(c.levelno);
    r.msg = "read failed";
    r.exc_text = c.levelno == host::log::ERROR ? "KeyError: 'x'" : "";
    // The row takes the record's own creation time, cut from 1700000300.9 to 1700000300, not the
    // time of handling.
    r.created = 1700000300.9;
    qe.put(std::make_shared<sentrel::EventLogRecord>(sentrel::Sender(), r));
  }
  drain();
  Json::Value all = rows();
  // Has to abort on a mismatch, since the loop below uses the row number as an index into cases.
  ASSERT_EQ(all.size(), std::size(cases));
  for (Json::ArrayIndex i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i][1], "confstore");
    EXPECT_EQ(all[i][2], "read failed");
    EXPECT_EQ(all[i][3], cases[i].state) << cases[i].levelno;
    EXPECT_EQ(all[i][4], host::log::level_name(cases[i].levelno));
    EXPECT_EQ(all[i][5], 32);
    EXPECT_EQ(all[i][6], 1700000300);
    // An empty exception text is stored as null, not as an empty string.
    EXPECT_EQ(all[i][7], cases[i].levelno == host::log::ERROR ? Json::Value("KeyError: 'x'")
                                                              : Json::Value());
  }
  EXPECT_EQ(update_senders.size(), std::size(cases));
  ASSERT_EQ(syslog_lines.size(), std::size(cases));
  // The first case is the DEBUG record: the line goes out as LOG_ERR whatever the level of the
  // record was.
  EXPECT_EQ(syslog_lines[0], std::make_pair(LOG_ERR, std::string("System error confstore: read failed")));
}

TEST_F(HistoryServiceTest, EveryConfigurationChangeIsJournalledOnce) {
  auto s = started();
  clock.set(kStart);
  conf->write_config({"archive"}, parse_json(R"({"enabled": true, "period": 1})"));
  drain();
  // One write that touches two keys of the node gives a single general record.
  ASSERT_EQ(rows().size(), 1u);
  Json::Value r = rows()[0];
  EXPECT_EQ(r[1], "config");
  EXPECT_EQ(r[2], "");
  EXPECT_EQ(r[3], 1);
  EXPECT_EQ(r[4], "Modified");
  EXPECT_EQ(r[5], 11);
  EXPECT_TRUE(s->archive().enabled());
  EXPECT_EQ(s->archive().period(), 1);
  // Only the part that changed is read again: the log was cleared by started(), so zero means that
  // the database and sensor steps did not run.
  EXPECT_EQ(logged("update_db_config"), 0u);
  EXPECT_EQ(logged("update sensors"), 0u);
  EXPECT_EQ(update_senders.size(), 1u);

  // A refused record is logged, and the settings are still applied.
  host::HistoryDb broken(root.dir() + "/no/such/folder/history.db");
  sm.dbman = &broken;
  conf->write_config({"syslog", "sensorset"}, "all");
  drain();
  sm.dbman = db.get();
  EXPECT_EQ(logged("add_config_change_record exception"), 1u);
  // A configuration record that could not be stored is not announced, yet the new syslog mode
  // below is in force.
  EXPECT_EQ(update_senders.size(), 1u);
  EXPECT_EQ(s->syslog_sensorset(), "all");
}

TEST_F(HistoryServiceTest, TheChangeListIsLoggedWithSecretsMasked) {
  // Written before the service starts, so the later write has an old value to show; both the old
  // and the new one must be masked.
  conf->write_config({"snmp"}, parse_json(R"({"community": "old"})"));
  drain();
  auto s = started();
  conf->write_config({"snmp", "community"}, "s3cret-word");
  drain();
  bool seen = false;
  for (const std::string& l : log->lines()) {
    // rfind with position 0 tests for the prefix without searching the rest of the line.
    if (l.rfind("DEBUG configuration change ", 0) != 0) continue;
    seen = true;
    EXPECT_EQ(l.find("s3cret-word"), std::string::npos) << l;
    EXPECT_EQ(l.find("'old'"), std::string::npos) << l;
  }
  // Without this the test would also pass if the change line were never logged.
  EXPECT_TRUE(seen);
}

// The operator's order: the record written and confirmed first (the rebuild cannot see the
// sensor yet), then the sensor loaded. Deleted and added again under the same id, the
// sensor is journalled by its flags again, and a deleted sensor leaves no id behind.
TEST_F(HistoryServiceTest, ASensorAddedAgainAfterItsDeleteIsJournalledAgain) {
  auto s = started();
  Json::Value rec = sentrel::testing::record("SensorFlagged", "N1");
  rec["view"]["name"] = "Hall";
  rec["history"] = parse_json(R"({"value": true})");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(conf->write_config({"sensors", "n"}, rec));
    drain();
    ASSERT_TRUE(hub->load_sensor("n", rec));
    // Puts 21 in the first round and 22 in the second.
    put_value("n", "[" + std::to_string(20 + round) + R"(, "norm"])");
    // Value rows of both rounds add up, so the expected count equals the round number.
    EXPECT_EQ(row_texts(record_type::kValue).size(), static_cast<size_t>(round));
    // The id is held while the sensor exists and is gone after the delete, so the second round
    // starts from the same state as the first.
    EXPECT_EQ(s->rebuilt_for(), std::set<std::string>{"n"});
    ASSERT_TRUE(hub->delete_sensor("n"));
    drain();
    EXPECT_TRUE(s->rebuilt_for().empty());
  }
}

// Sensors loaded after their records' change, as an operator adds them: each is journalled
// by its own flags, taken from its own view alone.
TEST_F(HistoryServiceTest, SensorsLoadedAfterTheirRecordsAreSelectedByTheirOwnViews) {
  auto a = add_sensor("a", "Boiler", R"({"value": true})");
  auto b = add_sensor("b", "Pump");
  drain();
  auto s = started();
  const std::pair<std::string, std::string> late[] = {{"n1", R"({"state": true})"},
                                                       {"n2", R"({"value": true})"}};
  std::map<std::string, Json::Value> records;
  for (const auto& [id, flags] : late) {
    Json::Value& rec = records[id] = sentrel::testing::record("SensorFlagged", id);
    rec["view"]["name"] = "Late " + id;
    rec["history"] = parse_json(flags);
    ASSERT_TRUE(conf->write_config({"sensors", id}, rec));
  }
  drain();
  for (const auto& [id, rec] : records) ASSERT_TRUE(hub->load_sensor(id, rec));
  auto sensor = [&](const char* id) {
    // The cast gives access to views_read, the counter that the checks below rely on.
    return std::dynamic_pointer_cast<testing::FlaggedSensor>(hub->get_sensor_by_id(id));
  };
  auto quiet = sensor("n1");
  auto loud = sensor("n2");
  // Reset after start and loading, so that the counts cover only the three values put next.
  a->views_read = b->views_read = quiet->views_read = loud->views_read = 0;
  put_value("n1", R"([1, "norm"])");
  put_value("n2", R"([2, "norm"])");
  put_value("a", R"([3, "norm"])");
  std::vector<std::string> journalled;
  for (const Json::Value& r : rows())
    if (r[5] == record_type::kValue) journalled.push_back(r[1].asString() + " " + host::py_repr(r[2]));
  // "n1" is flagged for states alone, so its put gives no value row, and the type filter drops its
  // state row.
  EXPECT_THAT(journalled, ElementsAre("Late n2 2", "Boiler 3"));
  // A late sensor has its view read once, when its first change arrives. The sensors known since
  // the start cost no reading at all.
  EXPECT_EQ(quiet->views_read.load(), 1);
  EXPECT_EQ(loud->views_read.load(), 1);
  EXPECT_EQ(a->views_read.load(), 0);
  EXPECT_EQ(b->views_read.load(), 0);
  EXPECT_THAT(s->sensors_history_config().sets()->change_state_ids, ElementsAre("n1"));
}

// Only "a" is changed, but the rebuild covers both sensors. One reading of a view has to serve the
// flags and the names together.
TEST_F(HistoryServiceTest, AChangeOfTheSensorsReadsEachViewOnce) {
  auto a = add_sensor("a", "Boiler");
  auto b = add_sensor("b", "Pump", R"({"value": true})");
  drain();
  auto s = started();
  a->views_read = b->views_read = 0;
  ASSERT_TRUE(conf->write_config({"sensors", "a", "group"}, "G2"));
  drain();
  EXPECT_EQ(a->views_read.load(), 1);
  EXPECT_EQ(b->views_read.load(), 1);
  EXPECT_EQ(s->sensors_history_config().sets()->seen_ids, (std::set<std::string>{"a", "b"}));
  EXPECT_THAT(s->sensors_history_config().sets()->change_value_ids, ElementsAre("b"));
  EXPECT_EQ(*s->sensors_names(), (std::multiset<std::string>{"Boiler", "Pump"}));
}

// apply() turns two configuration snapshots into one change and calls the handler directly, so
// several writes are handled as a single event. Tests that use it stop the service first, or the
// queue would deliver each write separately as well.
class SensorChangeTest : public HistoryServiceTest {
 protected:
  // Hands the change from `before` to `after` to the service as the service base would.
  void apply(ServiceHistory& s, const Json::Value& before, const Json::Value& after) {
    log->clear();
    sentrel::EventConfigChangeDone e(sentrel::Sender("ConfigStore"), sentrel::dict_diff(before, after));
    // The time comes from the test clock, which makes the journalled time predictable.
    e.time = clock.now();
    s.on_config_change_done(e);
    drain();
  }
  // The sensor-change records as "name caption", in order.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const Json::Value& r : rows())
      if (r[5] == 11 && r[1] != "config") out.push_back(r[1].asString() + " " + r[4].asString());
    return out;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : syslog_lines) {
      // Checks in passing that sensor changes are mirrored with the lowest priority, so the tests
      // compare the text alone.
      EXPECT_EQ(l.first, LOG_DEBUG);
      out.push_back(l.second);
    }
    return out;
  }
};

TEST_F(SensorChangeTest, AddedThenRemovedThenModified) {
  add_sensor("a", "Boiler");
  add_sensor("b", "Pump");
  add_sensor("c", "Fan");
  drain();
  auto s = started();
  // One change: "d" added, "c" removed, two keys of "a" changed; the sensor manager follows
  // it before the service handles it.
  Json::Value before = conf->read_config({});
  // Stopped after the snapshot, so that the writes below pile up into one difference; the handler
  // still works when called directly.
  s->stop();
  add_sensor("d", "Heater");
  hub->get_sensor_by_id("c")->stop();
  hub->delete_sensor("c");
  conf->write_config({"sensors", "a", "alias"}, "A2");
  conf->write_config({"sensors", "a", "group"}, "G2");
  drain();
  clock.set(kStart);
  apply(*s, before, conf->read_config({}));
  // The order is additions, removals, then modifications. "Boiler" appears twice because there is
  // one record for each changed key, alias and group.
  EXPECT_THAT(changes(), ElementsAre("Heater Added", "Fan Removed", "Boiler Modified",
                                     "Boiler Modified"));
  EXPECT_THAT(lines(), ElementsAre("Sensor \"Heater\" added", "Sensor \"Fan\" removed",
                                   "Sensor \"Boiler\" modified", "Sensor \"Boiler\" modified"));
  EXPECT_THAT(row_texts(11)[0], "['config', '', 1, 'Modified', 11, 1700000000]");
  // One announcement for the general record and four for the sensor records.
  EXPECT_EQ(update_senders.size(), 5u);
  EXPECT_EQ(*s->sensors_names(), (std::multiset<std::string>{"Boiler", "Heater", "Pump"}));
}

// Going from one "Boiler" to two leaves a difference of one. A plain set would see no change in
// either direction.
TEST_F(SensorChangeTest, NamesCountAsAMultiset) {
  add_sensor("a", "Boiler");
  drain();
  auto s = started();
  s->stop();
  Json::Value before = conf->read_config({});
  add_sensor("b", "Boiler");  // a second sensor with a name in use
  drain();
  apply(*s, before, conf->read_config({}));
  EXPECT_THAT(changes(), ElementsAre("Boiler Added"));
  before = conf->read_config({});
  hub->get_sensor_by_id("b")->stop();
  hub->delete_sensor("b");
  drain();
  apply(*s, before, conf->read_config({}));
  // The rows accumulate, so the addition of the first half is listed again.
  EXPECT_THAT(changes(), ElementsAre("Boiler Added", "Boiler Removed"));
}

// Sensors are compared by name, not by id, so a rename looks like one name arriving and another
// leaving, with no modification beside them.
TEST_F(SensorChangeTest, ARenameIsRemovedAndAdded) {
  auto a = add_sensor("a", "Old name");
  drain();
  auto s = started();
  // The sensor's view has to change before the write, because the names are taken from the view
  // when the change is handled.
  a->set_view(parse_json(R"({"name": "New name"})"));
  conf->write_config({"sensors", "a", "view", "name"}, "New name");
  drain();
  EXPECT_THAT(changes(), ElementsAre("New name Added", "Old name Removed"));
}

TEST_F(SensorChangeTest, OnlyRecordsOfASensorsOwnNodeAreModifications) {
  add_sensor("a", "Boiler");
  conf->write_config({"notifications"}, parse_json(R"({"a": 1})"));
  drain();
  auto s = started();
  conf->write_config({"notifications", "a"}, 2);  // second key is a sensor id, not a sensor node
  conf->write_config({"sensors", "zz"}, parse_json("{}"));  // no such sensor
  drain();
  EXPECT_THAT(changes(), IsEmpty());
  // These are the two general records, one for each write.
  EXPECT_EQ(rows().size(), 2u);
  // A path must reach below a sensor id to count: the bare ["sensors"] is passed over, the longer
  // one is recorded.
  s->check_sensors_changes(parse_json(R"([{"path": ["sensors"]}, {"path": ["sensors", "a", "x"]}])"));
  EXPECT_THAT(changes(), ElementsAre("Boiler Modified"));
}

// With no earlier names to compare, the check stores the current ones and reports no "Boiler
// Added". Modifications need no comparison and are recorded at once.
TEST_F(SensorChangeTest, WithoutAStartTheFirstCheckOnlyLearnsTheNames) {
  add_sensor("a", "Boiler");
  drain();
  auto s = make();
  s->check_sensors_changes(parse_json(R"([{"path": ["sensors", "a", "alias"]}])"));
  EXPECT_THAT(changes(), ElementsAre("Boiler Modified"));
  EXPECT_EQ(*s->sensors_names(), std::multiset<std::string>{"Boiler"});
}

// The record without a path fails in the middle: "x" before it stays journalled, "y" after it is
// not reached, and the error is logged instead of thrown.
TEST_F(SensorChangeTest, ARecordWithoutAPathEndsTheWalk) {
  add_sensor("a", "Boiler");
  drain();
  auto s = started();
  s->check_sensors_changes(parse_json(
      R"([{"path": ["sensors", "a", "x"]}, {"status": "M"}, {"path": ["sensors", "a", "y"]}])"));
  EXPECT_THAT(changes(), ElementsAre("Boiler Modified"));
  EXPECT_EQ(logged("check_sensors_changes exception"), 1u);
}

// The archive follows the selection sets, so clearing the flag in the store takes the sensor out
// without a restart.
TEST_F(SensorChangeTest, ClearedArchiveFlagLeavesTheArchiveSet) {
  add_sensor("a", "Boiler", R"({"archive": true})");
  drain();
  auto s = started();
  EXPECT_THAT(s->archive().get_ids(), ElementsAre("a"));
  conf->write_config({"sensors", "a", "history", "archive"}, false);
  drain();
  EXPECT_THAT(s->archive().get_ids(), IsEmpty());
}

TEST(HistorySyslog, SixLinesWithTheirPriorities) {
  sentrel::MessageQueue qa("actions");
  std::vector<std::pair<int, std::string>> got;
  std::vector<std::string> senders;
  // The empty pattern receives messages that carry a default Sender, which is what the mirror
  // queues.
  qa.subscribe("", "EventSyslog", sentrel::make_handler(&got, "r", [&](sentrel::Message& m) {
    auto& e = dynamic_cast<sentrel::EventSyslog&>(m);
    got.emplace_back(e.priority, e.text);
    senders.push_back(m.sender().source_name());
    return Json::Value();
  }));
  Syslog mirror(nullptr, qa);
  sentrel::testing::TestSensor pump("SensorTest", "p", "P1", "", nullptr);
  pump.set_view(parse_json(R"({"name": "Pump"})"));
  mirror.on_sensor_state_change(pump, "almaj");
  mirror.on_auth(true, "console", "admin");
  mirror.on_auth(false, "10.0.0.9", "mallory");
  mirror.on_sensor_change("Pump", "removed");
  mirror.on_error("confstore", "read failed");
  mirror.on_trap("10.0.0.7", "linkDown");
  pump.set_view(parse_json("{}"));
  // The name is missing, so the call throws before anything is queued; that is why six lines
  // arrive below and not seven.
  EXPECT_THROW(mirror.on_sensor_state_change(pump, "norm"), std::runtime_error);
  // Until this call the lines only wait in the queue and got is empty.
  qa.consume(false);
  EXPECT_THAT(got, ElementsAre(
      std::make_pair(LOG_WARNING, std::string("Pump almaj")),
      std::make_pair(LOG_CRIT, std::string("Successful Authorization from console. user: admin")),
      std::make_pair(LOG_CRIT, std::string("Bad authorization attempt from 10.0.0.9")),
      std::make_pair(LOG_DEBUG, std::string("Sensor \"Pump\" removed")),
      std::make_pair(LOG_ERR, std::string("System error confstore: read failed")),
      std::make_pair(LOG_WARNING, std::string("Incoming trap: \"linkDown\" from: 10.0.0.7"))));
  for (const std::string& s : senders) EXPECT_EQ(s, "NoneType");
}

}  // namespace
}  // namespace services
