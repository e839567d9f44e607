/*
 * Runs a small AnalogSensorBase subclass against a real configuration store, event queue and hub,
 * and checks hysteresis sharing, subscription lifetime, hand-over of readings and adoption of
 * range tables. AnalogTest builds sensors directly and feeds them change records through the event
 * queue, consuming them on the test's own thread. AnalogHubTest replaces the hub with one that
 * creates the same class through a registry, so put_value() can be followed up to the stored pair
 * and the queued events. The class-wide hysteresis outlives a sensor, so it is reset before each
 * test.
 */
#include "sensors/templates/analog_sensor_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sentrel/events.h"
#include "sensors/testing/hub_fixture.h"
#include "base/pyvalue.h"

namespace sensors {
namespace {

// Probe sensor whose reading the test sets directly, with switches for the first-value rule and
// for a failing state computation.
class TestAnalog : public AnalogSensorBase {
 public:
  // As the most derived class, this one constructs the virtual base BaseSensor; the initializer in
  // AnalogSensorBase is skipped. The lambda reads the member at call time, and that member is only
  // initialised after the bases, so the function must not be called during their construction.
  TestAnalog(sentrel::ConfigAccess& c, sentrel::SensorHub& h, bool first_default = false,
             bool broken_state = false)
      : BaseSensor(c, h, "analog probe"),
        AnalogSensorBase(c, h, [this] { return reading; }, "analog probe"),
        first_default_(first_default),
        broken_state_(broken_state) {}
  std::string class_name() const override { return "TestAnalog"; }
  Json::Value process_state(const Json::Value& v, bool full_form = false) override {
    // Thrown outside AnalogStates, which would turn a failure of its own into "none"; this way the
    // exception reaches put_value().
    if (broken_state_) throw std::runtime_error("no state");
    return AnalogSensorBase::process_state(v, full_form);
  }
  Json::Value reading = 0.0;

 protected:
  bool first_val_default() const override { return first_default_; }

 private:
  bool first_default_;
  bool broken_state_;
};

class AnalogTest : public testing::HubFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = HubFixture::initial_tree();
    // No test writes 7 again, so a sensor showing 7 still has the value read at its creation.
    t["system"]["hysteresis"] = 7;
    return t;
  }
  void SetUp() override {
    // Must come before any sensor is built, or the first one would keep the value left by an
    // earlier test.
    AnalogSensorBase::reset_class_global_hysteresis();
    HubFixture::SetUp();
  }
  std::shared_ptr<TestAnalog> make(bool first_default = false, bool broken = false) {
    return BaseSensor::make<TestAnalog>(*config_, *hub_, std::nullopt, first_default, broken);
  }
  // A null `nv` leaves "new_value" out of the record altogether, which is how the removal case is
  // built.
  static Json::Value change(const char* status, Json::Value path, Json::Value nv) {
    Json::Value r(Json::objectValue);
    r["status"] = status;
    r["path"] = std::move(path);
    if (!nv.isNull()) r["new_value"] = std::move(nv);
    return r;
  }
  static Json::Value path(std::initializer_list<const char*> keys) {
    Json::Value p(Json::arrayValue);
    for (auto k : keys) p.append(k);
    return p;
  }
  // Consumes on the calling thread, so the sensors' values can be checked as soon as this returns.
  void deliver(const Json::Value& records) {
    queue_event_->put(std::make_shared<sentrel::EventConfigChangeDone>(
        sentrel::Sender("ConfigStore"), records));
    queue_event_->consume();
  }
};

TEST_F(AnalogTest, NewSensorReadsDefaultTableAndClassGlobalHysteresisOnce) {
  auto a = make();
  EXPECT_EQ(*a->states(), AnalogStates::default_states());
  EXPECT_EQ(a->global_hysteresis(), 7);
  // The queue is not consumed after this write, so the new sensor can only get 7 from the
  // class-wide value.
  config_->write_config({"system", "hysteresis"}, 9, true);
  auto b = make();
  EXPECT_EQ(b->global_hysteresis(), 7);  // the class keeps what it read first
  EXPECT_EQ(count_at(host::log::INFO, "Created analog sensor id '" + a->id() + "'"), 1u);
  a->stop();
  b->stop();
}

TEST_F(AnalogTest, MissingGlobalHysteresisIsReadAgainByLaterSensors) {
  // Replaces the whole "system" map, so the hysteresis path is absent rather than zero. The class
  // value then stays unset, which lets the second sensor read 4.
  config_->write_config({"system"}, Json::Value(Json::objectValue), true);
  auto a = make();
  EXPECT_TRUE(a->global_hysteresis().isNull());
  EXPECT_EQ(a->process_state(30.0), "norm");  // no hysteresis, not "none"
  config_->write_config({"system", "hysteresis"}, 4, true);
  auto b = make();
  EXPECT_EQ(b->global_hysteresis(), 4);
}

TEST_F(AnalogTest, ConfigChangesReachEverySubscribedSensor) {
  auto a = make();
  auto b = make();
  struct Case {
    const char* name;
    Json::Value records;
    Json::Value expect;
  };
  Json::Value two(Json::arrayValue);
  two.append(change("M", path({"system", "hysteresis"}), 5));
  two.append(change("M", path({"system", "hysteresis"}), 6));
  Json::Value parent(Json::arrayValue);
  parent.append(change("A", path({"system"}), Json::Value(Json::objectValue)));
  Json::Value removed(Json::arrayValue);
  removed.append(change("R", path({"system", "hysteresis"}), Json::Value()));
  const std::vector<Case> cases = {
      {"first matching record wins", two, 5},
      {"parent path does not match", parent, 5},
      {"removal means no global hysteresis", removed, Json::Value()},
  };
  // The cases share both sensors and run in order: the second expects 5 because the first left it
  // there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.records);
    EXPECT_EQ(a->global_hysteresis(), c.expect);
    EXPECT_EQ(b->global_hysteresis(), c.expect);
  }
  // Change events update each sensor's own copy; the class-wide value stays as first read.
  EXPECT_EQ(AnalogSensorBase::class_global_hysteresis(), 7);
  a->stop();
  b->stop();
}

TEST_F(AnalogTest, StoppedOrDeletedOrDroppedSensorsAreNotCalled) {
  auto a = make();
  auto b = make();
  auto c = make();
  a->stop();
  b->delete_();
  c.reset();  // dropped without stop: the queue must not call into it
  Json::Value recs(Json::arrayValue);
  recs.append(change("M", path({"system", "hysteresis"}), 3));
  deliver(recs);
  EXPECT_EQ(a->global_hysteresis(), 7);
  EXPECT_EQ(b->global_hysteresis(), 7);
  // Starting again subscribes again.
  Json::Value pr = BaseSensor::default_param_rate();
  pr["capture_type"] = "none";
  a->set_attr("param_rate", pr);
  a->start();
  deliver(recs);
  EXPECT_EQ(a->global_hysteresis(), 3);
  a->stop();
}

// Adds a hub that can create the probe class itself, needed wherever a test looks at stored pairs
// or queued events.
class AnalogHubTest : public AnalogTest {
 protected:
  void SetUp() override {
    AnalogTest::SetUp();
    hub_.reset();
    registry_ = std::make_unique<host::SensorRegistry>();
    // The factory reads both switches when a sensor is created, so a test can still set them after
    // SetUp() as long as it does so before load().
    registry_->register_class("TestAnalog", "", [this](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                                                       const std::optional<std::string>& id) {
      return BaseSensor::make<TestAnalog>(c, h, id, first_default_, broken_);
    });
    sentrel::SensorHub::Options o;
    o.port = 0;
    o.sensor_modules = registry_.get();
    hub_ = std::make_unique<sentrel::SensorHub>(*config_, *queue_event_, *queue_action_, o);
  }
  void TearDown() override {
    // Sensors are stopped while the hub can still list them, before the base fixture is torn down.
    for (const auto& id : hub_->list_sensor_ids()) hub_->get_sensor_by_id(id)->stop();
    AnalogTest::TearDown();
  }
  // Uses a temporary sensor to obtain an id and a configuration record, adapts the record and lets
  // the hub load a sensor from it. The returned object is the hub's own instance, not the
  // temporary one; it is null if the hub built another class.
  std::shared_ptr<TestAnalog> load() {
    auto tmp = make(first_default_, broken_);
    Json::Value rec = record(tmp->id());
    rec["sensor_class"] = "TestAnalog";
    rec["param_rate"]["capture_type"] = "none";
    config_->write_config({"sensors", tmp->id()}, rec, true);
    tmp->stop();
    EXPECT_TRUE(hub_->load_sensor(tmp->id(), rec));
    return std::dynamic_pointer_cast<TestAnalog>(hub_->get_sensor_by_id(tmp->id()));
  }
  // Adds up the waiting messages of every kind without consuming them.
  size_t queued_events() {
    size_t n = 0;
    for (const auto& kv : queue_event_->message_counts()) n += kv.second;
    return n;
  }

  std::unique_ptr<host::SensorRegistry> registry_;
  bool first_default_ = false;
  bool broken_ = false;
};

TEST_F(AnalogHubTest, PutValueHandsReadingAndStateToTheHub) {
  auto s = load();
  s->put_value(21.5);
  EXPECT_EQ(hub_->get_value_pair(s->id()), sentrel::ValuePair(21.5, "norm"));
  EXPECT_EQ(queued_events(), 2u);  // value change and state change
  // With the default table this number lies below -40, so only the catch-all range holds it. The
  // pair keeps the raw number as its reading.
  const Json::Value marker(Json::Int64(-2147483648LL));
  s->put_value(marker);
  EXPECT_EQ(hub_->get_value_pair(s->id()), sentrel::ValuePair(marker, "offline"));
}

TEST_F(AnalogHubTest, FirstReadingIsDefaultWhenTheClassSaysSo) {
  first_default_ = true;
  auto s = load();
  // Passed as not default, yet stored as default because the class asks for that on its first
  // reading.
  s->put_value(21.5, false);
  EXPECT_EQ(hub_->get_value_pair(s->id()).first, 21.5);
  EXPECT_EQ(queued_events(), 0u);  // a default pair raises no events
  // 45.0 is outside 20..40 but inside 5..60, so both the value and the state differ from the first
  // pair.
  s->put_value(45.0, false);
  EXPECT_EQ(queued_events(), 2u);
}

TEST_F(AnalogHubTest, FailingStateComputationIsLoggedAndNothingIsHandedOver) {
  broken_ = true;
  auto s = load();
  s->put_value(21.5);
  EXPECT_EQ(count_at(host::log::ERROR, "Exception while put analog value for sensor id '" + s->id() + "'"), 1u);
  EXPECT_TRUE(hub_->get_value_pair(s->id()).first.isNull());
}

TEST_F(AnalogTest, EditedRangeTablesAreCheckedBeforeAdoption) {
  auto s = make();
  // Builds a view from pairs of bounds. An empty list still gives a "states" array, so that case
  // tests a table without a full range, not a missing key.
  auto table = [](std::vector<std::pair<Json::Value, Json::Value>> bounds) {
    Json::Value v(Json::objectValue);
    v["states"] = Json::Value(Json::arrayValue);
    for (auto& b : bounds) {
      Json::Value e(Json::objectValue);
      e["ValueMin"] = b.first;
      e["ValueMax"] = b.second;
      e["state"] = "s";
      v["states"].append(e);
    }
    return v;
  };
  struct Case {
    const char* name;
    Json::Value view;
    bool adopted;
  };
  Json::Value def(Json::objectValue);
  def["states"] = AnalogStates::default_states();
  // Exactly one full range is required: the empty table has none, the next has two, and "full and
  // half-open" fails through its extra -inf. The last case shows that "inf" without a sign and
  // plain numbers are accepted as bounds.
  const std::vector<Case> cases = {
      {"default table", def, true},
      {"empty table", table({}), false},
      {"two full ranges", table({{"-inf", "+inf"}, {"-inf", "+inf"}}), false},
      {"full and half-open", table({{"-inf", "+inf"}, {"-inf", "10.0"}}), false},
      {"bound no number", table({{"-inf", "+inf"}, {"abc", "10.0"}}), false},
      {"numbers and inf", table({{"-inf", "inf"}, {1.0, 2.0}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s->process_new_view(c.view), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(*s->states(), c.view["states"]);
    }
  }
  EXPECT_EQ(*s->states(), table({{"-inf", "inf"}, {1.0, 2.0}})["states"]);
  EXPECT_THROW(s->process_new_view(Json::Value(Json::objectValue)), std::invalid_argument);
  // Adoption replaces the table of one sensor only; a new sensor starts with the default again.
  auto other = make();
  EXPECT_EQ(*other->states(), AnalogStates::default_states());
}

}  // namespace
}  // namespace sensors
