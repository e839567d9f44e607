// The clock of the simulated meters: the host's clock, a fixed moment, or a moment that
// runs on from a given start. Times in the texts are local ("2026-06-25T12:15:30"). Times are
// 64-bit seconds on every board, so a meter can be set past 2038 where time_t is 32-bit.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace metersim {

class Clock {
 public:
  enum class Mode { Host, Fixed, Running };
  Clock() = default;
  Clock(Mode mode, int64_t start);

  // "host", "fixed:<time>" or "start:<time>"; false (and `error`) on anything else.
  static bool Parse(const std::string& text, Clock* out, std::string* error);
  int64_t Now() const;

 private:
  Mode m_mode = Mode::Host;
  int64_t m_start = 0;
  int64_t m_hostAtStart = 0;
};

// The local calendar fields of t.
struct tm LocalTm(int64_t t);
// Local midnight that begins the day of t.
int64_t LocalMidnight(int64_t t);

// Local time of "YYYY-MM-DDTHH:MM:SS"; -1 when the text is not such a time.
int64_t ParseLocalTime(const std::string& text);

// The local start of the hour that contains t.
int64_t HourStart(int64_t t);

// The fixed grid of the simulated event journals: one place every `step` seconds at `offset`
// past a multiple of `step` (UTC), numbered from the epoch. An event on it keeps its time and,
// coded from its place, its code at every clock the journal is read at: new events come at
// the newest end, the oldest fall off. The two-hour grid of most makes lies at half past
// every odd hour (01:30, 03:30 .. 23:30 UTC).
const int64_t kEventStep = 7200, kEventOffset = 5400;
// The place of the newest grid time at or before t, and the time of a place.
int64_t EventPlace(int64_t t, int64_t step = kEventStep, int64_t offset = kEventOffset);
int64_t EventTimeOf(int64_t place, int64_t step = kEventStep, int64_t offset = kEventOffset);
// `place` modulo n, from 0 to n - 1 (places before the epoch too).
int PlaceMod(int64_t place, int n);

}  // namespace metersim
