/*
 * Checks template filling, cutting, JSON text and trap bindings against literal results. Most
 * tests start from the map in kVars and change single entries to reach an edge case. The trap
 * tests also depend on the order of the bindings and, for missing keys, on the lines written to
 * the logger.
 */
#include "services/notification/event_vars.h"

#include <gtest/gtest.h>

#include "services/notification/testing/alertsvc_fixture.h"
#include "services/notification/notification_errors.h"

namespace services {
namespace {

using testing::parse;

// Holds a number ("id") and a null ("co") besides texts, so that conversion to text is exercised
// too.
const char* const kVars = R"({"cs": "Armed", "td": "05.03.2024", "tt": "09:07:03",
    "id": 17, "ad": "?", "cr": "?", "co": null, "ci": "?", "cc": "?",
    "sa": "T1", "sn": "Boiler", "ss": "almaj", "sv": "41.5", "sc": "hot"})";

TEST(PrepareText, FillsEveryPlaceholderOfTheMapInOnePass) {
  const Json::Value vars = parse(kVars);
  struct Case {
    std::string tmpl;
    std::string expected;
  };
  // "% " and "%zz" match no key and stay as written, and "%snow" consumes only "%sn", leaving
  // "ow".
  const std::vector<Case> cases = {
      {"Alarm %sn: %sv (%ss) at %td %tt", "Alarm Boiler: 41.5 (almaj) at 05.03.2024 09:07:03"},
      {"no placeholder", "no placeholder"},
      {"50% of %zz", "50% of %zz"},
      {"%sn and %sn again", "Boiler and Boiler again"},
      {"%snow", "Boilerow"},                 // two letters, whatever follows
      {"%%sn 100%", "%Boiler 100%"},
      {"site %id owner %co", "site 17 owner None"},  // non-text values by their text form
      {"%s", "%s"},
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(prepare_text(k.tmpl, vars), k.expected) << k.tmpl;
}

TEST(PrepareText, PlaceholdersInsideInsertedValuesStayAsTheyAre) {
  // A login name chosen to look like a placeholder must not pull in other variables.
  Json::Value vars = parse(kVars);
  // The template names %cc itself as well, so the result shows both sides: the template's own
  // placeholder is filled, the one that came in with "ss" is not.
  vars["ss"] = "%cc authorized";
  vars["cc"] = "secret comment";
  EXPECT_EQ(prepare_text("%ss (%cc)", vars), "%cc authorized (secret comment)");
  // A value that names its own key would never settle if inserted text were scanned again.
  vars["sv"] = "%sv";
  EXPECT_EQ(prepare_text("%sv", vars), "%sv");
}

TEST(PrepareText, ATemplateThatIsNoTextFails) {
  EXPECT_THROW(prepare_text(Json::Value(5), parse(kVars)), WrongType);
  EXPECT_THROW(prepare_text(Json::Value(), parse(kVars)), WrongType);
}

// A template of many placeholders on a sensor with a long value must not multiply it into a
// message of megabytes: values and messages are cut, and the cut shows.
TEST(PrepareText, LongValuesAndLongMessagesAreCutAndMarked) {
  Json::Value vars = parse(kVars);
  vars["sv"] = std::string(200000, 'x');
  std::string many;
  // Uncut, this would give about 40 MB. With values cut to 4096 bytes, three rounds make 12291
  // bytes and the fourth value brings 16387, which ends the loop; the final cut then takes the
  // message to 16384.
  for (int i = 0; i < 200; ++i) many += "%sv ";
  const std::string cut_value = std::string(kMaxValueText - 5, 'x') + "[...]";

  const std::string one = prepare_text("v=%sv!", vars);
  EXPECT_EQ(one, "v=" + cut_value + "!");

  const std::string message = prepare_text(many, vars);
  EXPECT_EQ(message.size(), kMaxMessageText);
  // The first value keeps its own mark and the space after it, since the final cut touches only
  // the end of the message.
  EXPECT_EQ(message.substr(0, cut_value.size() + 1), cut_value + " ");
  EXPECT_EQ(message.substr(message.size() - 5), kCutMark);

  // No placeholder is involved here: copying stops at 16385 bytes, one past the bound, which is
  // what makes the final cut apply.
  const std::string long_template(kMaxMessageText * 3, 'a');
  EXPECT_EQ(prepare_text(long_template, vars).size(), kMaxMessageText);

  vars["sv"] = std::string(kMaxValueText, 'y');  // exactly the bound: no cut
  EXPECT_EQ(prepare_text("%sv", vars), std::string(kMaxValueText, 'y'));
}

// A cut result may be shorter than the limit. In the last case 9 bytes exceed 8, three bytes are
// left beside the mark, and they hold exactly one three-byte character.
TEST(CutText, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly ten", 11, "exactly ten"},
      {"0123456789abc", 10, "01234[...]"},
      // "\xc3\xa4" is one character: it goes whole or not at all.
      {"abcd\xc3\xa4" "fghij", 10, "abcd[...]"},
      {"abcde\xc3\xa4ghij", 10, "abcde[...]"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 8, "\xe2\x82\xac[...]"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_text(c.text, c.limit), c.expected) << c.text;
}

TEST(JsonText, SensorValuesKeepTheirShortestForm) {
  EXPECT_EQ(json_text(parse(R"([["T1", 42.4234, 1], ["D1", "n/a", 0], ["W\u00e4", 20.0, 2]])")),
            "[[\"T1\",42.4234,1],[\"D1\",\"n/a\",0],[\"W\xc3\xa4\",20.0,2]]");
}

TEST(PrepareSnmpValues, TenBindingsInTableOrderWithValuesUnchanged) {
  host::log::Logger& logger = host::log::get_logger("alertsvc.test");
  Json::Value values = prepare_snmp_values("Boiler alarm", parse(kVars), logger);
  // Spelled out instead of taken from host::SNMP_ENTERPRISE_OID, so that a change of the constant
  // shows up as a failure.
  const std::string e = "1.3.6.1.4.1.32473";
  const Json::Value expected = parse(R"([
      {"oid": ")" + e + R"(.3.1.3.2", "type": "s", "value": "Boiler alarm"},
      {"oid": ")" + e + R"(.3.1.3.3", "type": "s", "value": "1"},
      {"oid": ")" + e + R"(.3.1.3.5", "type": "s", "value": "Armed"},
      {"oid": ")" + e + R"(.3.1.3.4", "type": "s", "value": 17},
      {"oid": ")" + e + R"(.3.1.3.9", "type": "s", "value": "almaj"},
      {"oid": ")" + e + R"(.3.1.3.8", "type": "s", "value": "41.5"},
      {"oid": ")" + e + R"(.3.1.3.7", "type": "s", "value": "Boiler"},
      {"oid": ")" + e + R"(.3.1.3.6", "type": "s", "value": "T1"},
      {"oid": ")" + e + R"(.3.1.3.11", "type": "s", "value": "09:07:03"},
      {"oid": ")" + e + R"(.3.1.3.10", "type": "s", "value": "05.03.2024"}])");
  // Comparing whole arrays covers order and JSON types as well: 17 has to remain a number.
  EXPECT_EQ(values, expected);
}

TEST(PrepareSnmpValues, LongTextValuesAreCutAndMarked) {
  host::log::Logger& logger = host::log::get_logger("alertsvc.test");
  Json::Value vars = parse(kVars);
  vars["sv"] = std::string(200000, 'x');
  const Json::Value values = prepare_snmp_values("Boiler alarm", vars, logger);
  // Index 5 is "sv": the two fixed bindings, "cs", "id" and "ss" come before it.
  EXPECT_EQ(values[5]["value"], std::string(kMaxValueText - 5, 'x') + "[...]");
  EXPECT_EQ(values[3]["value"], 17);  // other kinds as they are
}

TEST(PrepareSnmpValues, AnEmptyMapGivesTheTwoFixedBindingsAndEightErrorLines) {
  host::log::Logger& logger = host::log::get_logger("alertsvc.test");
  auto log = std::make_shared<host::log::MemoryHandler>();
  logger.add_handler(log);
  Json::Value values = prepare_snmp_values("None", Json::Value(Json::objectValue), logger);
  // Removed before the first ASSERT, which leaves the function on failure and would keep the
  // handler on a logger that other tests fetch by the same name.
  logger.remove_handler(log);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], "None");
  EXPECT_EQ(values[1]["value"], "1");
  std::vector<std::string> expected;
  // Table order again, because the missing keys are logged while the table is walked.
  for (const char* key : {"cs", "id", "ss", "sv", "sn", "sa", "tt", "td"})
    expected.push_back(std::string("ERROR no '") + key + "' value");
  EXPECT_EQ(log->lines(), expected);
}

}  // namespace
}  // namespace services
