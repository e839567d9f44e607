// The clock of the simulated meters: the host's clock, a fixed moment, or a moment that
// runs on from a given start. Times in the texts are local ("2026-06-25T12:15:30").
#pragma once

#include <ctime>
#include <string>

namespace metersim {

class Clock {
 public:
  enum class Mode { Host, Fixed, Running };
  Clock() = default;
  Clock(Mode mode, time_t start);

  // "host", "fixed:<time>" or "start:<time>"; false (and `error`) on anything else.
  static bool Parse(const std::string& text, Clock* out, std::string* error);
  time_t Now() const;

 private:
  Mode m_mode = Mode::Host;
  time_t m_start = 0;
  time_t m_hostAtStart = 0;
};

// The local calendar fields of t.
struct tm LocalTm(time_t t);
// Local midnight that begins the day of t.
time_t LocalMidnight(time_t t);

// Local time of "YYYY-MM-DDTHH:MM:SS"; -1 when the text is not such a time.
time_t ParseLocalTime(const std::string& text);

// The local start of the hour that contains t.
time_t HourStart(time_t t);

}  // namespace metersim
