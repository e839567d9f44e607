/*
 * Checks the configuration tree operations on small literal trees: equality, text form, copying,
 * difference, reading, writing, removal, path notation, secret masking and depth. Inputs are
 * mostly parsed from JSON text by the J helper, so most tests also depend on tree_from_json. Write
 * and remove tests compare the returned outcome and then the whole tree left behind, which shows
 * that a refused or failed call stored nothing. The depth tests pin both sides of kMaxTreeDepth,
 * the last depth accepted and the first refused.
 */
#include "sentrel/confstore_tree.h"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

// Throws TreeError on malformed text, so a broken literal ends the test at once instead of
// comparing null values.
Json::Value J(const std::string& text) { return tree_from_json(text); }

// Json::Value's own operator== compares types first and would call 1 and 1.0 different, hence a
// separate tree_equal. A member holding null still differs from a missing member.
TEST(TreeEqualTest, FollowsTheValueRulesNotJsoncppTypes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"\"1\"", "1", false},
      {"true", "1", true},
      {"false", "0", true},
      {"{}", "{}", true},
      {"[1, 2]", "[2, 1]", false},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1.0})", true},
      {R"({"a": 1})", R"({"a": 1, "b": null})", false},
      {"null", "null", true},
      {"null", "0", false},
      {"\"Abc\"", "\"abc\"", false},
      {"[]", "{}", false},
      {R"({"a": [1, {"b": 2}]})", R"({"a": [1.0, {"b": 2.0}]})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree_equal(J(c.a), J(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

// The stored text (and so the archive's checksum) carries reals in their shortest form.
TEST(TreeTextTest, RealsInTheirShortestFormNonAsciiEscaped) {
  // The raw string hands the reader the escape itself, and the writer must produce it again from
  // the decoded character. Keys come out sorted, and 100000.0 keeps its ".0" so the text still
  // shows a real.
  EXPECT_EQ(tree_to_json(J(R"({"system": {"config_revision": 3}, "limits": [42.4234, 0.1, 1e-05,
      1e16, 100000.0], "name": "Zimmer \u00e4"})")),
            "{\"limits\":[42.4234,0.1,1e-05,1e+16,100000.0],\"name\":\"Zimmer \\u00e4\","
            "\"system\":{\"config_revision\":3}}");
}

TEST(MakeCopyTest, SharesNoNodeWithItsSource) {
  Json::Value src = J(R"({"a": {"b": [1, 2]}})");
  Json::Value copy = make_copy(src);
  // The source is changed first and the copy afterwards, so a node shared in either direction
  // would show.
  src["a"]["b"][0] = 9;
  EXPECT_EQ(copy["a"]["b"][0].asInt(), 1);
  copy["a"]["c"] = 1;
  EXPECT_FALSE(src["a"].isMember("c"));
}

TEST(DictDiffTest, RecordsInGroupOrderWithWholeMembers) {
  // One key per case: "gone" and "added" exist on one side, "same" and "num" differ only as 1 and
  // 1.0, "nested" differs two levels further down, and "shape" turns from a map into a text.
  Json::Value old_tree = J(R"({"gone": 1, "same": {"x": 1}, "list": [1, 2], "num": 1,
                               "nested": {"keep": 1, "deep": {"k": 1}}, "shape": {"m": 1}})");
  Json::Value new_tree = J(R"({"added": {"ten": 1, "more": 2}, "same": {"x": 1.0}, "list": [1, 3],
                               "num": 1.0, "nested": {"keep": 1, "deep": {"k": 1, "n": 2}},
                               "shape": "text"})");
  Json::Value diff = dict_diff(old_tree, new_tree);
  // Stops the test on a wrong count, because indexing a non-const array past its end would append
  // nulls rather than fail.
  ASSERT_EQ(diff.size(), 5u) << diff.toStyledString();
  // The top level's "A", then its "R", then one entry per changed common key.
  EXPECT_EQ(diff[0]["status"].asString(), "A");
  // An added map is one record carrying the whole map, not one record for each of its members.
  EXPECT_EQ(diff[0]["path"], J(R"(["added"])"));
  EXPECT_EQ(diff[0]["new_value"], new_tree["added"]);
  // The side that does not exist is left out rather than set to null, so it cannot be mistaken for
  // a stored null.
  EXPECT_FALSE(diff[0].isMember("old_value"));
  EXPECT_EQ(diff[1]["status"].asString(), "R");
  EXPECT_EQ(diff[1]["path"], J(R"(["gone"])"));
  EXPECT_EQ(diff[1]["old_value"], Json::Value(1));
  EXPECT_FALSE(diff[1].isMember("new_value"));
  // Common keys in jsoncpp's (sorted) order: list, nested, num (equal), same (equal), shape.
  EXPECT_EQ(diff[2]["status"].asString(), "M");
  // Lists are compared as a whole: one differing element gives a single record with both full
  // lists.
  EXPECT_EQ(diff[2]["path"], J(R"(["list"])"));
  EXPECT_EQ(diff[2]["old_value"], J("[1, 2]"));
  EXPECT_EQ(diff[2]["new_value"], J("[1, 3]"));
  EXPECT_EQ(diff[3]["status"].asString(), "A");
  // Nested records carry the path from the root. This "A" follows an "M" because the records of
  // "nested" take that key's place among the common keys.
  EXPECT_EQ(diff[3]["path"], J(R"(["nested", "deep", "n"])"));
  EXPECT_EQ(diff[4]["status"].asString(), "M");
  EXPECT_EQ(diff[4]["path"], J(R"(["shape"])"));
  // With a map on one side only there is no descent, so the change is one "M" and not a removal of
  // "m".
  EXPECT_EQ(diff[4]["old_value"], J(R"({"m": 1})"));
}

TEST(DictDiffTest, AddedRemovedChangedComeInThatOrder) {
  // "a" sorts first but its "M" record comes last, since the groups of a level take precedence
  // over key order.
  Json::Value diff = dict_diff(J(R"({"a": 1, "r": 2})"), J(R"({"a": 2, "n": 3})"));
  ASSERT_EQ(diff.size(), 3u);
  EXPECT_EQ(diff[0]["status"].asString(), "A");
  EXPECT_EQ(diff[1]["status"].asString(), "R");
  EXPECT_EQ(diff[2]["status"].asString(), "M");
}

TEST(DictDiffTest, EqualTreesAndEmptyMapsGiveNothing) {
  // Two empty maps are descended into and yield no record, and the lists are equal by value.
  EXPECT_EQ(dict_diff(J(R"({"a": {}, "b": [1]})"), J(R"({"a": {}, "b": [1.0]})")).size(), 0u);
}

TEST(DictDiffTest, NonMapsFail) {
  // A null value is refused as well; it does not pass for an empty map.
  EXPECT_THROW(dict_diff(Json::Value(), J("{}")), TreeError);
  EXPECT_THROW(dict_diff(J("{}"), J("[]")), TreeError);
}

TEST(TreeReadTest, WalksMapsAndListsAndFailsOnAnythingElse) {
  Json::Value t = J(R"({"a": {"l": [10, {"x": null}]}, "s": "text"})");
  // Comparing addresses proves that the empty path returns the tree itself and not a copy.
  EXPECT_EQ(&tree_read(t, {}), &t);
  EXPECT_EQ(tree_read(t, {"a", "l", 0}).asInt(), 10);
  // The list has two elements, so position -1 is element 1.
  EXPECT_EQ(tree_read(t, {"a", "l", -1}), J(R"({"x": null})"));
  // A member that is present with a null value reads as null; only an absent one throws.
  EXPECT_TRUE(tree_read(t, {"a", "l", 1, "x"}).isNull());
  // In order: an absent key, position 2 in a list of two, a text key on a list, a key below a
  // scalar, and an integer key on a map.
  for (const ConfigPath& bad : std::vector<ConfigPath>{
           {"missing"}, {"a", "l", 2}, {"a", "l", "0"}, {"s", "x"}, {"a", 0}}) {
    EXPECT_THROW(tree_read(t, bad), TreeError) << path_text(bad);
  }
}

// Writing 1.0 over a stored 1 counts as unchanged because equality goes by value, and writing null
// to an absent member changes nothing either.
TEST(TreeWriteTest, OutcomeTable) {
  struct Case {
    ConfigPath path;
    Json::Value value;
    WriteOutcome outcome;
    const char* after;  // the tree afterwards
  } cases[] = {
      {{"m", "new"}, 5, WriteOutcome::kStored, R"({"m": {"k": 1, "new": 5}, "l": [1]})"},
      {{"m", "k"}, 1.0, WriteOutcome::kUnchanged, R"({"m": {"k": 1}, "l": [1]})"},
      {{"m", "none", "x"}, 1, WriteOutcome::kMissing, R"({"m": {"k": 1}, "l": [1]})"},
      {{"m", "absent"}, Json::Value(), WriteOutcome::kUnchanged, R"({"m": {"k": 1}, "l": [1]})"},
      {{}, 1, WriteOutcome::kMissing, R"({"m": {"k": 1}, "l": [1]})"},
      {{"m"}, "flat", WriteOutcome::kStored, R"({"m": "flat", "l": [1]})"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh tree, so a value stored by one case cannot affect the next.
    Json::Value t = J(R"({"m": {"k": 1}, "l": [1]})");
    EXPECT_EQ(tree_write_outcome(t, c.path, c.value), c.outcome) << path_text(c.path);
    // Equality tells a null member from a missing one, so the null case also proves that no
    // "absent" key was created.
    EXPECT_TRUE(tree_equal(t, J(c.after))) << path_text(c.path) << " -> " << t.toStyledString();
  }
}

TEST(TreeWriteTest, NonMapNodesOnTheWayFail) {
  Json::Value t = J(R"({"l": [1], "s": "x"})");
  // Position 0 exists and could be read, but writes go through map members only.
  EXPECT_THROW(tree_write(t, {"l", 0}, 2), TreeError);
  EXPECT_THROW(tree_write(t, {"s", "x"}, 2), TreeError);
  EXPECT_THROW(tree_write_probe(t, {"l", "x"}, 2), TreeError);
  EXPECT_TRUE(tree_equal(t, J(R"({"l": [1], "s": "x"})")));
}

TEST(TreeWriteTest, ProbeStoresNothing) {
  const Json::Value t = J(R"({"m": {}})");
  // kStored from the probe means that a write would store: "m" exists and "k" is new in it.
  EXPECT_EQ(tree_write_probe(t, {"m", "k"}, 1), WriteOutcome::kStored);
  EXPECT_FALSE(t["m"].isMember("k"));
}

// Removal goes by membership and not by value, so a member holding null is removed and reported as
// kStored.
TEST(TreeRemoveTest, OutcomeTableAndProbeAgrees) {
  struct Case {
    ConfigPath path;
    WriteOutcome outcome;
    const char* after;  // the tree afterwards
  } cases[] = {
      {{"m", "k"}, WriteOutcome::kStored, R"({"m": {"j": null}, "l": [1]})"},
      {{"m", "j"}, WriteOutcome::kStored, R"({"m": {"k": 1}, "l": [1]})"},  // a null member too
      {{"m"}, WriteOutcome::kStored, R"({"l": [1]})"},
      {{"m", "absent"}, WriteOutcome::kUnchanged, R"({"m": {"k": 1, "j": null}, "l": [1]})"},
      {{"none", "k"}, WriteOutcome::kMissing, R"({"m": {"k": 1, "j": null}, "l": [1]})"},
      {{}, WriteOutcome::kMissing, R"({"m": {"k": 1, "j": null}, "l": [1]})"},
  };
  for (const Case& c : cases) {
    Json::Value t = J(R"({"m": {"k": 1, "j": null}, "l": [1]})");
    // The probe runs first on the same tree. Had it removed "k" itself, the real removal below
    // would report kUnchanged.
    EXPECT_EQ(tree_remove_probe(t, c.path), c.outcome) << path_text(c.path);
    EXPECT_EQ(tree_remove_outcome(t, c.path), c.outcome) << path_text(c.path);
    EXPECT_TRUE(tree_equal(t, J(c.after))) << path_text(c.path) << " -> " << t.toStyledString();
  }
}

TEST(TreeRemoveTest, NonMapNodesAndIndexKeysFail) {
  Json::Value t = J(R"({"l": [1, 2], "s": "x", "m": {}})");
  // {"m", 0} fails although "m" is a map, because an integer cannot name a member. {"l", "x", "y"}
  // fails at the list on the way instead of reporting a missing key.
  for (const ConfigPath& bad : std::vector<ConfigPath>{{"l", 0}, {"s", "x"}, {"m", 0}, {"l", "x", "y"}}) {
    EXPECT_THROW(tree_remove_outcome(t, bad), TreeError) << path_text(bad);
    EXPECT_THROW(tree_remove_probe(t, bad), TreeError) << path_text(bad);
  }
  EXPECT_TRUE(tree_equal(t, J(R"({"l": [1, 2], "s": "x", "m": {}})")));
}

TEST(PathTextTest, ListNotation) {
  EXPECT_EQ(path_text({"system", "confirmation_timeout"}), "['system', 'confirmation_timeout']");
  EXPECT_EQ(path_text({}), "[]");
  EXPECT_EQ(path_text({"l", 3}), "['l', 3]");
  // Both inputs are valid JSON, so the error comes from path_from_json: 1.5 is neither text nor
  // integer, and a lone text is not an array.
  EXPECT_THROW(path_from_json(J(R"(["a", 1.5])")), TreeError);
  EXPECT_THROW(path_from_json(J(R"("a")")), TreeError);
}

TEST(MaskSecretsTest, HidesSecretsByPathAndByKey) {
  EXPECT_EQ(mask_secrets({"snmp", "readcom"}, "tormel"), Json::Value("***"));
  // Here the path names no secret, so masking works by member key at every depth and leaves the
  // other values as they are.
  Json::Value m = mask_secrets({"snmp"}, J(R"({"readcom": "tormel", "enabled": true,
      "dev": {"AuthPass": "pp", "host": "h"}})"));
  EXPECT_EQ(m["readcom"].asString(), "***");
  EXPECT_EQ(m["dev"]["AuthPass"].asString(), "***");
  EXPECT_EQ(m["dev"]["host"].asString(), "h");
  EXPECT_TRUE(m["enabled"].asBool());
  // The record's values are bare texts; only the last key of its path, "writecom", shows that they
  // are secret.
  Json::Value diff = dict_diff(J(R"({"snmp": {"writecom": "a"}})"), J(R"({"snmp": {"writecom": "b"}})"));
  Json::Value masked = mask_diff_secrets(diff);
  EXPECT_EQ(masked[0]["old_value"].asString(), "***");
  EXPECT_EQ(masked[0]["new_value"].asString(), "***");
}

// The secret settings of an SNMP device entry, as the device table writes them.
TEST(MaskSecretsTest, HidesEverySnmpDeviceSecret) {
  for (const char* key : {"readcom", "writecom", "AuthPass", "PrivPass", "SecName"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
  }
  // These share beginnings with secret keys, such as SecLevel with SecName and AuthProto with
  // AuthPass, and must stay readable in logs.
  for (const char* key : {"host", "SecLevel", "AuthProto", "PrivProto", "snmp_version", "varlist"}) {
    EXPECT_FALSE(is_secret_key(key)) << key;
  }
  // Only SecName differs, so there is one record with the path snmp_devices, ups, SecName.
  Json::Value diff = dict_diff(J(R"({"snmp_devices": {"ups": {"SecName": "a", "host": "h"}}})"),
                               J(R"({"snmp_devices": {"ups": {"SecName": "b", "host": "h"}}})"));
  Json::Value masked = mask_diff_secrets(diff);
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0]["old_value"].asString(), "***");
  EXPECT_EQ(masked[0]["new_value"].asString(), "***");
  Json::Value whole = mask_secrets({"snmp_devices"}, J(R"({"ups": {"SecName": "tarnix", "host": "h"}})"));
  EXPECT_EQ(whole["ups"]["SecName"].asString(), "***");
  EXPECT_EQ(whole["ups"]["host"].asString(), "h");
}

TEST(TreeJsonTest, EncodesCompactlyAndDecodesAnyValidText) {
  EXPECT_EQ(tree_to_json(J("{}")), "{}");
  EXPECT_EQ(tree_from_json(" {\n \"a\" : [1, 2.5] } "), J(R"({"a": [1, 2.5]})"));
  EXPECT_THROW(tree_from_json("{\"a\": }"), TreeError);
  // Text left over after a complete value is an error, not ignored.
  EXPECT_THROW(tree_from_json("{} x"), TreeError);
}

// `levels` maps nested under "a", with a scalar at the bottom.
std::string nested_text(int levels, const char* open = "{\"a\": ", const char* close = "}") {
  // The scalar adds no level, so the depth equals `levels`: nested_text(2) gives {"a": {"a": 1}},
  // which has depth 2.
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += "1";
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(TreeDepthTest, CountsMapsAndListsButNotScalars) {
  EXPECT_EQ(tree_depth(J("1")), 0);
  EXPECT_EQ(tree_depth(J("{}")), 1);
  // Root map 1, list "b" 2, the map in it 3, the empty list "c" 4.
  EXPECT_EQ(tree_depth(J(R"({"a": 1, "b": [{"c": []}]})")), 4);
  EXPECT_EQ(tree_depth(J(nested_text(kMaxTreeDepth))), kMaxTreeDepth);
}

TEST(TreeDepthTest, StopsCountingPastItsLimit) {
  // A result of limit + 1 means "deeper than the limit": 20 levels with limit 10 give 11, while
  // exactly 10 levels give 10.
  EXPECT_EQ(tree_depth(J(nested_text(20)), 10), 11);
  EXPECT_EQ(tree_depth(J(nested_text(10)), 10), 10);
}

TEST(DictDiffTest, TreesDeeperThanTheLimitAreRefused) {
  // Builds the tree in memory, since tree_from_json would refuse the text of the deeper one.
  auto nested = [](int levels) {
    Json::Value v = 1;
    for (int i = 0; i < levels; ++i) {
      Json::Value outer(Json::objectValue);
      // Moving the inner tree out and back wraps it in one more map without copying it at each
      // level.
      outer["a"] = std::move(v);
      v = std::move(outer);
    }
    return v;
  };
  Json::Value limit = nested(kMaxTreeDepth);
  Json::Value deeper = nested(kMaxTreeDepth + 1);
  // A tree of exactly the limit passes and gives one "A" or "R" record for its single top key.
  EXPECT_EQ(dict_diff(limit, J("{}")).size(), 1u);
  EXPECT_THROW(dict_diff(deeper, J("{}")), TreeError);
  EXPECT_THROW(dict_diff(J("{}"), deeper), TreeError);
}

TEST(TreeJsonTest, EveryTreeWithinTheDepthLimitRoundTripsAndDeeperTextIsRefused) {
  for (const char* open : {"{\"a\": ", "["}) {
    const char* close = open[0] == '[' ? "]" : "}";
    SCOPED_TRACE(open);
    Json::Value limit = J(nested_text(kMaxTreeDepth, open, close));
    // Uses jsoncpp's stricter comparison, so the value types must survive the round trip as well.
    EXPECT_EQ(tree_from_json(tree_to_json(limit)), limit);
    EXPECT_THROW(tree_from_json(nested_text(kMaxTreeDepth + 1, open, close)), TreeError);
    // Far past the reader's own limit too: refused, not thrown as something else.
    EXPECT_THROW(tree_from_json(nested_text(5000, open, close)), TreeError);
  }
}

}  // namespace
}  // namespace sentrel
