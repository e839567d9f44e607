#include "meterd/daemon/ArchiveDateGuard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "common/archive_dates.h"
#include "meterd/daemon/logger.h"
#include "tests/support/test_tempdir.h"

namespace {

using archive_dates::Verdict;

// The logger keeps 127 characters of a message: every date warning of the guard, with a
// meter id of 36 characters and the longest dates, keeps its verdict (it comes first) and
// reaches the log whole.
TEST(ArchiveDateGuardText, EveryDateWarningFitsTheLoggersLineWithItsVerdict) {
  const char* before = getenv("TZ");
  const std::string saved = before ? before : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string id(36, 'f');  // as long as a UUID, "0f8fad5b-d9cb-469f-a165-70867728950e"
  // Every date shows 19 characters ("2037-12-31 23:59:59": within a 32-bit time_t, where
  // a date past it shows as its number, which is shorter).
  const int64_t latest = 2145916799LL;
  const int64_t noDate = std::numeric_limits<long>::min();  // the longest number a record can carry
  struct Case {
    std::string text, verdict;
  };
  std::vector<Case> cases;
  for (const char* verdict : {"Not written", "Passed over"})
    for (int64_t interval : {3600LL, 86400LL, 31LL * 86400})
      for (Verdict v : {Verdict::kFuture, Verdict::kAheadOfBoard, Verdict::kCannotBe})
        cases.push_back({ArchiveDateGuard::RecordWarning(verdict, id, interval, v == Verdict::kCannotBe ? noDate : latest,
                                                         v, latest, latest),
                         verdict});
  for (const char* verdict : {"Resume point dropped", "Resume point clamped"})
    for (const char* kind : {"hourly", "daily"})
      for (Verdict v : {Verdict::kFuture, Verdict::kAheadOfBoard})
        cases.push_back({ArchiveDateGuard::ResumePointWarning(verdict, id, kind, latest, v, latest, latest), verdict});
  cases.push_back({ArchiveDateGuard::DriftWarning(id, latest, latest), "Meter clock more than a day off"});

  TempDir tmp;
  const std::string file = tmp.path() + "/log";
  logger log(file.c_str(), false);
  for (const Case& c : cases) {
    EXPECT_LE(c.text.size(), 127u) << c.text;
    EXPECT_EQ(c.text.find(c.verdict + ":"), 0u) << c.text;
    EXPECT_NE(c.text.find(id), std::string::npos) << c.text;
    log.addWarning("%s", c.text.c_str());
    const std::string all = read_file(file);
    ASSERT_GE(all.size(), c.text.size() + 1);
    EXPECT_EQ(all.substr(all.size() - c.text.size() - 1), c.text + "\n") << "cut by the logger";
  }
  // The texts name what they say (2030-01-01 00:00: a date on every board).
  const int64_t y2030 = 1893456000LL, board = 1797584400LL;
  EXPECT_EQ(ArchiveDateGuard::RecordWarning("Not written", "m", 3600, y2030, Verdict::kAheadOfBoard, y2030, board),
            "Not written: hourly record 2030-01-01 00:00:00 of m, past board clock 2026-12-18 09:00:00");
  EXPECT_EQ(ArchiveDateGuard::RecordWarning("Not written", "m", 86400, y2030, Verdict::kFuture, board, 0),
            "Not written: daily record 2030-01-01 00:00:00 of m, past meter clock 2026-12-18 09:00:00");
  EXPECT_EQ(ArchiveDateGuard::RecordWarning("Passed over", "m", 31 * 86400, -1, Verdict::kCannotBe, 0, 0),
            "Passed over: monthly record -1 of m, a date that cannot be");
  EXPECT_EQ(ArchiveDateGuard::ResumePointWarning("Resume point dropped", "m", "daily", y2030, Verdict::kFuture, board,
                                                 0),
            "Resume point dropped: daily 2030-01-01 00:00:00 of m, past meter clock 2026-12-18 09:00:00");
  EXPECT_EQ(ArchiveDateGuard::ResumePointWarning("Resume point clamped", "m", "hourly", y2030,
                                                 Verdict::kAheadOfBoard, 0, board),
            "Resume point clamped: hourly 2030-01-01 00:00:00 of m, past board clock 2026-12-18 09:00:00");
  EXPECT_EQ(ArchiveDateGuard::DriftWarning("m", y2030, board),
            "Meter clock more than a day off: m reads 2030-01-01 00:00:00, board 2026-12-18 09:00:00");
  if (before) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
