/*
 * Exercises the composites with fake triggers whose answers are set by hand. A firing enters at a
 * fake trigger, reaches the top composite's on_trigger(), and lands in `passed` if the tree holds,
 * while `asked` records which leaves were evaluated and in what order. Together the two lists show
 * both the result and the short-circuiting. The tests also cover truth tables, text forms and a
 * trigger that cannot register.
 */
#include "services/notification/notification_conditions.h"

#include <gtest/gtest.h>

#include "services/notification/testing/alertsvc_fixture.h"
#include "services/notification/notification_triggers.h"

namespace services {
namespace {

using testing::AlertFixture;

// A trigger whose answer the test sets; it records every verify() in `asked`.
class FakeTrigger : public BaseTrigger {
 public:
  FakeTrigger(ServiceNotification& s, std::string tag, std::vector<std::string>& asked)
      : BaseTrigger(s, "FakeTrigger"), tag(std::move(tag)), asked_(asked) {}
  Json::Value verify() override {
    asked_.push_back(tag);
    return answer;
  }
  void register_(TriggerCallback cb = nullptr) override {
    // Throws before the base class is reached, so the trigger stays unregistered.
    if (fail_register) throw std::runtime_error("cannot subscribe " + tag);
    BaseTrigger::register_(std::move(cb));
  }
  // Uses the tag as event variables, so the test can tell at the top which trigger fired.
  void fire() { notify(Json::Value(tag)); }

  const std::string tag;
  bool answer = false;
  bool fail_register = false;

 private:
  // One list shared by the triggers of a test, which gives the order across the whole tree. It
  // belongs to the fixture and so outlives the triggers made in a test body.
  std::vector<std::string>& asked_;
};

class ConditionsTest : public AlertFixture {
 protected:
  std::shared_ptr<FakeTrigger> trigger(const std::string& tag) {
    return std::make_shared<FakeTrigger>(*service, tag, asked);
  }
  // Takes a vector because std::make_shared cannot forward a braced list.
  template <class T>
  std::shared_ptr<T> make(std::vector<ConditionArg> children) {
    return std::make_shared<T>(*service, std::move(children));
  }
  static ConditionArg arg(ConditionPtr c) { return {std::move(c), Json::Value()}; }
  // Registers `top` with a callback that records the event variables passed up.
  void listen(const std::shared_ptr<BaseCompositeCondition>& top) {
    // Captures the fixture, and asString() suffices because fire() sends a text.
    top->register_([this](const Json::Value& vars) { passed.push_back(vars.asString()); });
  }

  std::vector<std::string> asked;
  std::vector<std::string> passed;
};

// The tree is and(or(A, B), C), so leaf order A, B, C comes from walking down into the or before
// moving on to C.
TEST_F(ConditionsTest, AndOfOrAndTriggerRegistersTheLeavesInOrderAndReevaluatesTheTree) {
  auto a = trigger("A"), b = trigger("B"), c = trigger("C");
  auto inner = make<OrCondition>({arg(a), arg(b)});
  auto top = make<AndCondition>({arg(inner), arg(c)});
  auto triggers = top->get_triggers();
  ASSERT_EQ(triggers.size(), 3u);
  EXPECT_EQ(triggers[0], a);
  EXPECT_EQ(triggers[1], b);
  EXPECT_EQ(triggers[2], c);
  listen(top);
  EXPECT_TRUE(a->registered() && b->registered() && c->registered());

  // (A, B, C) answers -> which children are asked, and whether the firing passes.
  struct Case {
    bool a, b, c;
    std::vector<std::string> asked;
    bool passes;
  };
  // In the third row A and B are both false, so the or is false and the and ends without asking C.
  // In the last row the or holds after A, B is skipped, and C decides.
  const std::vector<Case> cases = {
      {true, false, true, {"A", "C"}, true},        // or stops at A
      {false, true, true, {"A", "B", "C"}, true},
      {false, false, true, {"A", "B"}, false},      // and stops at the or
      {true, true, false, {"A", "C"}, false},
  };
  for (const Case& k : cases) {
    a->answer = k.a;
    b->answer = k.b;
    c->answer = k.c;
    // Both lists are emptied per row, otherwise records of the previous firing would be compared
    // too.
    asked.clear();
    passed.clear();
    b->fire();  // whichever fires, the whole tree is asked, and the firer's vars travel up
    EXPECT_EQ(asked, k.asked) << k.a << k.b << k.c;
    EXPECT_EQ(passed, k.passes ? std::vector<std::string>{"B"} : std::vector<std::string>{});
  }

  top->unregister();
  EXPECT_FALSE(a->registered() || b->registered() || c->registered());
  // With A and C true the tree holds, so an empty `passed` can be due to the missing callback
  // alone.
  a->answer = c->answer = true;
  passed.clear();
  a->fire();  // the leaves keep their callback, but the top has dropped its own
  EXPECT_TRUE(passed.empty());
  EXPECT_TRUE(a->has_callback());
}

TEST_F(ConditionsTest, TruthTablesOfAndOrNotIncludingPlainValuesAndNoChildren) {
  auto yes = trigger("yes"), no = trigger("no");
  yes->answer = true;
  // A null condition pointer marks the argument as a plain value.
  auto plain = [](Json::Value v) { return ConditionArg{nullptr, std::move(v)}; };
  struct Case {
    std::string what;
    ConditionPtr cond;
    bool expected;
  };
  // Without children, and is true and or is false. For not(yes, no) the true first child gives
  // false, and the second has no say. Plain values count by their own truth: 1 and "x" are true,
  // while 0, "" and null are false.
  const std::vector<Case> cases = {
      {"and()", make<AndCondition>({}), true},
      {"or()", make<OrCondition>({}), false},
      {"and(yes, no)", make<AndCondition>({arg(yes), arg(no)}), false},
      {"or(no, yes)", make<OrCondition>({arg(no), arg(yes)}), true},
      {"not(no)", make<NotCondition>({arg(no)}), true},
      {"not(yes, no): the first child only", make<NotCondition>({arg(yes), arg(no)}), false},
      {"and(1, 'x')", make<AndCondition>({plain(1), plain("x")}), true},
      {"or(0, '', null)", make<OrCondition>({plain(0), plain(""), plain(Json::Value())}), false},
      {"not(not(yes))", make<NotCondition>({arg(make<NotCondition>({arg(yes)}))}), true},
  };
  for (const Case& k : cases) EXPECT_EQ(k.cond->truth(), k.expected) << k.what;

  // An empty not has nothing to negate, so unlike the other two it throws instead of answering.
  EXPECT_THROW(make<NotCondition>({})->verify(), std::out_of_range);
  EXPECT_TRUE(std::make_shared<BaseCompositeCondition>(*service, "BaseCompositeCondition",
                                                      ConditionArgs{})
                  ->verify()
                  .isNull())
      << "the plain composite gives no answer";
}

TEST_F(ConditionsTest, NotOverAFiringTriggerStopsItAndAPlainCompositePassesNothing) {
  auto a = trigger("A");
  auto top = make<NotCondition>({arg(a)});
  listen(top);
  // A true answer makes the not false, so this firing is held back; after the switch to false
  // below, the same trigger gets through.
  a->answer = true;
  a->fire();
  EXPECT_TRUE(passed.empty());
  a->answer = false;
  a->fire();
  EXPECT_EQ(passed, std::vector<std::string>{"A"});

  // An empty "and" as a trigger registers nothing, so nothing ever fires it.
  auto empty = make<AndCondition>({});
  listen(empty);
  EXPECT_TRUE(empty->get_triggers().empty());
}

// A condition's text ends in a space and the composite adds " ) ] ", hence two spaces before the
// closing bracket. A plain value such as 2.5 has no trailing space and gives one.
TEST_F(ConditionsTest, TextFormsOfCompositesAndTriggers) {
  auto a = trigger("A"), b = trigger("B");
  auto top = make<AndCondition>({arg(make<OrCondition>({arg(a)})), arg(b)});
  EXPECT_EQ(a->str(), "[ Condition: FakeTrigger ] ");
  EXPECT_EQ(make<OrCondition>({arg(a), arg(b)})->str(),
            "[ Condition: OrCondition( [ Condition: FakeTrigger ] , [ Condition: FakeTrigger ]  ) ] ");
  EXPECT_EQ(top->str(),
            "[ Condition: AndCondition( [ Condition: OrCondition( [ Condition: FakeTrigger ]  ) ] , "
            "[ Condition: FakeTrigger ]  ) ] ");
  EXPECT_EQ(make<NotCondition>({ConditionArg{nullptr, 2.5}})->str(),
            "[ Condition: NotCondition( 2.5 ) ] ");
  const std::string text = top->str();
  // The last six characters are two spaces, the bracket, a space, the square bracket and a space.
  EXPECT_EQ(text.substr(text.size() - 6), "  ) ] ");
}

TEST_F(ConditionsTest, OneTriggerFailingToRegisterLeavesTheOthersRegistered) {
  auto a = trigger("A"), b = trigger("B"), c = trigger("C");
  // Has to be set before listen(), which does the registering.
  b->fail_register = true;
  auto top = make<OrCondition>({arg(a), arg(b), arg(c)});
  listen(top);
  EXPECT_TRUE(a->registered());
  EXPECT_FALSE(b->registered());
  // C comes after the failing B, so its registration proves that the loop went on.
  EXPECT_TRUE(c->registered());
  EXPECT_EQ(count("exception while registering trigger: cannot subscribe B"), 1u);
}

}  // namespace
}  // namespace services
