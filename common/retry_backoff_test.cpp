#include "common/retry_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RetryBackoffTest, DoublesUpToTheBoundAndStartsOverAfterASuccess) {
  struct Case {
    int64_t first, longest;
    std::vector<int64_t> pauses;
  };
  const Case cases[] = {
      {2, 60, {2, 4, 8, 16, 32, 60, 60}},
      {2, 3, {2, 3, 3}},      // a bound that is no power of two of the first pause
      {5, 2, {2, 2}},         // a period shorter than the first pause
      {2, 0, {0, 0}},         // no period: no pause
      {1000000, 2592000000000, {1000000, 2000000, 4000000}},  // thirty days in µs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.longest);
    RetryBackoff b(c.first, c.longest);
    for (int64_t want : c.pauses) EXPECT_EQ(b.failed(), want);
    b.succeeded();
    EXPECT_EQ(b.failed(), c.pauses.front());
  }
}

TEST(RetryBackoffTest, ANewBoundCutsTheNextPause) {
  RetryBackoff b(2, 100);
  for (int i = 0; i < 6; ++i) b.failed();  // 64
  b.setLongest(10);
  EXPECT_EQ(b.failed(), 10);
}

}  // namespace
