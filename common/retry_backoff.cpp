/*
 * Doubles the pause only while it is at most half the bound, so the doubling cannot overflow.
 */
#include "common/retry_backoff.h"

int64_t RetryBackoff::failed() {
  const int64_t top = longest_ > 0 ? longest_ : 0;
  if (next_ <= 0)
    next_ = first_;
  else if (next_ <= top / 2)
    next_ *= 2;
  else
    next_ = top;
  if (next_ > top) next_ = top;
  return next_;
}
