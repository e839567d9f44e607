/*
 * Tests a single notification without a rule tree: on_trigger() asks verify() and, if that agrees,
 * passes the event variables to the receivers. Recording receivers write into lists of the
 * fixture, which show who was reached, with which name and with which map. The log tells which
 * failures were caught on the way.
 */
#include "services/notification/notification.h"

#include <gtest/gtest.h>

#include "services/notification/testing/alertsvc_fixture.h"
#include "services/notification/notification_triggers.h"

namespace services {
namespace {

using testing::AlertFixture;

// A receiver that records what reaches it; `fail` makes its action throw.
class RecordingReceiver : public NotificationReceiverBase {
 public:
  // The lists are held by reference and must outlive the receiver; the fixture owns them.
  RecordingReceiver(ServiceNotification& s, std::vector<const Json::Value*>& maps,
                    std::vector<Json::Value>& names, bool fail = false)
      : NotificationReceiverBase(s, "RecordingReceiver"), maps_(maps), names_(names), fail_(fail) {}
  void _notify(const Json::Value& name, const Json::Value& vars) override {
    // Thrown before anything is recorded, so a failed delivery leaves no entry in either list.
    if (fail_) throw std::runtime_error("modem gone");
    names_.push_back(name);
    // The address is kept, not a copy, to show that all receivers get the same map. It is valid
    // only as long as the caller's map lives.
    maps_.push_back(&vars);
  }

 private:
  std::vector<const Json::Value*>& maps_;
  std::vector<Json::Value>& names_;
  bool fail_;
};

class NotificationTest : public AlertFixture {
 protected:
  ReceiverPtr receiver(bool fail = false) {
    return std::make_shared<RecordingReceiver>(*service, maps, names, fail);
  }
  std::vector<const Json::Value*> maps;
  std::vector<Json::Value> names;
};

TEST_F(NotificationTest, AFailingReceiverDoesNotKeepTheOthersFromTheSameMap) {
  auto n = std::make_shared<Notification>("n1");
  auto broken_condition = receiver();
  // A "not" without an argument throws when it is evaluated, so this receiver fails in its
  // condition and not in its action.
  broken_condition->state_condition = std::make_shared<NotCondition>(*service, ConditionArgs{});
  // The two failing receivers stand between the good ones: the second recorded entry can only come
  // from the last receiver, after both failures.
  n->receivers = {receiver(), receiver(true), broken_condition, receiver()};
  const Json::Value vars = testing::parse(R"({"sa": "EventBoot"})");
  n->on_trigger(vars);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0], &vars);
  EXPECT_EQ(maps[1], &vars);
  EXPECT_TRUE(names[0].isNull() && names[1].isNull()) << "an absent name reaches them absent";
  EXPECT_EQ(count("notification failed"), 1u);
  EXPECT_EQ(count("notify receiver exception"), 1u);
}

TEST_F(NotificationTest, TheStateConditionDecidesAndItsAnswerPassesUnchanged) {
  auto n = std::make_shared<Notification>("n1");
  n->name = "Boot";
  n->receivers = {receiver()};
  EXPECT_EQ(n->verify(), true);
  n->on_trigger(Json::Value(Json::objectValue));
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "Boot");

  // An "or" without arguments is false, so the receivers are not reached and the count of names
  // stays at 1.
  n->state_condition = std::make_shared<OrCondition>(*service, ConditionArgs{});
  n->on_trigger(Json::Value(Json::objectValue));
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(count("on trigger " + n->str() + " vars={} verified=False"), 1u);

  n->state_condition =
      std::make_shared<BaseCompositeCondition>(*service, "BaseCompositeCondition", ConditionArgs{});
  // The base class gives no answer, and verify() returns that null as it is instead of turning it
  // into false.
  EXPECT_TRUE(n->verify().isNull());
  n->state_condition = std::make_shared<NotCondition>(*service, ConditionArgs{});
  // An error in the notification's own condition leaves on_trigger(), unlike one in a receiver's
  // condition, which is logged.
  EXPECT_THROW(n->on_trigger(Json::Value(Json::objectValue)), std::out_of_range);
}

TEST_F(NotificationTest, TextFormAndRegistrationWithoutATrigger) {
  auto n = std::make_shared<Notification>("n1");
  EXPECT_THROW(n->register_triggers(), std::logic_error);
  EXPECT_THROW(n->unregister_triggers(), std::logic_error);
  EXPECT_EQ(n->str(),
            "Notification ( id = n1, name = None, trigger = None, state_condition = None, "
            "receivers = [] )");
  // Setting the trigger also registers it; no separate register_triggers() call is needed.
  n->set_trigger(std::make_shared<BootTrigger>(*service));
  EXPECT_TRUE(std::static_pointer_cast<BootTrigger>(n->trigger)->registered());
  n->receivers = {receiver()};
  // rfind() with position 0 is a test for a prefix; the text after it holds an object address that
  // differs from run to run.
  EXPECT_EQ(n->str().rfind(
                "Notification ( id = n1, name = None, trigger = [ Condition: BootTrigger ] , "
                "state_condition = None, receivers = [<alertsvc.RecordingReceiver object at ",
                0),
            0u);
  n->unregister_triggers();
}

}  // namespace
}  // namespace services
