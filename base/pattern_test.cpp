#include "base/pattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

TEST(MatchStart, Table) {
  struct Case { const char* pattern; const char* text; bool match; };
  const Case cases[] = {
      {"EventValueChange\\Z", "EventValueChange", true},
      {"EventValueChange\\Z", "EventValueChangeX", false},
      {"EventValueChange", "EventValueChangeX", true},   // anchored at the start only
      {"ValueChange", "EventValueChange", false},        // ... but at the start
      {"Sensor[\\w]+", "SensorAnalog", true},
      {"Sensor[\\w]+", "Sensor", false},
      {"\\w+", "NoneType", true},
      {"abc$", "abc\n", true},     // $ also before a final newline, as in Python's re
      {"abc\\Z", "abc\n", false},  // \Z is the very end
      {"a\\\\Z", "a\\Z", true},    // an escaped backslash followed by Z is no anchor
      {"[]Z]x\\Z", "]x", true},    // ']' first in a class is a member; \Z after it anchors
      {"(?P<id>\\d+)-(?P=id)\\Z", "12-12", true},
      {"(?P<id>\\d+)-(?P=id)\\Z", "12-13", false},
      {"caf.\\Z", "caf\xc3\xa9", true},  // '.' takes one UTF-8 character
      {"\\d", "\xd9\xa3", false},         // \d is ASCII only
      {"a", "a\xff", true},               // invalid UTF-8 after the match does not matter
      {"", "anything", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(match_start(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Search, FindsAnywhere) {
  EXPECT_TRUE(search("ValueChange", "EventValueChange"));
  EXPECT_FALSE(search("ValueChange\\Z", "EventValueChanges"));
  EXPECT_FALSE(search("^Value", "EventValue"));
}

TEST(FindMatch, Groups) {
  auto m = find_match("(?P<bus>\\w+)\\.(\\d+)(x)?", "serial485.4 rest", Anchor::kStart);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(*m->groups[0], "serial485.4");
  EXPECT_EQ(*m->group("bus"), "serial485");
  EXPECT_EQ(*m->groups[2], "4");
  EXPECT_FALSE(m->groups[3]);  // took no part in the match
  EXPECT_THROW(m->group("nope"), PatternError);

  auto s = find_match("(\\d+)", "ab 42 7", Anchor::kNone);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->groups[1], "42");
  EXPECT_FALSE(find_match("(\\d+)", "ab 42", Anchor::kStart));
}

TEST(Pattern, InvalidPatternThrowsWithPcreMessage) {
  for (const char* bad : {"(", "[a-", "a{2,1}", "(?P<1x>a)", "\xff"}) {
    try {
      match_start(bad, "a");
      ADD_FAILURE() << "no error for " << bad;
    } catch (const PatternError& e) {
      EXPECT_NE(std::string(e.what()).find("offset"), std::string::npos) << e.what();
    }
  }
  // A failure is not cached as a success: the same pattern fails again.
  EXPECT_THROW(match_start("(", "a"), PatternError);
}

TEST(Pattern, LimitStopsCatastrophicBacktracking) {
  const std::string pattern = "(a+)+$";
  const std::string text = std::string(40, 'a') + "!";
  EXPECT_THROW(match_start(pattern, text, kCallerLimits), MatchLimitError);
  // The same pattern with a text it can decide quickly still works under the limit.
  EXPECT_TRUE(match_start(pattern, "aaa", kCallerLimits));
  EXPECT_FALSE(match_start(pattern, "aa!", kCallerLimits));
}

TEST(Pattern, CacheIsBoundedAndStaysCorrect) {
  // Many more patterns than the cache holds, then the first ones again.
  for (std::size_t i = 0; i < kPatternCacheSize * 2; ++i) {
    std::string p = "x" + std::to_string(i) + "\\Z";
    ASSERT_TRUE(match_start(p, "x" + std::to_string(i)));
    ASSERT_FALSE(match_start(p, "x" + std::to_string(i) + "0"));
  }
  EXPECT_TRUE(match_start("x0\\Z", "x0"));
}

TEST(Pattern, ConcurrentMatchingFromManyThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 400; ++i) {
        std::string name = "Sensor" + std::to_string((i + t) % 300);
        // Shared patterns and patterns that evict each other from the cache.
        if (!match_start("Sensor\\w+\\Z", name)) ++wrong;
        if (!match_start(name + "\\Z", name)) ++wrong;
        if (match_start(name + "\\Z", name + "x")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TranslatePattern, OnlyUnescapedZ) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"a\\Z", "a\\z"}, {"a\\\\Z", "a\\\\Z"}, {"(?P<x>\\Z)", "(?P<x>\\z)"},
      {"\\z", "\\z"}, {"a\\", "a\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate_pattern(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace host
