/*
 * Checks the binding table of BaseDevDriver through its public calls: delivery, repeated bindings,
 * failing sensors and unknown names. Drivers are built with make(), because the value table exists
 * only after init(). Fake sensors record what they were handed, and a capture of the
 * "legacydriver" log shows what was reported.
 */
#include "devices/driver_base.h"

#include <gtest/gtest.h>

#include "devices/testing/device_fixture.h"

namespace devices {
namespace {

using testing::FakeSensor;

class TwoValueDriver : public BaseDevDriver {
 public:
  std::vector<std::string> available_value_names() const override { return {"u", "i"}; }
};

class DriverBaseTest : public ::testing::Test {
 protected:
  // The "d" and "u" given here do not steer the driver: the name passed to register_sensor()
  // decides, which is why one test can bind the same sensor to "i" as well.
  std::shared_ptr<FakeSensor> sensor(const std::string& id) {
    return std::make_shared<FakeSensor>(id, "d", "u");
  }
  testing::LogCapture log_{"legacydriver"};
};

TEST_F(DriverBaseTest, ValuesReachEverySensorBoundToTheirName) {
  auto d = BaseDevDriver::make<TwoValueDriver>();
  EXPECT_EQ(d->get_name(), "?");
  EXPECT_TRUE(d->get_registered_values().empty());
  auto a = sensor("a"), b = sensor("b");
  d->register_sensor(a, "u");
  d->register_sensor(a, "u");  // a second binding changes nothing
  d->register_sensor(a, "i");
  d->register_sensor(b, "u");
  EXPECT_EQ(d->get_registered_values(), (std::vector<std::string>{"u", "i"}));
  d->update_value("u", 230.5);
  d->update_value("i", Json::Value());  // missing: "n/a"
  // One 230.5 although the pair ("a", "u") was registered twice; the second entry came through
  // "i", where null had been turned into "n/a".
  EXPECT_EQ(a->values(), (std::vector<Json::Value>{230.5, "n/a"}));
  EXPECT_EQ(b->values(), (std::vector<Json::Value>{230.5}));
  EXPECT_EQ(log_->count("update value i = n/a"), 1u);

  d->unregister_sensor(a, "i");
  EXPECT_EQ(d->get_registered_values(), (std::vector<std::string>{"u"}));
  // "i" is still a delivered value, so releasing it again gives a warning and no exception.
  d->unregister_sensor(a, "i");
  EXPECT_EQ(log_->count("sensor FakeSensor 'a' already removed"), 1u);
}

TEST_F(DriverBaseTest, AFailingSensorDoesNotKeepTheValueFromTheOthers) {
  auto d = BaseDevDriver::make<TwoValueDriver>();
  auto a = sensor("a"), b = sensor("b");
  // Sensor a is bound first, so its failure comes before b's turn and would cost b the value if it
  // ended the loop.
  d->register_sensor(a, "u");
  d->register_sensor(b, "u");
  a->fail_put = true;
  EXPECT_NO_THROW(d->update_value("u", 1));
  EXPECT_EQ(b->values(), (std::vector<Json::Value>{1}));
  EXPECT_EQ(log_->count("can't update sensor FakeSensor 'a' value 1"), 1u);
}

TEST_F(DriverBaseTest, NamesTheDriverDoesNotDeliverFailWithTheirTexts) {
  auto plain = BaseDevDriver::make<BaseDevDriver>();
  auto d = BaseDevDriver::make<TwoValueDriver>();
  auto a = sensor("a");
  struct Case {
    std::function<void()> act;
    std::string msg;
    // False for update_value() alone: it throws without logging, while the two binding calls log
    // the same text at error first.
    bool logged;
  } cases[] = {
      {[&] { plain->register_sensor(a, "u"); }, "can't register sensor. Value u not supported by driver.", true},
      {[&] { d->register_sensor(a, "p"); }, "can't register sensor. Value p not supported by driver.", true},
      {[&] { d->unregister_sensor(a, "p"); }, "can't unregister sensor. Value p not supported by driver.", true},
      {[&] { d->update_value("p", 1); }, "value p not supported by driver.", false},
  };
  for (const Case& c : cases) {
    // Drops the lines of the earlier cases, so that the count below speaks for this case only.
    log_->clear();
    try {
      c.act();
      ADD_FAILURE() << "no failure: " << c.msg;
    } catch (const DriverBaseException& e) {
      EXPECT_EQ(e.what(), c.msg);
    }
    EXPECT_EQ(log_->count(c.msg), c.logged ? 1u : 0u) << c.msg;
  }
  // The refused registration of "p" must not have added an entry or a binding.
  EXPECT_TRUE(d->get_registered_values().empty());
}

}  // namespace
}  // namespace devices
