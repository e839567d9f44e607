/*
 * Checks the notification records (conditions, triggers, receivers and the entry that holds them),
 * the parser that builds them from stored JSON, and the two text helpers for non-ASCII and control
 * characters. Records are made directly or parsed from JSON text, then compared literally with
 * their compact serialize() output and their str() text. Spacing, tabs, nulls and a filled-in "=="
 * are therefore part of what is expected, and a change of format shows up here first. The tests
 * share only the small builders at the top.
 */
#include <gtest/gtest.h>

#include "scripts/stuff/testing/alerttool_test_util.h"
#include "scripts/stuff/conditions.h"
#include "scripts/stuff/notification_record_parser.h"
#include "scripts/stuff/receivers.h"
#include "scripts/stuff/shown.h"

namespace alerttool {
namespace {

using testing::compact;
using testing::json;

// Builds a sensor value condition. A null value stands for any value, and the value keeps its JSON
// type: the number 30.5 and the text "30.5" read alike in str() but are stored differently.
Condition sv(const char* alias, Json::Value v, const char* cmp = "==") {
  return std::make_shared<SensorValueConditionData>(alias, v, cmp);
}
// Builds a sensor state condition; leaving the state out gives null, which reads as "Any".
Condition ss(const char* alias, Json::Value v = Json::Value(), const char* cmp = "==") {
  return std::make_shared<SensorStateConditionData>(alias, v, cmp);
}

// Pairs each record with its stored list and its readable text. The stored list keeps a state as
// given, "almaj", while the text shows it in capitals. Controller codes "0", "1" and "2" read as
// off-guard, on-guard and alarm, null as Any, and other codes as unknown. The and/or records nest,
// with brackets around each level in the text.
TEST(ConditionRecords, SerializeAndTextForms) {
  struct Case {
    Condition record;
    const char* stored;
    const char* text;
  };
  const std::vector<Case> cases = {
      {ss("T1", "almaj"), R"(["sensor_state","T1","almaj","=="])", "T1 state == ALMAJ"},
      {ss("T1"), R"(["sensor_state","T1",null,"=="])", "T1 state == Any"},
      {sv("T2", 30.5, ">"), R"(["sensor_value","T2",30.5,">"])", "T2 value > 30.5"},
      {sv("T2", "30.5", "<="), R"(["sensor_value","T2","30.5","<="])", "T2 value <= 30.5"},
      {sv("T2", Json::Value()), R"(["sensor_value","T2",null,"=="])", "T2 value == Any"},
      {std::make_shared<ControllerValueConditionData>("2", "!="),
       R"(["controller_value","2","!="])", "CNT state != alarm"},
      {std::make_shared<ControllerValueConditionData>("0"), R"(["controller_value","0","=="])",
       "CNT state == off-guard"},
      {std::make_shared<ControllerValueConditionData>("1"), R"(["controller_value","1","=="])",
       "CNT state == on-guard"},
      {std::make_shared<ControllerValueConditionData>(), R"(["controller_value",null,"=="])",
       "CNT state == Any"},
      {std::make_shared<ControllerValueConditionData>("7"), R"(["controller_value","7","=="])",
       "CNT state == unknown"},
      // Codes match as texts only.
      {std::make_shared<ControllerValueConditionData>(1), R"(["controller_value",1,"=="])",
       "CNT state == unknown"},
      {std::make_shared<AuthEventTrigger>(false), R"(["auth",false])",
       "unsuccessful authorization"},
      {std::make_shared<AuthEventTrigger>(true), R"(["auth",true])", "successful authorization"},
      {std::make_shared<BootEventTrigger>(), R"(["boot"])", "controller boot"},
      {std::make_shared<PeriodicUpdateTrigger>(60), R"(["periodic",60])",
       "periodic update 60sec"},
      {std::make_shared<AndConditionData>(), R"(["and"])", "(  )"},
      {std::make_shared<AndConditionData>(std::vector<Condition>{ss("T1", "almaj")}),
       R"(["and",["sensor_state","T1","almaj","=="]])", "( T1 state == ALMAJ )"},
      {std::make_shared<AndConditionData>(std::vector<Condition>{
           ss("T1", "almaj"),
           std::make_shared<OrConditionData>(std::vector<Condition>{sv("T2", 30.5, ">"), ss("T3")})}),
       R"(["and",["sensor_state","T1","almaj","=="],["or",["sensor_value","T2",30.5,">"],["sensor_state","T3",null,"=="]]])",
       "( T1 state == ALMAJ and ( T2 value > 30.5 or T3 state == Any ) )"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(c.record->serialize()), c.stored);
    EXPECT_EQ(c.record->str(), c.text);
    // What serialize() wrote parses back to a record that writes the same list.
    const Json::Value stored = json(c.stored);
    // The parser's own entry can be null here because parse_condition() works on the list it is
    // handed.
    EXPECT_EQ(compact(NotificationConfParser("x", Json::Value()).parse_condition(stored)->serialize()),
              c.stored);
  }
}

TEST(ConditionRecords, SerializeReturnsANewListEachTime) {
  auto rec = ss("T1", "norm");
  Json::Value first = rec->serialize();
  // Grows only this copy, to five items. The record must still write four: tag, alias, state and
  // comparison.
  first.append("changed");
  EXPECT_EQ(rec->serialize().size(), 4u);
}

// Fixes which exception each kind of bad entry raises. An unknown tag or receiver class is a
// NotificationConfException, and tags are case-sensitive, so "BOOT" is refused. A missing
// "trigger", "receivers" or "class" key is a KeyError. A wrong number of arguments, an empty
// trigger list or a list in the tag's place is an ArgumentError.
TEST(NotificationConfParser, RefusesWhatItCannotBuild) {
  struct Case {
    const char* entry;
    // The part after "conf:" must equal the exception's what() exactly.
    const char* error;  // "conf:<text>", "key", "arg"
  };
  const std::vector<Case> cases = {
      {R"({"trigger":["not",["boot"]],"receivers":[]})", "conf:unknown condition alias"},
      {R"({"trigger":["BOOT"],"receivers":[]})", "conf:unknown condition alias"},
      {R"({"trigger":[""],"receivers":[]})", "conf:unknown condition alias"},
      {R"({"trigger":[5],"receivers":[]})", "conf:unknown condition alias"},
      // The inner unknown alias fails first.
      {R"({"trigger":["nor",["xor"]],"receivers":[]})", "conf:unknown condition alias"},
      {R"({"trigger":["and",["boot",1]],"receivers":[]})", "arg"},
      {R"({"trigger":["auth"],"receivers":[]})", "arg"},
      {R"({"trigger":["periodic"],"receivers":[]})", "arg"},
      {R"({"trigger":["periodic",1,2],"receivers":[]})", "arg"},
      {R"({"trigger":["sensor_value"],"receivers":[]})", "arg"},
      {R"({"trigger":["sensor_value","T",1,"==",5],"receivers":[]})", "arg"},
      {R"({"trigger":["controller_value","1","==",3],"receivers":[]})", "arg"},
      {R"({"trigger":[],"receivers":[]})", "arg"},
      {R"({"trigger":[["boot"]],"receivers":[]})", "arg"},
      {R"({"receivers":[]})", "key"},
      {R"({"trigger":["boot"]})", "key"},
      {R"({"trigger":["boot"],"receivers":[{"args":[]}]})", "key"},
      {R"({"trigger":["boot"],"receivers":[{"class":"sms","args":[]}]})",
       "conf:unknown receiver alias"},
      {R"({"trigger":["boot"],"receivers":[{"class":"group"}]})", "arg"},
      {R"({"trigger":["boot"],"receivers":[{"class":"group","args":["g"]}]})", "arg"},
      {R"({"trigger":["boot"],"receivers":[{"class":"relay","args":["R1","1:5,0",3]}]})", "arg"},
      // A failure in the last receiver: no record at all.
      {R"({"trigger":["boot"],"condition":["sensor_state","T1"],"receivers":[{"class":"event","args":["EventBoot"]},{"class":"event","args":[]}]})",
       "arg"},
  };
  for (const Case& c : cases) {
    const Json::Value entry = json(c.entry);
    // Built outside the try block, so only what parse() throws is matched against the table.
    NotificationConfParser parser("id", entry);
    const std::string want = c.error;
    try {
      parser.parse();
      // Records the failure and carries on, so one run reports every entry that was wrongly
      // accepted.
      ADD_FAILURE() << "parsed: " << c.entry;
    } catch (const NotificationConfException& e) {
      // The prefix is added here so that one text column can hold all three kinds of error.
      // Another exception type would escape the loop and fail the test.
      EXPECT_EQ("conf:" + std::string(e.what()), want) << c.entry;
    } catch (const KeyError&) {
      EXPECT_EQ("key", want) << c.entry;
    } catch (const ArgumentError&) {
      EXPECT_EQ("arg", want) << c.entry;
    }
  }
}

TEST(NotificationConfParser, ParsesAStoredEntry) {
  // Leaves optional parts out on purpose: the controller condition has no comparison, the state
  // condition only an alias, and the first group receiver no third argument. The checks below show
  // what the parser fills in for each.
  const Json::Value entry = json(R"({
    "name": "Hot", "type": "user_defined",
    "trigger": ["or", ["and", ["sensor_value", "T1", "25", ">"], ["controller_value", "1"]], ["boot"]],
    "condition": ["sensor_state", "T2"],
    "receivers": [
      {"class": "group", "args": ["g1", "Too hot"], "condition": ["boot"]},
      {"class": "group", "args": ["g1", "Too hot", "1.3.6.1.4.1.32473.9"]},
      {"class": "relay", "args": ["R1", "1:500,0:500,0"]},
      {"class": "event", "args": ["EventBoot"]}
    ]})");
  // The parser is a temporary that is gone after this statement, so the record has to stand on its
  // own.
  auto rec = NotificationConfParser("n1", entry).parse();
  EXPECT_EQ(rec->id, "n1");
  EXPECT_EQ(rec->name.asString(), "Hot");
  // Walks from the "or" to its first child, the "and", and on to that one's second child. The
  // reference casts throw on a wrong type, while the outer pointer cast gives null, which the
  // assertion below catches.
  auto* ctrl = dynamic_cast<ControllerValueConditionData*>(
      dynamic_cast<AndConditionData&>(*dynamic_cast<OrConditionData&>(*rec->trigger).conditions[0])
          .conditions[1]
          .get());
  ASSERT_NE(ctrl, nullptr);
  // The stored list carries only the code "1"; the alias is supplied by the record itself.
  EXPECT_EQ(ctrl->sensor_alias.asString(), "CNT");
  auto* state = dynamic_cast<SensorStateConditionData*>(rec->state_condition.get());
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->sensor_attr_value.isNull());
  EXPECT_EQ(state->cmp_func.asString(), "==");
  // An assertion rather than an expectation, because the next check indexes the list.
  ASSERT_EQ(rec->receivers.size(), 4u);
  // With two arguments the third stays null, and serialize() then writes two arguments again
  // instead of a trailing null.
  EXPECT_TRUE(dynamic_cast<GroupNotificationDataReceiver&>(*rec->receivers[0]).oid.isNull());
  // The receiver's stored condition is not kept; order survives the round trip.
  EXPECT_EQ(compact(rec->serialize()),
            R"({"condition":["sensor_state","T2",null,"=="],"name":"Hot","receivers":[)"
            R"({"args":["g1","Too hot"],"class":"group","condition":null},)"
            R"({"args":["g1","Too hot","1.3.6.1.4.1.32473.9"],"class":"group","condition":null},)"
            R"({"args":["R1","1:500,0:500,0"],"class":"relay","condition":null},)"
            R"({"args":["EventBoot"],"class":"event","condition":null}],)"
            R"("trigger":["or",["and",["sensor_value","T1","25",">"],["controller_value","1","=="]],["boot"]],"type":"user_defined"})");
}

TEST(NotificationConfParser, EmptyStateConditionsAndMissingTypeStayNull) {
  // A fragment that sets the key brings its own trailing comma, so it can stand directly before
  // "trigger". A null or an empty list means no state condition, whereas an empty list as the
  // trigger is refused.
  for (const char* condition : {"", R"("condition":null,)", R"("condition":[],)"}) {
    const Json::Value entry =
        json(std::string("{") + condition + R"("trigger":["boot"],"receivers":[]})");
    auto rec = NotificationConfParser("n", entry).parse();
    EXPECT_EQ(rec->state_condition, nullptr) << condition;
    EXPECT_TRUE(rec->name.isNull());
    // Parsing does not fill in a type, unlike a NotificationData built directly, which starts as
    // "user_defined".
    EXPECT_TRUE(rec->type.isNull());
    EXPECT_NE(dynamic_cast<BootEventTrigger*>(rec->trigger.get()), nullptr);
  }
}

TEST(NotificationData, SerializeAndTextForms) {
  NotificationData n("X");
  // A new record writes its null name but has no "trigger" key until a trigger is set.
  EXPECT_EQ(compact(n.serialize()), R"({"name":null,"receivers":[],"type":"user_defined"})");
  n.trigger = std::make_shared<BootEventTrigger>();
  EXPECT_EQ(n.format_conditions(), "[ -> controller boot ]");
  // An unset state condition is left out of the object, not written as null.
  EXPECT_FALSE(n.serialize().isMember("condition"));
  n.state_condition = std::make_shared<ControllerValueConditionData>("1");
  EXPECT_EQ(n.format_conditions(), "[ -> controller boot ] and [ CNT state == on-guard ]");
  // A null name prints as "None", and an empty receiver list still leaves its two tabs at the end.
  EXPECT_EQ(n.str(),
            "None\n\tcondition:\n\t\t[ -> controller boot ] and [ CNT state == on-guard ]"
            "\n\treceivers:\n\t\t");
  n.name = "Doors";
  n.receivers.push_back(std::make_shared<RelayNotificationDataReceiver>("R1", "1:500,0:500,0"));
  n.receivers.push_back(std::make_shared<EventNotificationDataReceiver>("EventBoot"));
  // Each receiver gets a line of its own, indented by two tabs, with no line break after the last.
  EXPECT_EQ(n.format_receivers(), "\t\tR1 sequence: [1:500,0:500,0]\n\t\tevent: EventBoot");
  EXPECT_EQ(NotificationData("Y").format_conditions(), "[ -> None ]");
}

// Valid sequences of two, three and four bytes each shrink to a single mark. Bytes that form no
// sequence count one by one, so two stray 0x80 bytes give two marks.
TEST(ReplaceNonAscii, OneMarkPerCodePoint) {
  EXPECT_EQ(replace_non_ascii("Temp high"), "Temp high");
  EXPECT_EQ(replace_non_ascii("K\xc3\xbchl"), "K?hl");              // ü
  EXPECT_EQ(replace_non_ascii("\xe2\x82\xac 5"), "? 5");            // €
  EXPECT_EQ(replace_non_ascii("\xf0\x9f\x94\xa5!"), "?!");          // an emoji
  EXPECT_EQ(replace_non_ascii("a\x80\x80z"), "a??z");               // stray bytes
  EXPECT_EQ(replace_non_ascii("\xc3"), "?");                        // cut short
}

}  // namespace
}  // namespace alerttool

namespace alerttool {
namespace {

TEST(Shown, EscapesControlCharactersAndLeavesTheRest) {
  // Some literals are split, as in "\x9b" "1m", because a hex escape takes in every hex digit
  // after it and would swallow the 1. The text with a zero byte needs its length, 3, or it would
  // end at the zero. A C1 control is escaped once by its code point, so C2 9B gives \x9b, while
  // malformed sequences are escaped byte by byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Duty", "Duty"},
      {"Evil\r\nBcc: x@y", "Evil\\r\\nBcc: x@y"},
      {"a\tb", "a\\tb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x01\x7f", "\\x1b[2J\\x01\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
      {"\xc2\x9b" "1m \xc2\x85", "\\x9b1m \\x85"},     // C1 controls as code points
      {"\x9b" "1m", "\\x9b1m"},                         // a stray byte
      {"\xc3", "\\xc3"},                                // a cut sequence
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},              // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},                       // an overlong form
      {"back\\slash \\n", "back\\slash \\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.first), c.second) << compact(Json::Value(c.first));
    // Escaping twice must change nothing, so text may pass through shown() at more than one level.
    // This holds because backslashes are left alone and the escapes themselves are printable
    // ASCII.
    EXPECT_EQ(shown(shown(c.first)), c.second);
  }
  EXPECT_EQ(shown(Json::Value(30.5)), "30.5");
  EXPECT_EQ(shown(Json::Value()), "None");
}

// Puts control characters into each kind of field (name, phone, alias, comparison, value, period,
// relay sequence) and expects str() to escape them all.
TEST(Shown, RecordTextFormsStayOnTheirLines) {
  Group g = Groups().create_group("g", "Evil\r\nBcc: x@y");
  g.phone.insert("+49\n1");
  EXPECT_EQ(g.str(), "Evil\\r\\nBcc: x@y: +49\\n1");
  EXPECT_EQ(ss("T1\x1b", "almaj", "=\n")->str(), "T1\\x1b state =\\n ALMAJ");
  EXPECT_EQ(sv("T2", "\r5")->str(), "T2 value == \\r5");
  // The period is a JSON value and may be a text, so it needs escaping as well.
  EXPECT_EQ(PeriodicUpdateTrigger(Json::Value("6\n0")).str(), "periodic update 6\\n0sec");
  EXPECT_EQ(RelayNotificationDataReceiver("R\n", "1\x07").str(), "R\\n sequence: [1\\x07]");
  EXPECT_EQ(EventNotificationDataReceiver("E\x1b").str(), "event: E\\x1b");
  NotificationData n("id");
  n.name = "N\n1";
  n.trigger = std::make_shared<BootEventTrigger>();
  // Only the line break inside the name is escaped. The breaks and tabs that str() adds for layout
  // stay real, so escaping has to be done field by field, not on the finished text.
  EXPECT_EQ(n.str(), "N\\n1\n\tcondition:\n\t\t[ -> controller boot ]\n\treceivers:\n\t\t");
}

}  // namespace
}  // namespace alerttool
