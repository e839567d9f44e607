// The pause before the next try of a connection that keeps failing: `first` after the
// first failure, doubled after each further one, never more than `longest`; a success
// starts over. Only the arithmetic: the caller waits (through a wait that ends on a stop).
//
// One owner thread.
#pragma once

#include <cstdint>

class RetryBackoff {
 public:
  RetryBackoff(int64_t first, int64_t longest) : first_(first), longest_(longest) {}

  // Counts a failure; returns the pause before the next try (the units of the constructor).
  int64_t failed();
  void succeeded() { next_ = 0; }
  // The bound may change with the settings; a pause already past it is cut down to it.
  void setLongest(int64_t longest) { longest_ = longest; }
  int64_t longest() const { return longest_; }

 private:
  int64_t first_;
  int64_t longest_;
  int64_t next_ = 0;
};
