/*
 * Checks which actions a group receiver queues, in what order and with which error lines. The
 * tests put a configuration tree into the fixture, build the receiver directly on the fixture's
 * service without the parser, call notify() and compare the actions the fixture reports. Most edge
 * cases run as rows of one table through fire(); the others need several firings of one receiver
 * or a look at single members of an action.
 */
#include "services/notification/notification_receivers.h"

#include <gtest/gtest.h>

#include "services/notification/testing/alertsvc_fixture.h"
#include "services/notification/event_vars.h"
#include "services/notification/notification_conditions.h"

namespace services {
namespace {

using testing::AlertFixture;
using testing::parse;
using Names = std::vector<std::string>;

const char* const kAuthVars = R"({"cs": "Armed", "td": "05.03.2024", "tt": "09:07:03",
    "id": "site-7", "ad": "?", "cr": "?", "co": "?", "ci": "?", "cc": "?",
    "sa": "EventAuth", "sn": "authorization monitor", "ss": "bad authorization attempt",
    "sv": "192.0.2.9", "sc": "-"})";

class GroupReceiverTest : public AlertFixture {
 protected:
  // Sets the group "g" (JSON of its entry) and fires a receiver once.
  Names fire(const std::string& group, Json::Value oid = "1.3.6.1.4.1.32473.9",
             Json::Value text = "%sn: %ss from %sv", Json::Value name = "Login") {
    // The group text is pasted in before parsing, so a case can also give a list where a map
    // belongs. The three closing braces end "groups", the outer "notifications" and the tree.
    set_tree(parse(R"({"notifications": {"notifications": {}, "groups": {"g": )" + group + "}}}"));
    GroupNotificationReceiver r(*service, "g", std::move(text), std::move(oid));
    r.notify(name, parse(kAuthVars));
    // The result must hold this firing's actions alone, because the table calls fire() again and
    // again on one fixture.
    return action_names();
  }
};

TEST_F(GroupReceiverTest, TrapsThenInformsThenEmailsThenSms) {
  set_tree(R"({"notifications": {"groups": {"g": {"name": "Staff",
      "trap": ["h1", "h2"], "inform": ["h3"], "email": ["a@x", "b@x"], "sms": ["+100"]}}}})");
  GroupNotificationReceiver r(*service, "g", "%sn: %ss from %sv", "1.3.6.1.4.1.32473.9");
  r.notify("Login", parse(kAuthVars));
  auto got = actions();
  std::vector<std::string> kinds;
  for (const auto& a : got) kinds.push_back(a["action"].asString());
  // Traps and informs share one kind, so this comparison cannot tell h3 from h1 and h2; the
  // "inform" check in the loop below does.
  EXPECT_EQ(kinds, (Names{"EventSendTrap", "EventSendTrap", "EventSendTrap", "EventSendEmail",
                          "EventSendEmail", "EventGSM_SendSMS"}));
  // An ASSERT, since the lines below index up to got[5] and must not run on a shorter list.
  ASSERT_EQ(got.size(), 6u);
  // The four members of every trap, exactly; all carry the one values list.
  const Json::Value values =
      prepare_snmp_values("Login", parse(kAuthVars), host::log::get_logger("alertsvc.test"));
  const Names hosts = {"h1", "h2", "h3"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["recipient"], hosts[i]);
    EXPECT_EQ(got[i]["oid"], "1.3.6.1.4.1.32473.9");
    EXPECT_EQ(got[i]["values"], values);
    // Index 2 is h3, the one host listed under "inform".
    EXPECT_EQ(got[i]["inform"], i == 2);
    EXPECT_EQ(got[i]["sender"], "NoneType");
  }
  EXPECT_EQ(got[3]["sender"], "ServiceEmail");
  EXPECT_EQ(got[3]["address"], "a@x");
  EXPECT_EQ(got[3]["subject"], "Login");
  EXPECT_EQ(got[3]["text"], "authorization monitor: bad authorization attempt from 192.0.2.9");
  EXPECT_EQ(got[4]["address"], "b@x");
  EXPECT_EQ(got[5]["number"], "+100");
  EXPECT_EQ(got[5]["sender"], "NoneType");
  // E-mail and SMS get the same message, rendered once per firing.
  EXPECT_EQ(got[5]["text"], got[3]["text"]);
}

TEST_F(GroupReceiverTest, WhatGoesOutForEachGroupAndReceiver) {
  struct Case {
    std::string what;
    std::string group;
    Json::Value oid;
    Json::Value text;
    Names expected;
    std::vector<std::string> logged;  // error lines expected once each
  };
  const Json::Value none;
  // Three rows end without a trap by two ways: a null and an empty OID fail the truth test in
  // _notify(), whereas 7 passes it and is refused in send_trap(), which is why only that row
  // expects an error line. Template 5 likewise appears twice, once where it is rendered and once
  // where it is not.
  const std::vector<Case> cases = {
      {"no OID: no traps, no informs", R"({"trap": ["h1"], "inform": ["h2"], "sms": ["+1"]})",
       none, "t", {"EventGSM_SendSMS +1"}, {}},
      {"an empty OID counts as none", R"({"trap": ["h1"], "sms": ["+1"]})", "", "t",
       {"EventGSM_SendSMS +1"}, {}},
      {"only inform hosts", R"({"inform": ["h1", "h2"]})", "1.2", "t",
       {"EventSendTrap(inform) h1", "EventSendTrap(inform) h2"}, {}},
      {"no e-mail and no SMS: the template is never rendered", R"({"trap": ["h1"]})", "1.2", 5,
       {"EventSendTrap h1"}, {}},
      {"a template that is no text: traps already queued stay",
       R"({"trap": ["h1"], "sms": ["+1"]})", "1.2", 5, {"EventSendTrap h1"},
       {"GroupNotificationReceiver notify exception"}},
      {"a number among the e-mail addresses is skipped alone",
       R"({"email": ["a@x", 5, "b@x"], "sms": ["+1"]})", "1.2", "t",
       {"EventSendEmail a@x", "EventSendEmail b@x", "EventGSM_SendSMS +1"}, {"cant create event"}},
      {"a null trap host is skipped alone", R"({"trap": [null, "h2"], "sms": [null, "+1"]})",
       "1.2", "t", {"EventSendTrap h2", "EventGSM_SendSMS +1"}, {}},
      {"a list that is no list is logged and skipped",
       R"({"email": "a@x", "sms": ["+1"], "trap": null, "inform": ["h1"]})", "1.2", "t",
       {"EventSendTrap(inform) h1", "EventGSM_SendSMS +1"},
       {"'email' of group g is not a list", "'trap' of group g is not a list"}},
      {"an OID that is no text cannot become a trap", R"({"trap": ["h1"], "sms": ["+1"]})", 7,
       "t", {"EventGSM_SendSMS +1"}, {"cant create event"}},
      {"a group that is no map", R"(["h1"])", "1.2", "t", {},
       {"GroupNotificationReceiver notify exception"}},
  };
  for (const Case& k : cases) {
    // Without this the counts would add up over the rows: two of them expect
    // "GroupNotificationReceiver notify exception" exactly once.
    log->clear();
    EXPECT_EQ(fire(k.group, k.oid, k.text), k.expected) << k.what;
    // Rows can only state lines that occur once. The row with null recipients fails for one trap
    // and one SMS with the same text, so it lists no line, and the firing after the loop checks
    // the count of two.
    for (const std::string& line : k.logged) EXPECT_EQ(count(line), 1u) << k.what << ": " << line;
  }
  // Two failing recipients of one firing: each logged, the rest served.
  log->clear();
  EXPECT_EQ(fire(R"({"trap": [1, "h2"], "sms": [null, "+1"]})"),
            (Names{"EventSendTrap h2", "EventGSM_SendSMS +1"}));
  EXPECT_EQ(count("cant create event"), 2u);
}

TEST_F(GroupReceiverTest, UnknownGroupsSendNothingAndAreLookedUpAgainAtTheNextFiring) {
  // Built before a tree is set in this test: the constructor stores its arguments and reads no
  // configuration, so one receiver can meet four different trees.
  GroupNotificationReceiver r(*service, "g", "t", "1.2");
  const Json::Value vars = parse(kAuthVars);
  set_tree(R"({"notifications": {"groups": {"other": {"sms": ["+1"]}}}})");
  r.notify("n", vars);
  set_tree(R"({"notifications": {"notifications": {}}})");
  r.notify("n", vars);
  EXPECT_TRUE(actions().empty());
  // One line comes from a "groups" map without "g" and one from a node without "groups".
  EXPECT_EQ(count("unknown group"), 2u);
  set_tree(R"({})");  // no node at all
  r.notify("n", vars);
  // A read that throws and a node that comes back null both end in the same catch of _notify(), so
  // this holds either way.
  EXPECT_EQ(count("GroupNotificationReceiver notify exception"), 1u);
  set_tree(R"({"notifications": {"groups": {"g": {"sms": ["+1"]}}}})");
  r.notify(Json::Value(), vars);
  EXPECT_EQ(action_names(), (Names{"EventGSM_SendSMS +1"}));
}

TEST_F(GroupReceiverTest, ANamelessNotificationGivesNoneAsSubjectAndFirstTrapValue) {
  set_tree(R"({"notifications": {"groups": {"g": {"trap": ["h"], "email": ["a@x"]}}}})");
  GroupNotificationReceiver r(*service, "g", "t", "1.2");
  r.notify(Json::Value(), parse(kAuthVars));
  auto got = actions();
  ASSERT_EQ(got.size(), 2u);
  // The trap is queued before the e-mail, so got[0] is the trap. Its first value carries the
  // notification's name, and a null name is written as "None" in both places.
  EXPECT_EQ(got[0]["values"][0]["value"], "None");
  EXPECT_EQ(got[1]["subject"], "None");
}

TEST_F(GroupReceiverTest, AStateConditionThatFailsStopsTheReceiverSilently) {
  set_tree(R"({"notifications": {"groups": {"g": {"sms": ["+1"]}}}})");
  GroupNotificationReceiver r(*service, "g", "t");
  // An "or" over no conditions is false and an "and" over none is true, so the two empty
  // conditions give fixed answers without any sensor.
  r.state_condition = std::make_shared<OrCondition>(*service, ConditionArgs{});
  r.notify("n", parse(kAuthVars));
  EXPECT_TRUE(actions().empty());
  r.state_condition = std::make_shared<AndCondition>(*service, ConditionArgs{});
  r.notify("n", parse(kAuthVars));
  EXPECT_EQ(action_names(), (Names{"EventGSM_SendSMS +1"}));
}

}  // namespace
}  // namespace services
