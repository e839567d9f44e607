/*
 * Supplies the meters' time and splits it into local hours, midnights and places on an event grid.
 * Local times go through archive_dates, while the grid is integer arithmetic on UTC seconds and
 * needs no zone.
 */
#include "standins/metersim/sim_clock.h"

#include <cstdio>

#include "common/archive_dates.h"

namespace metersim {

// The host's time is kept so that a running clock can add what has passed since.
Clock::Clock(Mode mode, int64_t start) : m_mode(mode), m_start(start), m_hostAtStart(time(nullptr)) {}

int64_t ParseLocalTime(const std::string& text) {
  struct tm t = {};
  char tail = 0;
  // The extra %c catches trailing text: it makes the count 7, and the text is refused.
  if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
             &t.tm_sec, &tail) != 6)
    return -1;
  if (t.tm_year < 2000 || t.tm_year > 2099 || t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 ||
      t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59 || t.tm_hour < 0 || t.tm_min < 0 || t.tm_sec < 0)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = 0;
  return archive_dates::LocalSeconds(&t);
}

bool Clock::Parse(const std::string& text, Clock* out, std::string* error) {
  if (text == "host") {
    *out = Clock(Mode::Host, 0);
    return true;
  }
  const size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  if (colon != std::string::npos && (kind == "fixed" || kind == "start")) {
    const int64_t t = ParseLocalTime(text.substr(colon + 1));
    if (t != -1) {
      *out = Clock(kind == "fixed" ? Mode::Fixed : Mode::Running, t);
      return true;
    }
  }
  *error = "clock must be host, fixed:YYYY-MM-DDTHH:MM:SS or start:YYYY-MM-DDTHH:MM:SS";
  return false;
}

int64_t Clock::Now() const {
  switch (m_mode) {
    case Mode::Host: return time(nullptr);
    case Mode::Fixed: return m_start;
    case Mode::Running: return m_start + (time(nullptr) - m_hostAtStart);
  }
  return time(nullptr);
}

struct tm LocalTm(int64_t t) {
  struct tm out = {};
  archive_dates::LocalFields(t, &out);
  return out;
}

int64_t LocalMidnight(int64_t t) {
  struct tm b = LocalTm(t);
  b.tm_hour = b.tm_min = b.tm_sec = 0;
  // Summer time is left open, as midnight may lie across a change from t.
  b.tm_isdst = -1;
  return archive_dates::LocalSeconds(&b);
}

int64_t HourStart(int64_t t) {
  struct tm b = LocalTm(t);
  b.tm_min = b.tm_sec = 0;
  b.tm_isdst = -1;
  return archive_dates::LocalSeconds(&b);
}

int64_t EventPlace(int64_t t, int64_t step, int64_t offset) {
  const int64_t d = t - offset;
  // Rounds down before the offset too, where plain division would round towards zero: t = 0 gives
  // place -1, the event at -1800.
  return d >= 0 ? d / step : -((-d + step - 1) / step);
}

int64_t EventTimeOf(int64_t place, int64_t step, int64_t offset) { return place * step + offset; }

// Place -1 modulo 5 gives 4, where % alone gives -1.
int PlaceMod(int64_t place, int n) { return static_cast<int>((place % n + n) % n); }

}  // namespace metersim
