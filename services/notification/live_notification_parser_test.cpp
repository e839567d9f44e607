/*
 * Checks the parser from JSON text to live notification: which entries build, how the bad ones
 * fail and what a built one holds. Two tests run tables of entries through failure(), which builds
 * an entry and unregisters it again, or turns the exception into a short text, so one string
 * comparison covers success and failure alike. The third test calls build() and inspects the
 * resulting objects. Subscription counts are read along the way, so an entry that built has to be
 * unregistered before a later count is taken.
 */
#include "services/notification/live_notification_parser.h"

#include <gtest/gtest.h>

#include "services/notification/testing/alertsvc_fixture.h"
#include "services/notification/notification_errors.h"
#include "services/notification/notification_triggers.h"

namespace services {
namespace {

using testing::AlertFixture;
using testing::parse;

class ParserTest : public AlertFixture {
 protected:
  NotificationPtr build(const std::string& entry) {
    // The parser keeps a reference to the entry, not a copy, so parsing has to finish within this
    // one expression; do not split it into a named parser fed with a temporary value.
    return NotificationConfParser(*service, "n1", parse(entry)).parse();
  }
  // The failure of building `entry`: "<kind>: <message>", or "" when it builds.
  std::string failure(const std::string& entry) {
    // Named error kinds are tried before std::out_of_range and std::invalid_argument, so that a
    // kind derived from one of these would still be reported under its own name. The handlers
    // return non-empty text, which keeps "" unambiguous as success. An exception of another kind
    // escapes and fails the test.
    try {
      NotificationPtr n = build(entry);
      // A successful parse has already registered the trigger. Undoing it here lets the counts
      // after the tables show leftovers of failed entries instead of the good ones.
      n->unregister_triggers();
      return "";
    } catch (const NotificationException& e) {
      return std::string("NotificationException: ") + e.what();
    } catch (const MissingKey& e) {
      return std::string("MissingKey: ") + e.what();
    } catch (const ArgumentCountError&) {
      return "ArgumentCountError";
    } catch (const WrongType&) {
      return "WrongType";
    } catch (const sentrel::SensorNotFound& e) {
      return std::string("SensorNotFound: ") + e.what();
    } catch (const std::out_of_range&) {
      return "out_of_range";
    } catch (const host::ValueError&) {
      return "ValueError";
    } catch (const std::invalid_argument&) {
      return "invalid_argument";
    }
  }
};

// Covers the shape of an entry with boot, auth, composite and group aliases. The expected text
// also fixes which error wins: a missing "receivers" is MissingKey, while "receivers": null is
// WrongType, and a receiver without "args" counts as one with no arguments, so it ends in
// ArgumentCountError and not in MissingKey.
TEST_F(ParserTest, EntriesThatBuildAndEntriesThatFail) {
  const std::string ok_receivers = R"("receivers": [])";
  struct Case {
    std::string entry;
    std::string failure;
  };
  // Some rows are less obvious than they look. Aliases are case sensitive, so "Boot" fails even
  // two levels down. A text in place of a list is not a wrong kind: "" fails like an empty list,
  // and "boot" is an unknown alias although ["boot"] is a known one. An object is asked for key 0,
  // hence the missing key '0'. A number as alias, [5], is unknown and not WrongType. The receiver
  // condition ["bogus"] builds because it is not parsed.
  const std::vector<Case> cases = {
      {R"({"trigger": ["boot"], "receivers": []})", ""},
      {R"({"trigger": ["auth", false], "receivers": []})", ""},
      {R"({"trigger": ["or", ["and", ["boot"], ["auth", 1]], ["not", ["boot"], ["boot"]]], "receivers": []})", ""},
      {R"({"trigger": ["and"], "receivers": []})", ""},
      {R"({"trigger": ["boot"], "receivers": [{"class": "group", "args": ["g", "t"], "condition": ["bogus"]}]})", ""},
      {R"({"trigger": ["boot"], "receivers": [{"class": "group", "args": ["g", "t", "1.2"]}]})", ""},
      // Unknown aliases, at any depth, also those of classes this service does not have yet.
      {R"({"trigger": ["bogus"], "receivers": []})", "NotificationException: unknown condition alias"},
      {R"({"trigger": ["or", ["and", ["boot"], ["Boot"]]], "receivers": []})", "NotificationException: unknown condition alias"},
      {R"({"trigger": ["Sensor_state", "CNT"], "receivers": []})", "NotificationException: unknown condition alias"},
      {R"({"trigger": "boot", "receivers": []})", "NotificationException: unknown condition alias"},
      {R"({"trigger": [5], "receivers": []})", "NotificationException: unknown condition alias"},
      {R"({"trigger": ["boot"], "receivers": [{"class": "Group", "args": ["g", "t"]}]})", "NotificationException: unknown RECEIVER alias"},
      {R"({"trigger": ["boot"], "receivers": [{"class": "Relay", "args": ["R1", "1"]}]})", "NotificationException: unknown RECEIVER alias"},
      // Missing keys.
      {R"({"receivers": []})", "MissingKey: 'trigger'"},
      {R"({"trigger": ["boot"]})", "MissingKey: 'receivers'"},
      {R"({"trigger": ["boot"], "receivers": [{"args": ["g", "t"]}]})", "MissingKey: 'class'"},
      {R"({"trigger": {"boot": 1}, "receivers": []})", "MissingKey: '0'"},
      // Empty lists and values of the wrong kind.
      {R"({"trigger": [], "receivers": []})", "out_of_range"},
      {R"({"trigger": "", "receivers": []})", "out_of_range"},
      {R"({"trigger": ["or", []], "receivers": []})", "out_of_range"},
      {R"({"trigger": 5, "receivers": []})", "WrongType"},
      {R"({"trigger": null, "receivers": []})", "WrongType"},
      {R"({"trigger": ["boot"], "receivers": null})", "WrongType"},
      {R"({"trigger": ["boot"], "receivers": {"class": "group"}})", "WrongType"},
      {R"({"trigger": ["boot"], "receivers": ["group"]})", "WrongType"},
      {R"({"trigger": ["boot"], "receivers": [{"class": "group", "args": "g"}]})", "WrongType"},
      {R"(["boot"])", "WrongType"},
      // Argument counts.
      {R"({"trigger": ["auth"], "receivers": []})", "ArgumentCountError"},
      {R"({"trigger": ["auth", true, 1], "receivers": []})", "ArgumentCountError"},
      {R"({"trigger": ["boot", 1], "receivers": []})", "ArgumentCountError"},
      {R"({"trigger": ["boot"], "receivers": [{"class": "group"}]})", "ArgumentCountError"},
      {R"({"trigger": ["boot"], "receivers": [{"class": "group", "args": ["g"]}]})", "ArgumentCountError"},
      {R"({"trigger": ["boot"], "receivers": [{"class": "group", "args": ["g", "t", "1", 2]}]})", "ArgumentCountError"},
  };
  // The entry text is printed on a mismatch, since the rows have no names of their own.
  for (const Case& k : cases) EXPECT_EQ(failure(k.entry), k.failure) << k.entry;
  // Triggers register only as the last step: no entry, good or bad, left a subscription.
  EXPECT_EQ(subscriptions("EventBoot"), 0u);
  EXPECT_EQ(subscriptions("EventAuth"), 0u);
}

// Covers the aliases that take checked arguments. The two NOPE rows differ because
// Notification::register_triggers() lets a single trigger's error through, whereas a composite
// logs the error of a trigger below it and carries on.
TEST_F(ParserTest, SensorPeriodicRelayAndEventEntries) {
  // Wraps a condition list in an otherwise minimal entry, so a failure can come from the trigger
  // alone.
  auto trigger = [](const std::string& t) { return R"({"trigger": )" + t + R"(, "receivers": []})"; };
  // The counterpart for receivers: the trigger is a plain boot, which builds without arguments.
  // `args` is pasted in as JSON text and must bring its own brackets.
  auto receiver = [](const std::string& cls, const std::string& args) {
    return R"({"trigger": ["boot"], "receivers": [{"class": ")" + cls + R"(", "args": )" + args + "}]}";
  };
  struct Case {
    std::string entry;
    std::string failure;
  };
  // Periods are accepted as integer, fraction or numeric text, and must be positive. The upper
  // bound is 100 years of 366 days, 100 * 366 * 86400 = 3162240000; one more is refused. A number
  // out of range gives invalid_argument even when written as text, but "x" and null, which are no
  // numbers, give ValueError. For a relay, "1:500,0" builds and "1:500" does not.
  const std::vector<Case> cases = {
      {trigger(R"(["sensor_state", "CNT"])"), ""},
      {trigger(R"(["sensor_value", "CNT", 25, ">"])"), ""},
      {trigger(R"(["controller_value"])"), ""},
      {trigger(R"(["controller_value", "2", "=="])"), ""},
      {trigger(R"(["periodic", 60])"), ""},
      {trigger(R"(["periodic", "60", 10])"), ""},
      {trigger(R"(["periodic", 60.9])"), ""},
      // A sensor that does not exist: the plain trigger fails to register; inside a
      // composite the entry is held without it.
      {trigger(R"(["sensor_state", "NOPE", "almaj"])"), "SensorNotFound: sensor NOPE not found"},
      {trigger(R"(["or", ["sensor_state", "NOPE"], ["boot"]])"), ""},
      {trigger(R"(["sensor_value"])"), "ArgumentCountError"},
      {trigger(R"(["sensor_value", "CNT", 1, "==", 2])"), "ArgumentCountError"},
      {trigger(R"(["sensor_value", 5])"), "WrongType"},
      {trigger(R"(["controller_value", "2", "==", 1])"), "ArgumentCountError"},
      {trigger(R"(["periodic"])"), "ArgumentCountError"},
      {trigger(R"(["periodic", 60, 32, 1])"), "ArgumentCountError"},
      {trigger(R"(["periodic", 0])"), "invalid_argument"},
      {trigger(R"(["periodic", 60, 0])"), "invalid_argument"},
      {trigger(R"(["periodic", -5])"), "invalid_argument"},
      {trigger(R"(["periodic", 3162240000])"), ""},  // a century
      {trigger(R"(["periodic", 3162240001])"), "invalid_argument"},
      {trigger(R"(["periodic", "4099276460824344802", 10])"), "invalid_argument"},
      {trigger(R"(["periodic", "x"])"), "ValueError"},
      {trigger(R"(["periodic", null])"), "ValueError"},
      {receiver("relay", R"(["R1", "1:500,0"])"), ""},
      {receiver("relay", R"(["R1"])"), "ArgumentCountError"},
      {receiver("relay", R"(["R1", "1:500"])"), "ValueError"},
      {receiver("relay", R"(["R1", 5])"), "WrongType"},
      {receiver("event", R"(["roruziruv_online"])"), ""},
      {receiver("event", R"(["nope"])"), ""},
      {receiver("event", R"([["x"]])"), "WrongType"},
      {receiver("event", R"([])"), "ArgumentCountError"},
  };
  for (const Case& k : cases) EXPECT_EQ(failure(k.entry), k.failure) << k.entry;
  // An unknown event name does not stop the entry; it leaves a log line instead. One row uses
  // "nope", so one line is expected.
  EXPECT_EQ(count("unknown event_name = nope"), 1u);
  // Counts cannot be negative, so a sum of zero means that neither event has a subscription left.
  EXPECT_EQ(subscriptions("EventValueChange") + subscriptions("EventStateChange"), 0u);
}

// First checks which stored values mean "no state condition", then takes one full entry apart
// piece by piece.
TEST_F(ParserTest, BuildsNameStateConditionAndReceiversAsStored) {
  struct Case {
    // Carries its own trailing comma, so that it can be pasted in front of "receivers" and the
    // entry stays valid JSON when it is "".
    std::string condition;  // the entry's "condition" member, "" for none
    bool has_state_condition;
  };
  // Values that count as false give no state condition, an empty list included, although an empty
  // list as a trigger is an error. ["and"] is a non-empty list and builds a composite without
  // children.
  const std::vector<Case> cases = {
      {"", false}, {R"("condition": null,)", false}, {R"("condition": [],)", false},
      {R"("condition": false,)", false}, {R"("condition": 0,)", false},
      {R"("condition": "",)", false}, {R"("condition": ["and"],)", true},
  };
  for (const Case& k : cases) {
    NotificationPtr n = build(R"({"trigger": ["boot"], )" + k.condition + R"("receivers": []})");
    EXPECT_EQ(static_cast<bool>(n->state_condition), k.has_state_condition) << k.condition;
    EXPECT_TRUE(n->name.isNull());
    // Without this the boot triggers of the loop could still be subscribed when the count of
    // exactly one is checked below.
    n->unregister_triggers();
  }

  // The "type" key does not keep the entry from building. "boot" stands both under the not and as
  // the state condition, which the counts at the end rely on.
  NotificationPtr n = build(R"({"name": "Night login", "type": "user_defined",
      "trigger": ["not", ["auth", true], ["boot"]], "condition": ["boot"],
      "receivers": [{"class": "group", "args": ["g", "t"], "condition": null},
                    {"class": "group", "args": ["h", "u", "1.2"], "condition": ["x"]}]})");
  EXPECT_EQ(n->name, "Night login");
  EXPECT_EQ(n->id, "n1");
  auto top = std::dynamic_pointer_cast<NotCondition>(n->trigger);
  // The cast gives null for another class, and the lines below dereference `top`, so the test has
  // to stop here on a mismatch.
  ASSERT_TRUE(top);
  ASSERT_EQ(top->conditions.size(), 2u) << "both children of the not are built";
  EXPECT_TRUE(std::dynamic_pointer_cast<AuthTrigger>(top->conditions[0].condition));
  EXPECT_TRUE(std::dynamic_pointer_cast<BootTrigger>(n->state_condition));
  EXPECT_FALSE(std::dynamic_pointer_cast<BootTrigger>(n->state_condition)->registered())
      << "the state condition is never registered";
  // Also an assertion that stops the test, because both receivers are indexed next.
  ASSERT_EQ(n->receivers.size(), 2u);
  auto first = std::dynamic_pointer_cast<GroupNotificationReceiver>(n->receivers[0]);
  auto second = std::dynamic_pointer_cast<GroupNotificationReceiver>(n->receivers[1]);
  EXPECT_EQ(first->group_name, "g");
  // The third group argument is optional; left out, it stays null instead of becoming an empty
  // text.
  EXPECT_TRUE(first->oid.isNull());
  EXPECT_EQ(second->oid, "1.2");
  // "x" is no known alias, so building this condition would have thrown. It is compared as the raw
  // list.
  EXPECT_EQ(second->condition_state, parse(R"(["x"])"));
  EXPECT_FALSE(second->state_condition) << "the receiver's condition is kept, never built";
  // One and not two: the boot trigger under the not subscribes, the one used as state condition
  // does not.
  EXPECT_EQ(subscriptions("EventBoot"), 1u);
  // Both children of the not subscribe, even though its verify() asks the first one alone.
  EXPECT_EQ(subscriptions("EventAuth"), 1u);
  n->unregister_triggers();
}

}  // namespace
}  // namespace services
