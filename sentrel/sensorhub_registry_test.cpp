// Loading, deletion, inform flags, look-ups, free aliases, views, value queries, polling
// and device binding of the sensor manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"
#include "sentrel/testing/sensorhub_fixture.h"

namespace sentrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// An empty list gives an empty JSON array, not null. The inform flag and batch query tests need
// that difference, since a null argument there is a failure case of its own.
Json::Value jlist(std::initializer_list<Json::Value> items) {
  Json::Value l(Json::arrayValue);
  for (const auto& i : items) l.append(i);
  return l;
}

// Carries the class name alone. An alias or group a sensor needs must therefore come from its
// configuration record, and a sensor loaded from this with no record is the "bare" case of the
// deletion test.
Json::Value descr_of(const std::string& cls) {
  Json::Value d(Json::objectValue);
  d["sensor_class"] = cls;
  return d;
}

// ---------------------------------------------------------------------------------------
// Loading and starting

TEST_F(HubTest, LoadSensorFailuresLogTheirLinesAndRegisterNothing) {
  // One row for each way a load can fail: `descr` goes to load_sensor under the id x1 and `line`
  // is the log line that must appear exactly once.
  struct Case {
    Json::Value descr;
    std::string line;
  };
  Json::Value no_class(Json::objectValue);
  no_class["alias"] = "x";
  Json::Value null_class(Json::objectValue);
  null_class["sensor_class"] = Json::Value();
  // The class name is searched as a pattern, so "nothing found" and "too many found" share one
  // line and differ by the list at its end: `[]` for SensorNope, two names for `SensorW1.*`. A
  // missing key and a null class both fail in the search step, while SensorBroken is found and
  // fails when the sensor is created.
  const std::vector<Case> cases = {
      {descr_of("SensorNope"), "Loading sensor x1 - FAIL, no such class: SensorNope or too many classes ([])"},
      {descr_of("SensorW1.*"),
       "Loading sensor x1 - FAIL, no such class: SensorW1.* or too many classes "
       "(['SensorW1temperature', 'SensorW1relay'])"},
      {no_class, "Exception while searching for sensor with description '{'alias': 'x'}'"},
      {null_class, "Exception while searching for sensor with description '{'sensor_class': None}'"},
      {descr_of("SensorBroken"), "Exception while creating sensor class 'SensorBroken', id x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared per row, because the "Try to load" line is the same in each row and its count must
    // be exactly one.
    log->clear();
    EXPECT_FALSE(hub->load_sensor("x1", c.descr));
    EXPECT_EQ(log->count("Try to load sensor x1..."), 1u);
    EXPECT_EQ(lines_with(c.line), 1u) << ::testing::PrintToString(log->lines());
    // Checked after each row, so a holder left behind by one failure can't hide behind a later
    // one.
    EXPECT_TRUE(hub->list_sensor_ids().empty());
  }
}

TEST_F(HubTest, SensorBuiltUnderAnotherIdIsNotRegistered) {
  // As a sensor class does when the record of its id cannot be read.
  sensor_reg.register_class("SensorLosesId", "", [](ConfigAccess&, SensorHub& h,
                                                      const std::optional<std::string>&) {
    // The factory ignores the id it is asked for and returns a sensor that calls itself
    // `no-id-generated`. Registered under s1, that sensor would store its pairs under an id the
    // registry doesn't hold, so the load must answer false.
    return std::make_shared<TestSensor>("SensorLosesId", "no-id-generated", "X", "", &h);
  });
  EXPECT_FALSE(hub->load_sensor("s1", descr_of("SensorLosesId")));
  EXPECT_EQ(lines_with("Exception while creating sensor class 'SensorLosesId', id s1"), 1u);
  EXPECT_TRUE(hub->list_sensor_ids().empty());
}

TEST_F(HubTest, LoadingAnIdAgainReplacesAndStopsTheOldSensor) {
  // The test keeps its own shared pointer to the first sensor, so its stop count can still be read
  // after the registry has dropped it.
  auto first = load("s1", "A1");
  auto second = load("s1", "A2");
  EXPECT_NE(first, second);
  EXPECT_EQ(first->stops, 1) << "the replaced sensor must not keep capturing";
  EXPECT_EQ(hub->get_sensor_by_id("s1"), second);
  // The second load takes over the existing entry; the id must not be listed twice.
  EXPECT_THAT(hub->list_sensor_ids(), ElementsAre("s1"));
}

TEST_F(HubTest, LoadNewSensorStartsAndConfirmsOnlyOnSuccess) {
  // Written with confirm off, so the only confirmation recorded later is the one load_new_sensor
  // asks for.
  conf.write_config({"sensors", "n1"}, record("SensorTest", "N1"), false);
  EXPECT_TRUE(hub->load_new_sensor("n1", "SensorTest"));
  auto s = std::dynamic_pointer_cast<TestSensor>(hub->get_sensor_by_id("n1"));
  EXPECT_EQ(s->alias(), "N1");
  EXPECT_EQ(s->starts, 1);
  EXPECT_EQ(conf.confirmed(), (std::vector<ConfigPath>{{"sensors", "n1"}}));
  // The running tree is read as well as the list of confirmed paths, so the record itself is
  // proven to be there and not just the request.
  EXPECT_EQ(conf.running()["sensors"]["n1"]["alias"], "N1");

  EXPECT_FALSE(hub->load_new_sensor("n2", "SensorNope"));
  // The count stays at one from the first load: a class that isn't found must not confirm a path
  // for n2.
  EXPECT_EQ(conf.confirmed().size(), 1u);
}

TEST_F(HubTest, StartSensorAndSchedulerFailuresAreLogged) {
  // The look-up of an unknown id throws, and start_sensor has to absorb that and log it instead of
  // passing it to the caller.
  hub->start_sensor("ghost");
  EXPECT_EQ(lines_with("Unable to start sensor 'ghost'"), 1u);
  auto s = load("s1", "A1");
  // A loaded sensor can fail to start too: register_polling_sensor throws for a scheduler name
  // that doesn't exist, and that ends in the same log line as an unknown id.
  s->scheduler = "NOWHERE";
  s->poll = true;
  hub->start_sensor("s1");
  EXPECT_EQ(lines_with("Unable to start sensor 's1'"), 1u);
  // The failed registration above must not keep the schedulers from starting; each of the three is
  // checked by name.
  hub->start_scheduler();
  for (const char* name : {"DEFAULT", "1W", "CONMAN"}) EXPECT_TRUE(hub->scheduler(name).started());
}

TEST_F(HubTest, AvailableClassesListDescriptionsAndLoadedIds) {
  load("a", "A", "SensorW1temperature");
  load("b", "B", "SensorTest");
  load("c", "C", "SensorW1temperature");
  Json::Value classes = hub->get_available_classes();
  // Each class maps to a pair of description and ids. The ids follow load order and skip the
  // sensor of another class loaded in between: a, then c.
  EXPECT_EQ(classes["SensorW1temperature"], jlist({Json::Value(), jlist({"a", "c"})}))
      << "no description gives null";
  EXPECT_EQ(classes["SensorTest"], jlist({"plain test sensor", jlist({"b"})}));
  EXPECT_EQ(classes["SensorW1relay"], jlist({"relay", Json::Value(Json::arrayValue)}));
  // Registered classes are listed whether or not a sensor of them is loaded: the three checked
  // above plus SensorBroken, which can't be loaded at all.
  EXPECT_EQ(classes.size(), 4u);
}

// ---------------------------------------------------------------------------------------
// Deletion

TEST_F(HubTest, DeleteSensorStopsDeletesUnderLockAndWritesTheNodeBack) {
  auto s = load("s1", "A1");
  load("s2", "A2");
  // Taken after both loads, so the difference at the end counts what delete_sensor alone writes.
  int writes = conf.writes();
  EXPECT_TRUE(hub->delete_sensor("s1"));
  EXPECT_EQ(s->stops, 1);
  EXPECT_EQ(s->deletes, 1);
  // The sensor notes whether sensors_lock was held when its delete step ran. That lock isn't
  // recursive, so code running in this step must not call a hub operation that takes it.
  EXPECT_TRUE(s->deleted_under_lock);
  EXPECT_THAT(hub->list_sensor_ids(), ElementsAre("s2"));
  EXPECT_FALSE(conf.running()["sensors"].isMember("s1"));
  EXPECT_TRUE(conf.running()["sensors"].isMember("s2"));
  // Removing one record costs one write: the node is written back once without s1, and s2 stays in
  // it.
  EXPECT_EQ(conf.writes(), writes + 1);
}

TEST_F(HubTest, DeleteSensorFailureCases) {
  EXPECT_THROW(hub->delete_sensor("ghost"), std::out_of_range);

  auto stuck = load("s1", "A1");
  // stop() comes first, so when it throws nothing has been taken away yet: both the registry entry
  // and the record must survive, and the deletion can be tried again.
  stuck->fail_stop = true;
  EXPECT_THROW(hub->delete_sensor("s1"), std::runtime_error);
  EXPECT_THAT(hub->list_sensor_ids(), ElementsAre("s1"));
  EXPECT_TRUE(conf.running()["sensors"].isMember("s1"));
  stuck->fail_stop = false;

  // delete() fails: logged, and the stopped sensor still leaves the registry.
  stuck->fail_delete = true;
  // The same sensor again, now stopping properly. A failure in the delete step doesn't change the
  // answer, because the record is still removed; the result is false only when the record step
  // fails, as with `bare` below.
  EXPECT_TRUE(hub->delete_sensor("s1"));
  EXPECT_EQ(lines_with("Exception while delete sensor 's1'"), 1u);
  EXPECT_TRUE(hub->list_sensor_ids().empty());
  EXPECT_FALSE(conf.running()["sensors"].isMember("s1"));

  // Loaded without a record: removed from the registry, nothing written, false.
  EXPECT_TRUE(hub->load_sensor("bare", descr_of("SensorTest")));
  int writes = conf.writes();
  EXPECT_FALSE(hub->delete_sensor("bare"));
  EXPECT_EQ(lines_with("Exception while delete sensor 'bare'"), 1u);
  // The missing record is noticed before anything is stored, so the node isn't rewritten
  // unchanged.
  EXPECT_EQ(conf.writes(), writes);
  EXPECT_TRUE(hub->list_sensor_ids().empty());
}

// Three loaded sensors and a trigger that names each of them. d1 is the device and also the first
// of its own sensors; x belongs to no device and shows that a removal doesn't reach further than
// it should.
class DeviceTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A trigger is a list whose first element is the operator and whose other elements are
    // conditions. Removing an alias must take out its condition and leave the operator in place.
    conf.write_config(STATE_PATH(), jlist({"or", jlist({"sensor_state", "D1"}),
                                           jlist({"sensor_state", "D2"}),
                                           jlist({"sensor_state", "X"})}));
    d1 = load("d1", "D1");
    d2 = load("d2", "D2");
    other = load("x", "X");
    d1->is_device = true;
    d1->device_sensors = {d1, d2};
  }
  static ConfigPath STATE_PATH() { return SensorHub::STATE_CHANGE_TRIGGER_PATH; }
  std::shared_ptr<TestSensor> d1, d2, other;
};

TEST_F(DeviceTest, DeviceSensorsLeaveRegistryRecordsAndTrigger) {
  EXPECT_TRUE(hub->delete_sensor_device("d1"));
  // The device's own removal is asked for once, however many sensors it lists.
  EXPECT_EQ(d1->removes, 1);
  EXPECT_THAT(hub->list_sensor_ids(), ElementsAre("x"));
  Json::Value running = conf.running();
  EXPECT_EQ(running["sensors"].getMemberNames(), std::vector<std::string>{"x"});
  // The conditions of D1 and D2 are gone in one update, and the operator and the condition of X
  // keep their order.
  EXPECT_EQ(conf.read_config(STATE_PATH()), jlist({"or", jlist({"sensor_state", "X"})}));
  EXPECT_EQ(d1->stops, 0) << "device sensors are dropped, not stopped";
}

TEST_F(DeviceTest, DeviceFailuresAreLoggedAndTheRestGoesOn) {
  // remove_device fails after the list was obtained: sensors still go.
  d1->fail_remove_device = true;
  // The lambda is called on the spot and supplies the whole node without d2, so the other records
  // are written back as they were.
  conf.write_config({"sensors"}, [&] {
    Json::Value s = conf.running()["sensors"];
    s.removeMember("d2");  // d2 has no record: it stays loaded, its alias still goes
    return s;
  }());
  EXPECT_TRUE(hub->delete_sensor_device("d1"));
  // One line, since only the removal of the device failed. When the sensor list can't be had
  // either, the same line appears twice, as the tests with `ghost` and s1 show.
  EXPECT_EQ(lines_with("Exception while delete device 'd1'"), 1u);
  EXPECT_EQ(lines_with("Exception while delete sensor 'd2'"), 1u);
  // The missing record stops the handling of d2 before it leaves the registry, yet d1 is still
  // removed and both aliases leave the trigger.
  EXPECT_THAT(hub->list_sensor_ids(), UnorderedElementsAre("d2", "x"));
  EXPECT_EQ(conf.read_config(STATE_PATH()), jlist({"or", jlist({"sensor_state", "X"})}));
}

TEST_F(DeviceTest, UnknownSensorOrUnreadableNodeWritesNothing) {
  int writes = conf.writes();
  EXPECT_FALSE(hub->delete_sensor_device("ghost"));
  // Two steps fail on their own here, getting the device's sensors and removing the device, and
  // each logs this line.
  EXPECT_EQ(lines_with("Exception while delete device 'ghost'"), 2u);

  // The node cannot be read: writing back would store null over every record.
  Json::Value tree = conf.running();
  tree.removeMember("sensors");
  // An empty path addresses the root, so this replaces the complete tree with one that has no
  // `sensors` node.
  conf.write_config({}, tree);
  // Counted anew because the test has just written the tree itself.
  writes = conf.writes();
  EXPECT_FALSE(hub->delete_sensor_device("d1"));
  EXPECT_EQ(conf.writes(), writes);
  // With no readable node the sensors also stay loaded, so registry and configuration aren't left
  // half changed.
  EXPECT_THAT(hub->list_sensor_ids(), ElementsAre("d1", "d2", "x"));
}

TEST_F(DeviceTest, UnloadedDeviceSensorLosesItsRecordAndEmptyDeviceChangesNothing) {
  // d2 is listed by the device but no longer loaded: its record still goes.
  hub->delete_sensor("d2");
  // delete_sensor took the record away as well, so it is put back to get a listed device sensor
  // with a record but no registry entry.
  conf.write_config({"sensors", "d2"}, record("SensorTest", "D2"));
  EXPECT_TRUE(hub->delete_sensor_device("d1"));
  // The failed registry removal is logged once and doesn't keep the record of d2 from being
  // removed.
  EXPECT_EQ(lines_with("Exception while delete sensor 'd2'"), 1u);
  EXPECT_EQ(conf.running()["sensors"].getMemberNames(), std::vector<std::string>{"x"});
  EXPECT_THAT(hub->list_sensor_ids(), ElementsAre("x"));
  EXPECT_EQ(conf.read_config(STATE_PATH()), jlist({"or", jlist({"sensor_state", "X"})}));

  // A device without sensors: no record to remove, so the node is not written; the trigger
  // is written back as it was.
  other->is_device = true;
  log->clear();
  int writes = conf.writes();
  // A copy from before the call: both the sensors node and the trigger are compared with it
  // afterwards.
  Json::Value before = conf.running();
  EXPECT_TRUE(hub->delete_sensor_device("x"));
  EXPECT_EQ(other->removes, 1);
  EXPECT_EQ(conf.writes(), writes + 1) << "the trigger only";
  EXPECT_EQ(conf.running()["sensors"], before["sensors"]);
  // The brackets walk the saved tree along the path that STATE_PATH() names, which gives the
  // trigger as it stood before the call.
  EXPECT_EQ(conf.read_config(STATE_PATH()), before["notifications"]["notifications"]
                                                    ["3db09436-17a8-4b0e-b70c-93ceaf094cff"]
                                                    ["trigger"]);
  EXPECT_THAT(hub->list_sensor_ids(), ElementsAre("x"));
  // A device with an empty sensor list is a normal case and not a failure, so nothing may be
  // logged as an exception.
  EXPECT_EQ(lines_with("Exception"), 0u);
}

TEST_F(HubTest, SensorWithoutDeviceOperationsFailsTheDeviceStep) {
  load("s1", "A1");
  EXPECT_FALSE(hub->delete_sensor_device("s1"));
  // s1 isn't a device, so both the sensor list and the removal fail. The hub logs the two failures
  // and answers false instead of throwing.
  EXPECT_EQ(lines_with("Exception while delete device 's1'"), 2u);
}

// ---------------------------------------------------------------------------------------
// Inform flags

TEST_F(HubTest, InformFlagTable) {
  const Json::Value a = jlist({"sensor_state", "A"});
  // The same alias with a third element. Conditions are compared whole, so this one neither counts
  // as already set nor is removed when the flag of A is cleared.
  const Json::Value a_with_state = jlist({"sensor_state", "A", "norm"});
  const Json::Value b = jlist({"sensor_state", "B"});
  struct Case {
    const char* name;
    Json::Value before;
    Json::Value aliases;
    bool flag;
    Json::Value after;
    size_t warnings;
  };
  // An empty trigger gets `or` as its operator as soon as there is an alias to handle, even when
  // clearing: [] becomes ["or"] with one warning. For "same alias twice" the list is [or, a, b]:
  // the first A removes a, the second finds nothing and warns, which leaves [or, b]. With no
  // aliases the empty list stays empty.
  const std::vector<Case> cases = {
      {"set on empty", jlist({}), jlist({"A"}), true, jlist({"or", a}), 0},
      {"set when listed", jlist({"or", a}), jlist({"A"}), true, jlist({"or", a}), 0},
      {"clear on empty", jlist({}), jlist({"A"}), false, jlist({"or"}), 1},
      {"clear unlisted", jlist({"or", b}), jlist({"A"}), false, jlist({"or", b}), 1},
      {"state carrying condition differs", jlist({"or", a_with_state}), jlist({"A"}), true,
       jlist({"or", a_with_state, a}), 0},
      {"clear keeps a state carrying condition", jlist({"or", a_with_state}), jlist({"A"}),
       false, jlist({"or", a_with_state}), 1},
      {"same alias twice", jlist({"or", a, b}), jlist({"A", "A"}), false, jlist({"or", b}), 1},
      {"no aliases", jlist({}), jlist({}), true, jlist({}), 0},
      {"other operator kept", jlist({"and", b}), jlist({"A"}), true, jlist({"and", b, a}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf.write_config(SensorHub::STATE_CHANGE_TRIGGER_PATH, c.before);
    log->clear();
    // Read after the row's starting value is written, so the test's own write isn't counted.
    int writes = conf.writes();
    hub->set_send_inform_flag(c.aliases, c.flag);
    EXPECT_EQ(conf.read_config(SensorHub::STATE_CHANGE_TRIGGER_PATH), c.after);
    // Holds for rows that change nothing too, and for two aliases in one call: the list is changed
    // in memory and stored once at the end.
    EXPECT_EQ(conf.writes(), writes + 1) << "written once per call";
    EXPECT_EQ(lines_with("No sensor for trigger ['sensor_state', 'A']"), c.warnings);
  }
}

TEST_F(HubTest, InformFlagWithoutTheNotificationWritesNothing) {
  Json::Value tree = conf.running();
  tree.removeMember("notifications");
  conf.write_config({}, tree);
  int writes = conf.writes();
  hub->set_send_inform_flag(jlist({"A"}), true);
  // The trigger can't be read, so the update is given up before its write step;
  // set_send_inform_flag logs this and doesn't throw.
  EXPECT_EQ(lines_with("set_send_snmp_flag exception"), 1u);
  EXPECT_EQ(conf.writes(), writes);
  // A write at the trigger's path could have created the missing branch, so its absence is checked
  // as well as the write count.
  EXPECT_FALSE(conf.running().isMember("notifications"));
}

// A configuration whose confirmed writes wait for their change handlers, as the real one
// does; a change handler that updates inform flags itself must not deadlock.
TEST_F(HubTest, InformFlagUpdateFromAChangeHandlerDoesNotWaitForItsCaller) {
  struct WaitingConfig : MemoryConfig {
    WaitingConfig(Json::Value tree, MessageQueue& q) : MemoryConfig(tree), q(q) {}
    bool write_config(const ConfigPath& path, const Json::Value& value, bool confirm,
                      bool copy_) override {
      // Stored before the event is queued, so a handler that reads the trigger sees the new value.
      // In the other order the nested update would read a list without A, and one of the two flags
      // would be lost.
      MemoryConfig::write_config(path, value, confirm, copy_);
      if (confirm) q.put_waitable(std::make_shared<EventTest>("ConfigStore"));
      return true;
    }
    MessageQueue& q;
  };
  WaitingConfig waiting(initial_tree(), qe);
  SensorHub::Options o;
  // The fixture's hub is serving at the same time, so this second hub takes any free port instead
  // of a fixed one.
  o.port = 0;
  o.sensor_modules = &sensor_reg;
  o.event_modules = &event_reg;
  SensorHub h(waiting, qe, qa, o);
  std::atomic<int> nested{0};
  // Adding B is a confirmed write too and raises the same event again. The counter lets the first
  // event alone add a flag; without it the handler would keep calling itself.
  qe.subscribe("ConfigStore", "EventTest", make_handler(this, "flags", [&](Message&) {
                 if (nested++ == 0) h.set_send_inform_flag(jlist({"B"}), true);
                 return Json::Value();
               }));
  std::atomic<bool> stop{false};
  // Handlers run on this thread while the update waits on another, which is the arrangement that
  // would deadlock if set_send_inform_flag held its mutex during the write.
  std::thread consumer([&] {
    while (!stop) qe.wait();
  });
  // Run on a thread of its own so that the wait for it can be bounded and a deadlock shows up as a
  // failed check.
  auto done = std::async(std::launch::async, [&] { h.set_send_inform_flag(jlist({"A"}), true); });
  bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;
  // Joined before the check can leave the test, because the consumer and its handler use local
  // variables of this function.
  consumer.join();
  ASSERT_TRUE(finished) << "set_send_inform_flag deadlocked";
  // The handler's update ran nested inside the first write, after it had been stored.
  EXPECT_EQ(waiting.read_config(SensorHub::STATE_CHANGE_TRIGGER_PATH),
            jlist({"or", jlist({"sensor_state", "A"}), jlist({"sensor_state", "B"})}));
}

// ---------------------------------------------------------------------------------------
// Look-ups

TEST_F(HubTest, AliasLookupsAreExactAndTakeTheFirst) {
  auto first = load("s1", "CNT");
  load("s2", "CNT");
  EXPECT_EQ(hub->get_sensor_by_alias("CNT"), first);
  EXPECT_EQ(hub->get_sensor_id_by_alias("CNT"), "s1");
  // Caught by hand instead of with EXPECT_THROW, since the text of the message is checked as well
  // as its type.
  try {
    hub->get_sensor_by_alias("cnt");
    FAIL() << "found a sensor by a different case";
  } catch (const SensorNotFound& e) {
    EXPECT_STREQ(e.what(), "sensor cnt not found");
  }
  // Captions are keyed by the value as text, so storing the value 1 below selects "Armed". The
  // controller is the sensor with the alias CNT, and with two of them the first loaded one
  // answers.
  first->captions["1"] = "Armed";
  hub->put_value_pair("s1", jlist({1, "norm"}));
  EXPECT_EQ(hub->get_controller_state(), "Armed");
  first->no_caption = true;
  EXPECT_EQ(hub->get_controller_state(), "n/a");
  // The description now fails instead of lacking a caption, and the answer is the same "n/a". The
  // value is still 1 because it comes from the cached pair and needs no description.
  first->fail_descr = true;
  EXPECT_EQ(hub->get_sensor_state_by_alias("CNT"), "n/a");
  EXPECT_EQ(hub->get_sensor_value_by_alias("CNT"), 1);
  EXPECT_TRUE(log->records().empty() || lines_with("not found") == 0);
}

TEST_F(HubTest, ControllerStateWithoutControllerFails) {
  // A controller that isn't loaded is an error for the caller, unlike a controller without a
  // caption, which answers "n/a".
  EXPECT_THROW(hub->get_controller_state(), SensorNotFound);
  EXPECT_THROW(hub->get_sensor_value_by_alias("X"), SensorNotFound);
  EXPECT_THROW(hub->get_sensor_by_id("X"), std::out_of_range);
}

TEST_F(HubTest, ClassAndGroupPatternsMatchFromTheStart) {
  load("t", "T", "SensorW1temperature", "OneWire");
  load("r", "R", "SensorW1relay", "Relays");
  load("p", "P", "SensorTest", "OneWireExtra");
  // Patterns match as prefixes and with case: "SensorW1" finds both classes, "W1" finds none
  // although both names contain it, and the empty pattern matches each sensor. A caller that wants
  // one exact name has to add the end anchor, as in the next line.
  EXPECT_THAT(hub->find_sensor_by_class("SensorW1"), ElementsAre("t", "r"));
  EXPECT_THAT(hub->find_sensor_by_class("SensorW1relay\\Z"), ElementsAre("r"));
  EXPECT_THAT(hub->find_sensor_by_class("W1"), ElementsAre());
  EXPECT_THAT(hub->find_sensor_by_class(""), ElementsAre("t", "r", "p"));
  EXPECT_THAT(hub->find_sensor_by_group("One"), ElementsAre("t", "p"));
  EXPECT_THAT(hub->find_sensor_by_group("one"), ElementsAre());
  EXPECT_TRUE(log->records().empty() || lines_with("Unable") == 0);

  // A pattern that doesn't compile gives an empty answer and a log line; the caller gets no
  // exception.
  EXPECT_THAT(hub->find_sensor_by_class("Sensor("), ElementsAre());
  EXPECT_EQ(lines_with("Unable to find sensor by class 'Sensor('"), 1u);
  EXPECT_THAT(hub->find_sensor_by_group("[a-"), ElementsAre());
  EXPECT_EQ(lines_with("Unable to find sensor by group '[a-'"), 1u);
}

TEST_F(HubTest, RunawayPatternIsCutOffAndLogged) {
  // Forty letters and then a character the pattern can't match: the nested repetition can split
  // the letters in an exponential number of ways, and without a match limit it would try them
  // while holding the registry lock.
  load("t", "T", "SensorTest", std::string(40, 'a') + "!");
  EXPECT_THAT(hub->find_sensor_by_group("(a+)+$"), ElementsAre());
  EXPECT_EQ(lines_with("Unable to find sensor by group '(a+)+$'"), 1u);
  // The registry lock is free again.
  EXPECT_THAT(hub->find_sensor_by_group("a"), ElementsAre("t"));
}

TEST_F(HubTest, PatternsOnEmptyRegistryLogNothing) {
  // With no sensor to compare, even an invalid pattern goes unreported, so a clear log doesn't
  // prove that a pattern is valid.
  EXPECT_TRUE(hub->find_sensor_by_class("Sensor(").empty());
  EXPECT_TRUE(hub->find_sensor_by_group("").empty());
  EXPECT_EQ(lines_with("Unable"), 0u);
  EXPECT_THROW(hub->get_sensor_by_alias("A"), SensorNotFound);
}

TEST_F(HubTest, GroupThatIsNotTextEndsTheScan) {
  load("a", "A", "SensorTest", "G");
  conf.write_config({"sensors", "b"}, [] {
    Json::Value r = record("SensorTest", "B");
    // A number where text is expected. The sensor still loads, and the fault shows only when a
    // group search reaches it.
    r["group"] = 5;
    return r;
  }());
  ASSERT_TRUE(hub->load_sensor("b", descr_of("SensorTest")));
  load("c", "C", "SensorTest", "G");
  // The scan goes in registry order a, b, c. It keeps a, fails at b and never reaches c, so the
  // answer is what was found so far and not an empty list.
  EXPECT_THAT(hub->find_sensor_by_group("G"), ElementsAre("a"));
  EXPECT_EQ(lines_with("Unable to find sensor by group 'G'"), 1u);
}

// ---------------------------------------------------------------------------------------
// Free aliases

std::set<int> all_but(std::initializer_list<int> taken) {
  std::set<int> s;
  // 1 to 998 inclusive is the full range of free aliases. Taking away a number outside it, such as
  // 999 or 0, changes nothing.
  for (int i = 1; i <= 998; ++i) s.insert(i);
  for (int t : taken) s.erase(t);
  return s;
}

TEST_F(HubTest, FreeAliasTable) {
  struct Case {
    const char* name;
    std::vector<std::string> aliases;
    std::string pattern;
    std::set<int> free;
    size_t errors;
  };
  const std::string t3 = "T(?P<num>\\d{3})";
  // "T0012" takes number 1, because the pattern matches its first four characters and isn't
  // anchored at the end. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, so 1 must
  // stay free there. Without a group `num` each matching alias fails by itself, which gives two
  // errors for two records and shows that the scan goes on after a failure.
  const std::vector<Case> cases = {
      {"no records", {}, t3, all_but({}), 0},
      {"two taken", {"T001", "T007"}, t3, all_but({1, 7}), 0},
      {"outside the range", {"T999", "T000"}, t3, all_but({}), 0},
      {"same number twice", {"T005", "T005"}, t3, all_but({5}), 0},
      {"other kinds", {"D001", "t002"}, t3, all_but({}), 0},
      {"longer alias", {"T0012"}, t3, all_but({1}), 0},
      {"number past int", {"T4294967297", "T12"}, "T(?P<num>\\d+)", all_but({12}), 0},
      {"no group num", {"T001", "T002"}, "T\\d{3}", all_but({}), 2},
      {"invalid pattern", {"T001"}, "T(", all_but({}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value sensors(Json::objectValue);
    for (size_t i = 0; i < c.aliases.size(); ++i)
      sensors["id" + std::to_string(i)] = record("SensorTest", c.aliases[i]);
    conf.write_config({"sensors"}, sensors);
    log->clear();
    EXPECT_EQ(hub->find_free_alias(c.pattern), c.free);
    EXPECT_EQ(lines_with("Exception while scan aliases"), c.errors);
  }
  // The log was cleared at the start of the last row, so this speaks for the invalid pattern only:
  // it must not take a number away.
  EXPECT_EQ(lines_with("removing"), 0u);
  conf.write_config({"sensors"}, [] {
    Json::Value s(Json::objectValue);
    s["a"] = record("SensorTest", "T005");
    s["b"] = record("SensorTest", "T005");
    s["c"] = Json::Value(Json::objectValue);  // no alias
    return s;
  }());
  log->clear();
  EXPECT_EQ(hub->find_free_alias(t3), all_but({5}));
  // Logged for both records with T005, although the second finds the number already gone; removing
  // it twice is harmless.
  EXPECT_EQ(log->count("removing 5"), 2u);
  EXPECT_EQ(log->count("matching sensor ID 'a' alias 'T005'"), 1u);
  EXPECT_EQ(log->count("\tAllready have sensor ID 'b'"), 1u);
  EXPECT_EQ(lines_with("Exception while scan aliases 'c'"), 1u);
}

TEST_F(HubTest, FreeAliasWithoutSensorsNode) {
  Json::Value tree = conf.running();
  tree.removeMember("sensors");
  conf.write_config({}, tree);
  // An unreadable node counts as having no aliases, so all 998 numbers come back as free and the
  // log line is the only sign of the failure.
  EXPECT_EQ(hub->find_free_alias("T(?P<num>\\d{3})").size(), 998u);
  EXPECT_EQ(lines_with("Exception while read sensors configuration"), 1u);
}

// ---------------------------------------------------------------------------------------
// Views

TEST_F(HubTest, ViewsById) {
  auto s1 = load("s1", "A1");
  load("s2", "A2");
  Json::Value v1 = hub->get_view_dict("s1");
  EXPECT_EQ(v1["alias"], "A1");
  EXPECT_EQ(v1["name"], "test A1");
  EXPECT_EQ(hub->get_view_dict("s1"), v1) << "read twice, equal";
  EXPECT_EQ(hub->get_view_dict("ghost"), Json::Value(Json::objectValue));

  // The answer is keyed by id, so three ids with one repeated give two members, and an id that
  // isn't loaded keeps its key with an empty view.
  Json::Value both = hub->get_view_dicts(jlist({"s1", "ghost", "s1"}));
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(both["s1"], v1);
  EXPECT_EQ(both["ghost"], Json::Value(Json::objectValue));
  EXPECT_EQ(hub->get_view_dicts(jlist({})), Json::Value(Json::objectValue));
  EXPECT_EQ(hub->get_view_dicts(Json::Value("s1")), Json::Value(Json::objectValue));
  // One element that isn't text empties the complete answer, including the view of s1 that
  // precedes it.
  EXPECT_EQ(hub->get_view_dicts(jlist({"s1", 3})), Json::Value(Json::objectValue));

  Json::Value all = hub->get_all_sensors_views();
  EXPECT_EQ(all.getMemberNames(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(lines_with("exception"), 0u);
}

// A test sensor whose next view first runs `on_view`: a registry change in mid-walk.
class ViewHookSensor : public TestSensor {
 public:
  using TestSensor::TestSensor;
  Json::Value get_view_dict() override {
    // The hook is taken out before it runs, so it fires once. Left in place, it would change the
    // registry again on the second walk and on any view asked for from inside the hook.
    if (auto hook = std::exchange(on_view, nullptr)) hook();
    return TestSensor::get_view_dict();
  }
  std::function<void()> on_view;
};

TEST_F(HubTest, AllViewsTakeTheIdsOfTheStartAndLookEachUpAnew) {
  sensor_reg.register_class("SensorHook", "", [](ConfigAccess&, SensorHub& h,
                                                 const std::optional<std::string>& id) {
    return std::make_shared<ViewHookSensor>("SensorHook", *id, "H", "", &h);
  });
  conf.write_config({"sensors", "s1"}, record("SensorHook", "H"));
  ASSERT_TRUE(hub->load_sensor("s1", record("SensorHook", "H")));
  auto first = std::dynamic_pointer_cast<ViewHookSensor>(hub->get_sensor_by_id("s1"));
  load("s2", "A2");
  load("s3", "A3");
  // While the first view is built, s2 goes, s3 is loaded again and s4 arrives.
  std::shared_ptr<TestSensor> s3_again;
  // Runs inside the hub's walk over the sensors. delete_sensor takes sensors_lock, which isn't
  // recursive, so the walk must not hold that lock while a sensor builds its view or this would
  // block for good.
  first->on_view = [&] {
    EXPECT_TRUE(hub->delete_sensor("s2"));
    s3_again = load("s3", "A3-again");
    load("s4", "A4");
  };
  Json::Value all = hub->get_all_sensors_views();
  // s2 keeps its key although it is gone, and s4 is missing although it is loaded: the ids are
  // fixed when the walk begins.
  EXPECT_EQ(all.getMemberNames(), (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(all["s1"]["alias"], "H");
  EXPECT_EQ(all["s2"], Json::Value(Json::objectValue)) << "deleted meanwhile";
  EXPECT_EQ(all["s3"]["name"], "test A3-again") << "the sensor registered when its turn came";
  ASSERT_TRUE(s3_again);
  // Unchanged since: every view as the sensors give it.
  Json::Value again = hub->get_all_sensors_views();
  // The next walk takes a new list of ids, so s2 disappears and s4 shows up.
  EXPECT_EQ(again.getMemberNames(), (std::vector<std::string>{"s1", "s3", "s4"}));
  EXPECT_EQ(again["s3"], s3_again->get_view_dict());
}

TEST_F(HubTest, ViewsByAliasTakeTheFirstAndLogMisses) {
  auto first = load("s1", "DUP");
  auto second = load("s2", "DUP");
  EXPECT_EQ(hub->get_view_dict_by_alias("DUP")["id"], "s1");
  EXPECT_EQ(hub->get_view_dict_by_alias("none"), Json::Value(Json::objectValue));
  Json::Value nview(Json::objectValue);
  // The test sensor answers an applied view with this member, which shows that the hub hands the
  // sensor's own answer back.
  nview["answer"] = "taken";
  EXPECT_EQ(hub->apply_view_dict_by_alias("DUP", nview), "taken");
  EXPECT_EQ(first->last_applied, nview);
  // Two sensors share the alias; the view must reach the first and leave the second untouched.
  EXPECT_TRUE(second->last_applied.isNull());

  Json::Value got = hub->get_view_dicts_by_aliases(jlist({"DUP", "none"}));
  // An alias that isn't found is left out of the answer, whereas get_view_dicts keeps an unknown
  // id with an empty view.
  EXPECT_EQ(got.getMemberNames(), std::vector<std::string>{"DUP"});
  EXPECT_EQ(lines_with("get_sensor_by_alias exception"), 1u);
  EXPECT_THROW(hub->get_view_dicts_by_aliases(Json::Value("DUP")), std::invalid_argument);
}

TEST_F(HubTest, ApplyViewDictAnswersFalseForMissingSensor) {
  load("s1", "A1");
  EXPECT_EQ(hub->apply_view_dict("ghost", Json::Value(Json::objectValue)), false);
  Json::Value nview(Json::objectValue);
  nview["answer"] = 42;
  // The sensor's answer needn't be a boolean; whatever it gives is returned, so a caller should
  // test for false and not for true.
  EXPECT_EQ(hub->apply_view_dict("s1", nview), 42);
  EXPECT_EQ(hub->apply_view_dict_by_alias("nobody", nview), false);
}

// Every false of the apply operations leaves its reason in the log: a missing sensor, a
// sensor that refused the view, a sensor whose apply failed.
TEST_F(HubTest, EveryFalseOfApplyViewDictIsLoggedWithItsReason) {
  load("s1", "A1");
  load("s2", "A2")->fail_apply = true;
  struct Case {
    std::function<Json::Value()> apply;
    const char* line;
  };
  Json::Value refuse(Json::objectValue);
  refuse["answer"] = false;
  // Refusals through the alias are logged with the line of apply_view_dict, because the sensor is
  // found first and the rest is shared. A failing sensor logs under the operation that was called,
  // but in both forms with its id and not its alias.
  const Case cases[] = {
      {[&] { return hub->apply_view_dict("ghost", refuse); }, "apply_view_dict: no sensor 'ghost'"},
      {[&] { return hub->apply_view_dict_by_alias("nobody", refuse); },
       "apply_view_dict_by_alias: no sensor with alias 'nobody'"},
      {[&] { return hub->apply_view_dict("s1", refuse); },
       "apply_view_dict: sensor 's1' did not adopt the view (False)"},
      {[&] { return hub->apply_view_dict_by_alias("A1", refuse); },
       "apply_view_dict: sensor 's1' did not adopt the view (False)"},
      {[&] { return hub->apply_view_dict("s2", refuse); },
       "apply_view_dict: the view of sensor 's2' failed"},
      {[&] { return hub->apply_view_dict_by_alias("A2", refuse); },
       "apply_view_dict_by_alias: the view of sensor 's2' failed"},
  };
  for (const Case& c : cases) {
    // The log isn't cleared between rows and two rows expect the same line, so the increase is
    // checked instead of the total.
    const size_t before = lines_with(c.line);
    EXPECT_EQ(c.apply(), false) << c.line;
    EXPECT_EQ(lines_with(c.line), before + 1) << c.line;
  }
}

// ---------------------------------------------------------------------------------------
// Value queries

TEST_F(HubTest, BatchQueries) {
  auto s1 = load("s1", "A1");
  load("s2", "A2");  // never given a pair
  s1->captions["21.5"] = "warm";
  hub->put_value_pair("s1", jlist({21.5, "norm"}), true);

  Json::Value pairs = hub->get_value_pairs(jlist({"s1", "s2", "ghost", "s1"}));
  // Four ids with s1 twice give three keys. A sensor that has no pair yet and an id that isn't
  // loaded both answer [null, null], so this query can't tell them apart.
  EXPECT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs["s1"], jlist({21.5, "norm"}));
  EXPECT_EQ(pairs["s2"], jlist({Json::Value(), Json::Value()}));
  EXPECT_EQ(pairs["ghost"], jlist({Json::Value(), Json::Value()}));

  Json::Value triples = hub->get_value_pair_and_descr(jlist({"s1", "s2", "ghost"}));
  EXPECT_EQ(triples["s1"][2]["caption"], "warm");
  EXPECT_EQ(triples["s2"][2]["caption"], "None") << "the description of null";
  // The third element does tell them apart: the loaded s2 has a description of null with a
  // caption, and the unknown id has an empty object.
  EXPECT_EQ(triples["ghost"], jlist({Json::Value(), Json::Value(), Json::Value(Json::objectValue)}));

  Json::Value values(Json::objectValue);
  // The value to describe comes from the caller and needn't be the cached one; it goes to the
  // sensor with the matching id.
  values["s1"] = 21.5;
  values["ghost"] = 1;
  Json::Value descrs = hub->get_value_descrs(values);
  EXPECT_EQ(descrs["s1"]["caption"], "warm");
  EXPECT_EQ(descrs["ghost"], Json::Value(Json::objectValue));
  EXPECT_EQ(hub->get_value_description("ghost", 1), Json::Value(Json::objectValue));
}

TEST_F(HubTest, BatchQueryFailuresGiveEmptyMapsAndFreeTheLock) {
  load("s1", "A1");
  const Json::Value empty(Json::objectValue);
  EXPECT_EQ(hub->get_value_pairs(jlist({})), empty);
  EXPECT_EQ(hub->get_value_pairs(Json::Value()), empty);
  // The valid s1 comes first and its pair is dropped as well, so a caller never has to detect a
  // partly filled answer.
  EXPECT_EQ(hub->get_value_pairs(jlist({"s1", 5})), empty) << "no partial answer";
  EXPECT_EQ(hub->get_value_descrs(jlist({"s1"})), empty);
  EXPECT_EQ(hub->get_value_descrs(Json::Value(Json::objectValue)), empty);
  EXPECT_EQ(lines_with("Exception while get_value_pair_and_descr."), 0u);
  EXPECT_EQ(hub->get_value_pair_and_descr(jlist({})), empty);
  EXPECT_EQ(hub->get_value_pair_and_descr(Json::Value()), empty);
  // The two calls above log one line between them: the null argument is a failure, while an empty
  // list is a valid question with an empty answer.
  EXPECT_EQ(lines_with("Exception while get_value_pair_and_descr."), 1u);
  // The failed queries ran under this lock, so taking it here proves they released it. It has to
  // be given back at once, or put_value_pair below would wait for it for good.
  EXPECT_TRUE(SensorHolder::sensors_lock.try_lock());
  SensorHolder::sensors_lock.unlock();
  hub->put_value_pair("s1", jlist({1, "norm"}));
  EXPECT_EQ(hub->get_value_pair("s1"), ValuePair(1, "norm"));
}

// ---------------------------------------------------------------------------------------
// Polling and devices

TEST_F(HubTest, PolledSensorGoesToTheSchedulerItNames) {
  auto s = load("s1", "A1");
  s->poll = true;
  s->scheduler = "1W";
  hub->start_sensor("s1");
  EXPECT_TRUE(hub->scheduler("1W").is_registered(s.get()));
  // A polled sensor sits with one scheduler; registered with a second one it would be polled
  // twice.
  EXPECT_EQ(hub->scheduler("DEFAULT").size() + hub->scheduler("CONMAN").size(), 0u);
  hub->unregister_polling_sensor(s);
  EXPECT_EQ(hub->scheduler("1W").size(), 0u);
  hub->unregister_polling_sensor(s);  // never registered: accepted

  s->scheduler = "NONE";
  // Called directly, the registration throws; start_sensor turns the same failure into a log line.
  EXPECT_THROW(hub->register_polling_sensor(s), std::out_of_range);
}

TEST(SensorSchedulerTest, PollsEachRegisteredSensorOncePerPeriodInVirtualTime) {
  // The scheduler is never started, so nothing polls in the background and each poll comes from a
  // run_due call with a time the test chose.
  host::SensorScheduler sched("DEFAULT");
  auto a = std::make_shared<TestSensor>("SensorTest", "a", "A", "", nullptr);
  sched.register_sensor(a);
  // The second registration has no effect: the first run below polls one sensor and not two.
  sched.register_sensor(a);
  auto t0 = host::SensorScheduler::Clock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(sched.run_due(t0), 1u);
  EXPECT_EQ(sched.run_due(t0 + std::chrono::milliseconds(500)), 0u);
  EXPECT_EQ(sched.run_due(t0 + std::chrono::seconds(1)), 1u);
  // Polled at the start and one second later; half a second was less than the period and polled
  // nothing.
  EXPECT_EQ(a->processes, 2);
  sched.unregister_sensor(a);
  EXPECT_EQ(sched.run_due(t0 + std::chrono::seconds(5)), 0u);
}

TEST_F(HubTest, DeviceManagerReachesTheFourLineHelpers) {
  host::DeviceManager dm;
  hub->set_device_man(&dm);
  EXPECT_EQ(hub->deviceman(), &dm);
  // The helpers are asked one by one because each has its own device manager pointer, and
  // set_device_man has to reach these four.
  EXPECT_EQ(host::HelperDeviceA::device_man(), &dm);
  EXPECT_EQ(host::HelperDeviceB::device_man(), &dm);
  EXPECT_EQ(host::HelperDeviceC::device_man(), &dm);
  EXPECT_EQ(host::HelperDeviceD::device_man(), &dm);
}

TEST_F(HubTest, SnmpUpdateAndBattery) {
  auto s = load("s1", "BAT");
  hub->update_snmp_sensor("s1");
  EXPECT_EQ(s->updates, 1);
  // An id that isn't loaded is logged, and the caller sees no exception.
  hub->update_snmp_sensor("ghost");
  EXPECT_EQ(lines_with("Exception while update_snmp_sensor"), 1u);
  EXPECT_EQ(hub->is_battery_present(), true);
  s->battery = "maybe";
  EXPECT_EQ(hub->is_battery_present(), "maybe") << "handed back unchanged";
  // The battery sensor is found by the alias BAT, so after renaming it the look-up fails and the
  // answer is false.
  s->set_alias("B");
  EXPECT_EQ(hub->is_battery_present(), false);
}

// A sensor fed by an SNMP device: its refresh goes through the device manager, which
// knows its devices by name and stores the values it reads for the sensor.
struct FakeSnmpManager : SNMPDevManager {
  explicit FakeSnmpManager(SensorHub& hub) : hub(hub) {}
  void immidiate_update(const SensorPtr& sensor) override {
    // A reference cast, so a sensor of another class would throw here instead of giving a null
    // pointer.
    auto& s = dynamic_cast<TestSensor&>(*sensor);
    auto it = devices.find(s.snmp_device);
    if (it == devices.end()) throw std::out_of_range("no SNMP device '" + s.snmp_device + "'");
    Json::Value pair(Json::arrayValue);
    pair.append(it->second);
    pair.append("norm");
    // Comes back into the hub while update_snmp_sensor is still running. put_value_pair takes
    // sensors_lock, so the hub must not hold it during a refresh.
    hub.put_value_pair(s.id(), pair);
  }
  SensorHub& hub;
  std::map<std::string, Json::Value> devices;
};

TEST_F(HubTest, SnmpRefreshBlocksUntilStoredAndFailuresAreLogged) {
  FakeSnmpManager dm(*hub);
  dm.devices["ups"] = 230;
  struct SnmpSensor : TestSensor {
    using TestSensor::TestSensor;
    void immidiate_update() override {
      // With no manager the call goes to the base class, which must fail so that the sensor
      // `plain` gives the log line checked below.
      if (!manager) return Sensor::immidiate_update();  // a class without the operation
      manager->immidiate_update(shared_from_this());
    }
    SNMPDevManager* manager = nullptr;
  };
  sensor_reg.register_class("SensorSnmp", "", [](ConfigAccess&, SensorHub& h,
                                                 const std::optional<std::string>& id) {
    return std::make_shared<SnmpSensor>("SensorSnmp", id.value_or("x"), "S", "", &h);
  });
  auto load_snmp = [&](const std::string& id, const std::string& device, SNMPDevManager* m) {
    EXPECT_TRUE(hub->load_sensor(id, descr_of("SensorSnmp")));
    auto s = std::dynamic_pointer_cast<SnmpSensor>(hub->get_sensor_by_id(id));
    // The factory knows neither device nor manager, so both are set once the sensor is in the
    // registry.
    s->snmp_device = device;
    s->manager = m;
  };
  load_snmp("known", "ups", &dm);
  load_snmp("unknown", "gone", &dm);
  load_snmp("plain", "", nullptr);

  hub->update_snmp_sensor("known");
  EXPECT_EQ(hub->get_value_pair("known"), ValuePair(230, "norm")) << "stored before returning";
  EXPECT_EQ(lines_with("Exception while update_snmp_sensor"), 0u);
  // An unknown device and a class without a refresh fail in different places, but look the same to
  // the caller: one log line and a pair that stays (null, null).
  for (const char* id : {"unknown", "plain"}) {
    SCOPED_TRACE(id);
    log->clear();
    EXPECT_NO_THROW(hub->update_snmp_sensor(id));
    EXPECT_EQ(lines_with("Exception while update_snmp_sensor"), 1u);
    EXPECT_EQ(hub->get_value_pair(id), ValuePair());
  }
}

// Loads the seven sensors that get_Sig reads, listed from the highest bit to the lowest, and keeps
// them by alias so a test can change one of them.
class SigTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    int i = 0;
    for (const char* alias : {"caldrex.extDS1", "DI4", "DI3", "DI2", "DI1", "caldrex.pwr", "VIBlis"})
      sensors[alias] = load("sig" + std::to_string(i++), alias);
  }
  void caption(const std::string& alias, const std::string& text) {
    // The text is tied to the value 1, which is then stored as the cached value. Both steps are
    // needed, since the signal bits are taken from the caption of the cached value.
    sensors[alias]->captions["1"] = text;
    hub->put_value_pair(sensors[alias]->id(), jlist({1, "norm"}), true);
  }
  struct Api : host::TeploApi {
    bool ok;
    // Counts the calls, so a test can also prove that no check took place.
    int checks = 0;
    explicit Api(bool ok) : ok(ok) {}
    bool check_serial_numbers() override {
      ++checks;
      return ok;
    }
  };
  std::map<std::string, std::shared_ptr<TestSensor>> sensors;
};

TEST_F(SigTest, SignalBits) {
  // No sensor has a value yet, which leaves each bit clear and isn't an error.
  EXPECT_EQ(hub->get_Sig(), 0);
  caption("VIBlis", "Vibration");
  EXPECT_EQ(hub->get_Sig(), 1);
  caption("VIBlis", "vibration");
  EXPECT_EQ(hub->get_Sig(), 0) << "captions compare with case";
  caption("caldrex.extDS1", "disarmed");
  EXPECT_EQ(hub->get_Sig(), 64);
  // The captions that set a bit, in the order of the alias list below; each sensor has its own.
  // Together they give 64 + 32 + 16 + 8 + 4 + 2 + 1 = 127.
  const char* ones[] = {"disarmed", "Key hold", "opened", "deviation", "offline",
                        "Internal power (discharging)", "Vibration"};
  int i = 0;
  for (const char* alias : {"caldrex.extDS1", "DI4", "DI3", "DI2", "DI1", "caldrex.pwr", "VIBlis"})
    caption(alias, ones[i++]);
  EXPECT_EQ(hub->get_Sig(), 127);
  Api bad(false), good(true);
  for (const char* alias : {"caldrex.extDS1", "DI4", "DI3", "DI2", "DI1", "caldrex.pwr", "VIBlis"})
    caption(alias, "closed");
  // "closed" sets none of the seven bits, so the 128 comes from the failed serial number check
  // alone; a passed check leaves it at 0.
  EXPECT_EQ(hub->get_Sig(&bad), 128);
  EXPECT_EQ(hub->get_Sig(&good), 0);
  // Renaming is enough to make a sensor missing. There is no partial signal value: the look-up
  // throws and names the alias that wasn't found.
  sensors["DI3"]->set_alias("gone");
  try {
    hub->get_Sig();
    FAIL();
  } catch (const SensorNotFound& e) {
    EXPECT_STREQ(e.what(), "sensor DI3 not found");
  }
}

TEST_F(SigTest, MissingSensorFailsBeforeTheSerialNumbersAreChecked) {
  sensors["DI3"]->set_alias("gone");
  Api api(false);
  EXPECT_THROW(hub->get_Sig(&api), SensorNotFound);
  // The check is reached only after the sensors have been found, so a missing one costs no call to
  // the interface.
  EXPECT_EQ(api.checks, 0);
}

}  // namespace
}  // namespace sentrel::testing
