/*
 * Checks that the JSON reader refuses text nested too deeply before any recursion, and accepts
 * just the forms it promises. The depth cases run on a thread with a 64 KiB stack, so a reader
 * that recursed into deep text would crash the program instead of passing; the others run on the
 * test's own thread.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using jsontext::kMaxDepth;
using jsontext::read;

// The scalar in the middle adds no level, so the depth is `levels` times the brackets in `open`:
// 5000 rounds of a list holding a map nest 10000 deep.
std::string nested(int levels, const char* open = "[", const char* close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += "1";
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Runs `body` on a thread with a stack of `bytes`, as the smallest threads of the programs
// have (the meter daemons' 64 KiB); a recursion past it ends the test program.
void on_small_stack(std::size_t bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so the
  // body travels through the argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &body), 0);
  pthread_attr_destroy(&attr);
  // The thread uses `body` and the caller's locals by reference, so they must outlive it; the join
  // also makes its results visible to the caller.
  pthread_join(t, nullptr);
}

TEST(JsonRead, DeepTextIsRefusedOnASmallStackWithoutRecursingIntoIt) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"lists at the limit", nested(kMaxDepth), true},
      {"maps at the limit", nested(kMaxDepth, "{\"a\":", "}"), true},
      {"one list too deep", nested(kMaxDepth + 1), false},
      {"one map too deep", nested(kMaxDepth + 1, "{\"a\":", "}"), false},
      {"750 lists, a 1.5 KB frame", nested(750), false},
      {"100000 open lists, never closed", std::string(100000, '['), false},
      {"mixed, deep", nested(5000, "[{\"k\":", "}]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as the wrong answer, so a thread that never ran cannot pass for a success.
    bool ok = !c.ok;
    std::string errors;
    on_small_stack(64 * 1024, [&] {
      // Declared inside the thread so that destroying the nested value, which recurses as well,
      // also happens on the small stack.
      Json::Value v;
      ok = read(c.text, &v, &errors);
    });
    EXPECT_EQ(ok, c.ok) << errors;
    if (!c.ok) {
      EXPECT_FALSE(errors.empty());
    }
  }
}

TEST(JsonRead, BracketsInsideStringsDoNotCount) {
  Json::Value v;
  const std::string deep_text = "[\"" + std::string(500, '[') + "\\\"{{{\"]";
  ASSERT_TRUE(read(deep_text, &v));
  EXPECT_EQ(v[0].asString(), std::string(500, '[') + "\"{{{");
  EXPECT_EQ(jsontext::nesting_depth(deep_text), 1);
  // The scan does not need valid JSON: two values in a row simply give the deeper of the two.
  EXPECT_EQ(jsontext::nesting_depth("[[]] [[[]]]"), 3);
  EXPECT_EQ(jsontext::nesting_depth(std::string(1000, '{'), 10), 11);  // stops past the limit
}

TEST(JsonRead, ReadsWhatThePeersWriteAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"[\"ping\", 1, 2.5, null, true, {\"a\": [NaN, Infinity, -Infinity]}]", true},
      {"\"just a text\"", true},
      {"  {\"a\": 1}\n", true},
      {"{\"a\": 1} trailing", false},
      {"{\"a\": 1}{\"b\": 2}", false},
      {"{\"a\": }", false},
      {"", false},
      {"[1, 2", false},
      {"// a comment\n{\"a\": 1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value v;
    std::string errors;
    EXPECT_EQ(read(c.text, &v, &errors), c.ok) << errors;
  }
  Json::Value v;
  ASSERT_TRUE(read("[NaN]", &v));
  EXPECT_TRUE(std::isnan(v[0].asDouble()));

  jsontext::ReadOptions comments;
  comments.allow_comments = true;
  ASSERT_TRUE(read("// a comment\n{\"a\": /* one */ 1}", &v, nullptr, comments));
  EXPECT_EQ(v["a"].asInt(), 1);

  jsontext::ReadOptions shallow;
  // A limit other than kMaxDepth takes the path that builds its settings for the call instead of
  // sharing the static ones.
  shallow.max_depth = 2;
  EXPECT_TRUE(read("[[1]]", &v, nullptr, shallow));
  EXPECT_FALSE(read("[[[1]]]", &v, nullptr, shallow));
}

}  // namespace
