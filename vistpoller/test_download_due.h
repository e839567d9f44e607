// Tests of the VIST makes' download schedule, which both drivers share: due an hour after the
// last download was found due, the first 600 s after start, and at once when the board's
// clock was set back past the mark the driver keeps.
#pragma once

#include <cstdint>

struct DownloadDueStep {
  const char* name;
  int64_t advance;  // the board's clock moves by this before the step's question
  bool due;
};

// From the driver's construction on.
const DownloadDueStep kDownloadDueSteps[] = {
    {"at start", 0, false},
    {"600 s after start (equal)", 600, false},
    {"past them", 1, true},
    {"set back by less than the time since the mark", -100, false},
    {"set back by days", -3 * 86400, true},
    {"set back to just past the mark", -3001, true},
    {"clock forward by days", 3 * 86400, true},
    {"within the hour", 100, false},
};
