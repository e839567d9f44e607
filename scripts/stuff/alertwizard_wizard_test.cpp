#include <gtest/gtest.h>

#include "scripts/stuff/testing/alerttool_test_util.h"
#include "scripts/stuff/testing/alertwizard_test_util.h"
#include "scripts/stuff/groups_dialog.h"
#include "scripts/stuff/notification_wizard.h"

namespace alertwizard {
namespace {

using alerttool::testing::compact;
using alerttool::testing::json;
using alerttool::testing::MemoryConfig;
using testing::ScriptedConsole;

class FixedSensors : public SensorViews {
 public:
  Json::Value get_all_sensors_views() override {
    return json(R"({"s4": {"alias": "T1", "name": "Hall"},
                    "s1": {"alias": "OW3A.001", "name": "Relay"},
                    "s2": {"alias": "CNT", "name": "Controller"},
                    "s3": {"alias": "BUZ", "name": "Buzzer"}})");
  }
};

const char* kTree = R"({"system": {}, "snmp": {"user_oids": ["1.3.6.1.4.1.32473.1", "1.3.6.1.4.1.32473.2"]},
  "notifications": {"notifications": {
      "n1": {"name": "Hot", "type": "user_defined", "trigger": ["boot"], "receivers": []}},
    "groups": {
      "g1": {"name": "Duty", "sms": ["+4911111"], "email": [], "trap": [], "inform": [], "type": "user_defined"},
      "g2": {"name": "Mgr", "sms": [], "email": [], "trap": ["10.0.0.9"], "inform": [], "type": "user_defined"}}}})";

// Runs the wizard over `answers`; returns the stored entry of the notification it made.
struct Outcome {
  std::string transcript;
  Json::Value stored;
  std::string error;
};

Outcome run(const std::string& answers) {
  MemoryConfig cfg(kTree);
  ScriptedConsole c(answers);
  Outcome o;
  try {
    auto saved = NotificationWizard(std::make_shared<FixedSensors>()).run_wizard();
    o.stored = cfg.backend->tree["notifications"]["notifications"][saved->id];
  } catch (const DialogAbort& e) {
    o.error = e.what();
  } catch (const DialogBack&) {
    o.error = "back";
  }
  o.transcript = c.transcript();
  return o;
}

TEST(NotificationWizard, BootTriggerWithoutConditionOrReceivers) {
  // name; sensor menu: 1 BUZ, 2 CNT, 3 OW3A.001, 4 T1, 5 System event; 4 Controller boot;
  // no further conditions; no state condition; receivers: 1 Duty, 2 Mgr, 3 Everyone,
  // 4 Execution unit, 5 No additional receivers.
  Outcome o = run("Night\n5\n4\n3\nn\n5\n");
  ASSERT_EQ(o.error, "") << o.transcript;
  EXPECT_EQ(compact(o.stored), R"({"name":"Night","receivers":[],"trigger":["boot"],"type":"user_defined"})");
  EXPECT_NE(o.transcript.find("Choose notification's source sensor:\n 1. BUZ - Buzzer\n 2. CNT - Controller\n"
                              " 3. OW3A.001 - Relay\n 4. T1 - Hall\n 5. System event\n"),
            std::string::npos)
      << o.transcript;
  EXPECT_NE(o.transcript.find("Your notification will be generated when\n[ -> controller boot ]\n"),
            std::string::npos);
  EXPECT_NE(o.transcript.find("New notification has being configured. New notification list:\n1. "),
            std::string::npos);
}

TEST(NotificationWizard, ValueChainNestsToTheRight) {
  // T1 value > 25, AND (T1 state == ALMAJ, OR CNT state != alarm); no state condition.
  Outcome o = run("Chain\n4\n2\n6\n25\n1\n4\n1\n1\n3\n2\n2\n2\n3\n3\nn\n5\n");
  ASSERT_EQ(o.error, "") << o.transcript;
  EXPECT_EQ(compact(o.stored["trigger"]),
            R"(["and",["sensor_value","T1","25.0",">"],["or",["sensor_state","T1","almaj","=="],)"
            R"(["controller_value","2","!="]]])");
  EXPECT_NE(o.transcript.find("Choose notification's AND sensor:"), std::string::npos);
  EXPECT_NE(o.transcript.find("Choose notification's OR sensor:"), std::string::npos);
}

TEST(NotificationWizard, StateConditionTitlesHoldTwoBlanks) {
  // Trigger: Successful authorization; state condition: T1 state != OFFLINE.
  Outcome o = run("Login\n5\n1\n3\ny\n4\n1\n2\n4\n3\n5\n");
  ASSERT_EQ(o.error, "") << o.transcript;
  EXPECT_EQ(compact(o.stored["condition"]), R"(["sensor_state","T1","offline","!="])");
  EXPECT_NE(o.transcript.find("Choose notification's  sensor:"), std::string::npos);
  EXPECT_NE(o.transcript.find("Choose  sensor attribute type:"), std::string::npos);
  // "Any" only after "==".
  EXPECT_EQ(o.transcript.find(" 5. Any"), std::string::npos);
}

TEST(NotificationWizard, BuzzerSequenceAndGroupReceivers) {
  // Boot trigger; receivers: Execution unit BUZ final 1, elements 1:500 and 0:250; then
  // Duty (SMS: text asked), then Mgr (trap only: OID asked, entry 2).
  Outcome o = run("Seq\n5\n4\n3\nn\n"
                  "4\n1\n1\n1:500\n2:5\n0:250\n\n"
                  "1\nDuty text\n"
                  "1\n2\n"
                  "2\n");
  ASSERT_EQ(o.error, "") << o.transcript;
  EXPECT_EQ(compact(o.stored["receivers"]),
            R"([{"args":["BUZ","1:500, 0:250, 1"],"class":"relay","condition":null},)"
            R"({"args":["g1","Duty text"],"class":"group","condition":null},)"
            R"({"args":["g2","","1.3.6.1.4.1.32473.2"],"class":"group","condition":null}])");
  EXPECT_NE(o.transcript.find("Sequence for 'BUZ - Buzzer':\n['1:500', '1']\n"), std::string::npos)
      << o.transcript;
  EXPECT_NE(o.transcript.find("Error: incorrect input!\n\texample: 1:5000\n"), std::string::npos);
  EXPECT_NE(o.transcript.find("Sequence for 'BUZ - Buzzer':\n['1:500', '0:250', '1']\n"),
            std::string::npos);
  EXPECT_NE(o.transcript.find("Receivers are:\n\tBUZ sequence: [1:500, 0:250, 1]\n\tDuty: +4911111, text: 'Duty text'\n"),
            std::string::npos);
}

TEST(NotificationWizard, BackFromTheOidMenuAddsNothing) {
  // Everyone: text asked (Duty has SMS), OID menu "-": nothing added, both groups offered again.
  Outcome o = run("Back\n5\n4\n3\nn\n3\nhello\n-\n5\n");
  ASSERT_EQ(o.error, "") << o.transcript;
  EXPECT_EQ(compact(o.stored["receivers"]), "[]");
}

TEST(NotificationWizard, FirstMenuErrorsBackAndAbort) {
  Outcome taken = run("Hot\nhot dog\n7\n-\n");
  EXPECT_EQ(taken.error, "back");
  EXPECT_NE(taken.transcript.find("Error: name already exists!"), std::string::npos);
  EXPECT_NE(taken.transcript.find(" 1. Hot\n 0. Abort this Master\n -. To previous\n"
                                  "Enter name or select to modify:\n> "),
            std::string::npos)
      << taken.transcript;
  EXPECT_EQ(run("0\n").error, "Master aborted!");
  // Back from the trigger's first menu returns to the first menu; the name stays free.
  Outcome back = run("New\n-\nNew\n5\n4\n3\nn\n5\n");
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.stored["name"].asString(), "New");
}

TEST(NotificationWizard, EditSaveKeepsTheKey) {
  MemoryConfig cfg(kTree);
  ScriptedConsole c("1\n3\n");
  auto saved = NotificationWizard(std::make_shared<FixedSensors>()).run_wizard();
  EXPECT_EQ(saved->id, "n1");
  EXPECT_EQ(cfg.backend->tree["notifications"]["notifications"].size(), 1u);
}

TEST(GroupsDialog, AddsAndRemovesOneContact) {
  MemoryConfig cfg(kTree);
  auto duty = std::make_shared<alerttool::Group>("g1", "Duty");
  duty->phone.insert("+4911111");
  {
    // Add an SNMP trap manager: "-" is a valid manager name.
    ScriptedConsole c("1\n1\n3\n-\n");
    auto g = GroupsDialog("Contact groups", {duty}).show();
    EXPECT_EQ(g, duty);
    EXPECT_EQ(duty->snmp_trap, (alerttool::ContactSet{"-"}));
    EXPECT_EQ(c.transcript().find(" -. To previous\nEnter new group"), std::string::npos);
  }
  {
    // Remove the phone number: removal menu lists "SMS +4911111" first.
    ScriptedConsole c("1\n2\n1\n");
    GroupsDialog("Contact groups", {duty}).show();
    EXPECT_TRUE(duty->phone.empty());
    EXPECT_NE(c.transcript().find(" 1. SMS +4911111\n 2. SNMP Trap -\n"), std::string::npos)
        << c.transcript();
  }
  {
    // A new group named "-"; e-mail with the service disabled: warning, no test.
    ScriptedConsole c("-\n1\n2\nbad@\nops@example.org\n");
    auto g = GroupsDialog("Contact groups", {duty}).show();
    EXPECT_EQ(g->name.asString(), "-");
    EXPECT_EQ(g->email, (alerttool::ContactSet{"ops@example.org"}));
    EXPECT_NE(c.transcript().find("WARNING! Email service is disabled! Use the 'email' command to "
                                  "configure it.\n"),
              std::string::npos);
  }
  {
    // End of input at the list aborts; an interrupt at the test question drops the contact.
    ScriptedConsole c("1\n1\n1\n+4922222\n");
    c.console->interrupt_on_read(5);
    EXPECT_THROW(GroupsDialog("Contact groups", {duty}).show(), DialogAbort);
    EXPECT_TRUE(duty->phone.empty());
    EXPECT_NE(c.transcript().find("Would you like to send test message(y/N)?\n> Choose notification way"),
              std::string::npos)
        << c.transcript();
  }
}

TEST(TestSms, DateHasTheEmptyZoneGap) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Tuesday 5 March 2024, 14:02:11 UTC.
  EXPECT_EQ(test_sms_text(1709647331), "Tarnix test sms Tue Mar  5 14:02:11  2024");
}

}  // namespace
}  // namespace alertwizard
