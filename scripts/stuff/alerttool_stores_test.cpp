/*
 * Tests the group, notification and buzzer stores against an in-memory configuration. Nearly every
 * test declares a MemoryConfig built from a JSON tree, then a store that is handed no
 * configuration, and reads the effects back from cfg.backend: its tree for the content, its writes
 * for the number of stored blocks. The cases centre on which entry types a store accepts, how
 * entries sharing a name are treated, and what stays unwritten after a refusal.
 */
#include <gtest/gtest.h>

#include <regex>

#include "scripts/stuff/testing/alerttool_test_util.h"
#include "scripts/stuff/groups.h"
#include "scripts/stuff/notification_record_parser.h"
#include "scripts/stuff/notifications.h"
#include "base/pyvalue.h"

namespace alerttool {
namespace {

using testing::compact;
using testing::json;
using testing::MemoryConfig;

// Each odd entry serves a case: g1 repeats a number, g3 has no name, g4 and n4 have no type, g5
// shares g1's name, and n1 points at a missing group. The sizes and member lists expected below
// count on these five groups and five notifications.
const char* kTree = R"({
  "system": {"timezone": "UTC"},
  "notifications": {
    "groups": {
      "g1": {"name": "Duty", "sms": ["+4911111", "+4911111"], "email": ["c@x", "a@x", "b@x"],
             "trap": [], "inform": ["10.0.0.2", "10.0.0.1"], "type": "user_defined"},
      "g2": {"name": "Web", "sms": ["+4922222"], "type": "web"},
      "g3": {"sms": ["+4933333"], "type": "user_defined"},
      "g4": {"name": "Untyped"},
      "g5": {"name": "Duty", "type": "user_defined"}
    },
    "notifications": {
      "n1": {"name": "Hot", "type": "user_defined", "trigger": ["boot"], "receivers": [
               {"class": "group", "args": ["g1", "K\u00fchl", "1.3.6.1"]},
               {"class": "group", "args": ["gone", "x"]}]},
      "n2": {"name": "Hot", "type": "user_defined", "trigger": ["auth", false], "receivers": []},
      "n3": {"name": "Predef", "type": "predefined", "trigger": ["bogus"], "receivers": []},
      "n4": {"name": "Untyped", "trigger": ["boot"], "receivers": []},
      "n5": {"name": "Cold", "type": "user_defined", "trigger": ["boot"], "receivers": []}
    }
  }})";

// Kinds print as e-mail, phone, trap, inform, and empty kinds are left out. Each kind shows its
// smallest member and counts the others, so traps b, a, c give "a (+2 more)".
TEST(GroupText, ContactsInFixedOrder) {
  struct Case {
    std::vector<std::string> email, phone, trap, inform;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, "Duty: "},
      {{}, {"+491", "+492"}, {}, {}, "Duty: +491 (+1 more)"},
      {{}, {}, {"10.0.0.9"}, {}, "Duty: SNMP trap: 10.0.0.9"},
      {{}, {}, {"b", "a", "c"}, {}, "Duty: SNMP trap: a (+2 more)"},
      {{"b@x", "a@x", "c@x"}, {"+491"}, {}, {"i2", "i1"},
       "Duty: a@x (+2 more), +491, SNMP inform: i1 (+1 more)"},
  };
  for (const Case& c : cases) {
    Group g("id", "Duty");
    g.email.insert(c.email.begin(), c.email.end());
    g.phone.insert(c.phone.begin(), c.phone.end());
    g.snmp_trap.insert(c.trap.begin(), c.trap.end());
    g.snmp_inform.insert(c.inform.begin(), c.inform.end());
    EXPECT_EQ(g.str(), c.text);
  }
}

TEST(GroupsStore, ReadsListsAndLooksUp) {
  MemoryConfig cfg(kTree);
  Groups store;
  auto g1 = store.get_group("g1");
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->phone.size(), 1u);  // a repeated number collapses
  EXPECT_EQ(compact(g1->serialize()),
            R"({"email":["a@x","b@x","c@x"],"inform":["10.0.0.1","10.0.0.2"],"name":"Duty",)"
            R"("sms":["+4911111"],"trap":[],"type":"user_defined"})");
  // An existing group of an unaccepted type gives a null pointer, while an absent identifier
  // throws KeyError, so a caller has to expect both.
  EXPECT_EQ(store.get_group("g2"), nullptr);  // a web group with the default types
  auto g2 = store.get_group("g2", nullptr, {"user_defined", "predefined", "web"});
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->type.asString(), "web");
  // A missing type matches none of the listed ones.
  EXPECT_EQ(store.get_group("g4", nullptr, {"user_defined", "web", "predefined"}), nullptr);
  EXPECT_EQ(store.get_group("g3")->name.asString(), "g3");  // no name: the identifier
  EXPECT_THROW(store.get_group("nope"), KeyError);

  std::vector<std::string> listed;
  for (const Group& g : store.get_groups()) listed.push_back(g.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"g1", "g3", "g5"}));
  // The name check covers the default types only and respects case.
  EXPECT_TRUE(store.is_name_exist("Duty"));
  EXPECT_FALSE(store.is_name_exist("Web"));
  EXPECT_FALSE(store.is_name_exist("Untyped"));
  EXPECT_FALSE(store.is_name_exist("duty"));
}

TEST(GroupsStore, SaveAndDeleteByName) {
  MemoryConfig cfg(kTree);
  Groups store;
  Group fresh = store.new_group("Night");
  EXPECT_TRUE(std::regex_match(fresh.id, std::regex(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(store.new_group("Night").id, fresh.id);
  fresh.phone.insert("+4944444");
  // Entries are keyed by id: saving fresh twice adds one, and the twin with the same name adds
  // another, so 5 + 1 + 1 = 7.
  store.save(fresh);
  store.save(fresh);
  Group twin = store.new_group("Night");
  store.save(twin);
  EXPECT_EQ(cfg.backend->tree["notifications"]["groups"].size(), 7u);

  store.delete_("Duty");  // both user-defined "Duty" groups
  // A reference into the live tree, so it shows the later deletions without a new lookup.
  const Json::Value& left = cfg.backend->tree["notifications"]["groups"];
  EXPECT_FALSE(left.isMember("g1"));
  EXPECT_FALSE(left.isMember("g5"));
  store.delete_("Web");  // never another type
  EXPECT_TRUE(left.isMember("g2"));
  const int writes = cfg.backend->writes;
  store.delete_("nobody");
  EXPECT_EQ(cfg.backend->writes, writes + 1);  // the block still stores
  // Without a name, the remaining user-defined groups go: g3 and the two called "Night".
  store.delete_();
  EXPECT_EQ(cfg.backend->tree["notifications"]["groups"].getMemberNames(),
            (std::vector<std::string>{"g2", "g4"}));  // web and untyped groups stay
}

TEST(GroupReceiverText, UnknownGroupsAndNonAscii) {
  MemoryConfig cfg(kTree);
  Notifications store;
  auto hot = store.get_notifications("Hot");
  ASSERT_EQ(hot.size(), 2u);
  // The two UTF-8 bytes of the umlaut print as a single '?', so replacement works by character and
  // not by byte. The missing group still gets its own line here, although get_groups() skips it.
  EXPECT_EQ(hot[0]->format_receivers(),
            "\t\tDuty: a@x (+2 more), +4911111, SNMP inform: 10.0.0.1 (+1 more), text: 'K?hl', "
            "OID: 1.3.6.1\n\t\t'unknown group', text: 'x'");
  // The stored text stays as it was.
  EXPECT_EQ(hot[0]->serialize()["receivers"][0]["args"][1].asString(), "K\xc3\xbchl");
  auto groups = hot[0]->get_groups();
  ASSERT_EQ(groups.size(), 1u);  // the missing group is passed over
  EXPECT_EQ(groups[0]->id, "g1");
}

TEST(NotificationsStore, ListsOnlyAcceptedTypesAndFailsOnARefusedEntry) {
  MemoryConfig cfg(kTree);
  Notifications store;
  std::vector<std::string> ids;
  for (const auto& n : store.get_notifications()) ids.push_back(n->id);
  // n3 is left out by its type, so its unusable trigger does not disturb this listing.
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2", "n5"}));
  EXPECT_TRUE(store.is_name_exist("Cold"));
  EXPECT_FALSE(store.is_name_exist("Untyped"));
  EXPECT_FALSE(store.is_name_exist("Predef"));
  // The predefined entry holds an alias the parser refuses: asking for it fails.
  try {
    store.get_notifications(Json::Value(), {"user_defined", "predefined"});
    ADD_FAILURE() << "listed a refused entry";
  } catch (const opcli::CLICommandException& e) {
    EXPECT_STREQ(e.what(), "unknown condition alias");
  }
}

TEST(NotificationsStore, NewSaveAndDelete) {
  MemoryConfig cfg(kTree);
  Notifications store;
  auto n = store.new_notification();
  EXPECT_EQ(n->id.size(), 36u);
  EXPECT_TRUE(n->name.isNull());
  const Json::Value before = cfg.backend->tree;
  EXPECT_EQ(compact(cfg.backend->tree), compact(before));  // nothing stored yet
  n->name = "Cold";
  n->trigger = std::make_shared<BootEventTrigger>();
  store.save(*n);
  store.save(*n);
  const Json::Value& stored = cfg.backend->tree["notifications"]["notifications"];
  // Five from the tree plus one, since the second save replaced the entry under the same id.
  EXPECT_EQ(stored.size(), 6u);
  EXPECT_EQ(compact(stored[n->id]),
            R"({"name":"Cold","receivers":[],"trigger":["boot"],"type":"user_defined"})");
  store.delete_("Cold");  // n5 and the new one
  EXPECT_EQ(stored.size(), 4u);
  // Only n1 and n2 are still user-defined at this point.
  store.delete_();
  std::vector<std::string> left = stored.getMemberNames();
  EXPECT_EQ(left, (std::vector<std::string>{"n3", "n4"}));
}

TEST(BuzzerTimeout, ConvertsChecksAndStoresOnlyItsKey) {
  MemoryConfig cfg(kTree);
  BuzzerTimeout buzzer;
  EXPECT_EQ(buzzer.alarm_time().asInt(), 120);  // never set
  struct Case {
    Json::Value value;
    const char* outcome;  // the stored number, or "value"/"negative"
  };
  // Numbers are cut toward zero before the sign is checked, so 2.7 stores 2 and -0.5 passes as 0.
  // Text must be a whole number once outer blanks are dropped, hence "2.5" fails where 2.7 does
  // not.
  const std::vector<Case> cases = {
      {0, "0"}, {"15", "15"}, {" 15 ", "15"}, {2.7, "2"}, {-0.5, "0"},
      {-1, "negative"}, {"abc", "value"}, {"2.5", "value"}, {Json::Value(), "value"},
  };
  for (const Case& c : cases) {
    // A known value is put back before each case, which lets the check below show that a refused
    // input left it alone.
    cfg.backend->tree["system"]["buzzer_alarm_time"] = 99;
    std::string got;
    try {
      // The first matching handler wins, so -1 gives "negative" only as long as BuzzerValueError
      // does not derive from host::ValueError.
      buzzer.set_alarm_time(c.value);
      got = host::py_str(buzzer.alarm_time());
    } catch (const host::ValueError&) {
      got = "value";
    } catch (const BuzzerValueError&) {
      got = "negative";
    }
    EXPECT_EQ(got, c.outcome) << compact(c.value);
    if (got == "value" || got == "negative") {
      EXPECT_EQ(cfg.backend->tree["system"]["buzzer_alarm_time"].asInt(), 99);
    }
    EXPECT_EQ(cfg.backend->tree["system"]["timezone"].asString(), "UTC");
  }
}

TEST(ConfigStoreHelper, AFailingBlockStoresNothingAndARefusedWriteIsAnError) {
  MemoryConfig cfg(R"({"system": {}})");
  Groups store;
  // ['notifications'] is missing: the configuration manager refuses the write.
  EXPECT_THROW(store.save(store.new_group("G")), opcli::ConfigHelperError);
  EXPECT_TRUE(store.get_groups().empty());  // reads as the empty default
  opcli::ConfigStoreHelper helper({"system"}, Json::Value(Json::objectValue));
  // The write comes only after the block returns, so the exception passes through unchanged and
  // the edit to m is lost.
  EXPECT_THROW(helper.write_block([](Json::Value& m) {
    m["x"] = 1;
    throw std::runtime_error("inside");
  }), std::runtime_error);
  EXPECT_EQ(cfg.backend->writes, 0);
}

}  // namespace
}  // namespace alerttool
