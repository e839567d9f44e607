// The KM-5 archives: the parameter table, the by-date query, the ring walk, the time
// stamps and qualities of the lines, the resume points; reads against metersim's meter
// with the daemon's clock moved on, and a restart that writes no line twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "tests/support/file_size_limit.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/UniLog.h"
#include "vistpoller/km5/Km5Tables.h"
#include "vistpoller/km5/test_km5.h"

namespace {

using km5test::Bytes;
using km5test::floatBytes;
using km5test::Km5Test;
using km5test::localTime;
using km5test::reply;
using km5test::TestKM5;

TEST(Km5Tables, ArchiveParametersPerModel) {
  struct Case {
    int model;
    std::vector<std::string> taken;
  } cases[] = {
      {1, {"P1", "P2", "T1", "T2", "IM1", "IM2", "IV1", "IQ", "IT"}},
      {3, {"P1", "P2", "P3", "T1", "T2", "T3", "IM1", "IM2", "IV1", "IV3", "IQ", "IT"}},
      {5, {"P1", "P2", "T1", "T2", "T3", "IM1", "IM2", "IV1", "IV2", "IQ", "IT"}},
      {6, {"P1", "P2", "T1", "T2", "IM1", "IM2", "IQ", "IT"}},
      {7, {"P1", "P2", "T1", "T2", "T3", "IM1", "IM2", "IV1", "IV2", "IQ", "IT"}},
  };
  for (const Case& c : cases) {
    const km5::ArchiveParam* row = km5::archiveParams(c.model);
    ASSERT_NE(row, nullptr);
    std::vector<std::string> taken;
    for (int p = 0; p < km5::kArchiveParamCount; ++p) {
      EXPECT_EQ(row[p].place, p + 1);
      if (row[p].present) taken.push_back(row[p].name);
    }
    EXPECT_EQ(taken, c.taken) << c.model;
  }
  EXPECT_EQ(km5::archiveParams(-1), nullptr);
  EXPECT_EQ(km5::archiveParams(8), nullptr);
  EXPECT_EQ(km5::archiveParams(2)[7].kind, 1);  // IM1 is a total
  EXPECT_EQ(km5::archiveParams(2)[4].kind, 0);  // T1 over the interval
  EXPECT_EQ(km5::hourlyCodes().at("IV3"), "A10");
  EXPECT_EQ(km5::dailyCodes().at("ER"), "A56");
}

TEST_F(Km5Test, ByDateQueryBytes) {
  TestKM5& d = make();
  d.answer = [](const Bytes& request) { return reply(request, {0, 0x34, 0x12}); };
  const time_t at = static_cast<time_t>(localTime(2024, 10, 5, 13, 20, 0));
  struct tm l;
  localtime_r(&at, &l);
  EXPECT_EQ(d.getStringNumberByDate(0, l), 0x1234);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(Bytes(d.sent[0].begin() + 4, d.sent[0].begin() + 10), (Bytes{0x34, 0x00, 0x05, 0x10, 0x24, 0x13}));
}

// A scripted ring: archive info from the fields, records stamped by index.
struct Ring {
  Ring(int f, int l, int c, std::function<int64_t(int)> t) : first(f), last(l), count(c), timeOf(std::move(t)) {}
  int first, last, count;
  std::function<int64_t(int)> timeOf;
  std::function<uint8_t(int)> errorByte = [](int) { return 0x85; };
  std::vector<int> asked;
  std::set<int> silent;  // indexes that never answer
  std::set<int> future;  // indexes whose stamp says 2099 (the rest of it right)
  std::set<int> erased;  // indexes whose memory reads all ones

  Bytes answer(const Bytes& request, int model) {
    (void)model;
    const int index = request[6] | request[7] << 8;
    switch (request[4]) {
      case 0x33: {
        Bytes d(25, 0);
        d[1] = static_cast<uint8_t>(first), d[2] = static_cast<uint8_t>(first >> 8);
        d[11] = static_cast<uint8_t>(last), d[12] = static_cast<uint8_t>(last >> 8);
        d[21] = static_cast<uint8_t>(count), d[22] = static_cast<uint8_t>(count >> 8);
        return reply(request, d);
      }
      case 0x34: return reply(request, {0, static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8)});
      case 0x41:
      case 0x37: {
        if (request[4] == 0x41) asked.push_back(index);
        if (silent.count(index)) return {};
        const time_t t = static_cast<time_t>(timeOf(index));
        struct tm l;
        localtime_r(&t, &l);
        Bytes d = {request[4] == 0x37 ? errorByte(index) : uint8_t(0), km5::toBcd(l.tm_mday), km5::toBcd(l.tm_mon + 1),
                   km5::toBcd(l.tm_year - 100), 0, km5::toBcd(l.tm_hour), km5::toBcd(l.tm_min),
                   km5::toBcd(l.tm_sec)};
        if (future.count(index)) d[3] = 0x99;
        if (erased.count(index)) std::fill(d.begin() + 1, d.end(), 0xFF);
        if (request[4] == 0x41)
          for (int k = 0; k < 14; ++k) {
            const Bytes f = floatBytes(static_cast<float>(k + 1) + 0.5f);
            d.insert(d.end(), f.begin(), f.end());
          }
        return reply(request, d);
      }
    }
    return {};
  }
};

TEST_F(Km5Test, RingWrapsAtTheRecordCount) {
  TestKM5& d = make();
  d.model = 2;
  Ring ring{950, 3, 1000, nullptr};
  const int64_t base = clock - 3600 * 100;
  ring.timeOf = [&](int i) { return base + 3600 * (i >= 950 ? i - 950 : i + 51); };
  d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
  ASSERT_TRUE(d.getArchives(km5::kDaily));
  std::vector<int> want;
  for (int i = 950; i <= 1000; ++i) want.push_back(i);
  for (int i = 0; i <= 3; ++i) want.push_back(i);
  EXPECT_EQ(ring.asked, want);
  EXPECT_EQ(d.last_request_DAY[0], ring.timeOf(3));
}

TEST_F(Km5Test, LineTimesOfTotalsAndIntervalValues) {
  struct Case {
    int type;
    int64_t record;
    int64_t interval;
    const char* total;    // the code of IQ
    const char* pressure;  // the code of P1
  } cases[] = {
      {km5::kHourly, localTime(2024, 5, 2, 10, 0), localTime(2024, 5, 2, 9, 0), "A1", "A17"},
      {km5::kDaily, localTime(2024, 5, 2, 0, 0), localTime(2024, 5, 1, 0, 0), "A29", "A45"},
      {km5::kDaily, localTime(2024, 5, 2, 10, 0), localTime(2024, 5, 2, 0, 0), "A29", "A45"},
  };
  for (const Case& c : cases) {
    TestKM5& d = make();
    d.model = 2;
    Ring ring{0, 0, 10, [&](int) { return c.record; }};
    d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
    ASSERT_TRUE(d.getArchives(c.type));
    EXPECT_EQ(archive(c.total), std::vector<std::string>{std::to_string(c.record) + ",192,13.500000"});
    EXPECT_EQ(archive(c.pressure), std::vector<std::string>{std::to_string(c.interval) + ",192,2.500000"});
    for (const char* code : {c.total, c.pressure, "_A57"})
      ::unlink((dir.path() + "/mnt/storage/u/1/tc_archives/" + code).c_str());
  }
}

TEST_F(Km5Test, IntervalNamesOfGvsAndKM56i) {
  struct Case {
    int model;
    const char* type;
    std::vector<std::string> codes, absent;
  } cases[] = {
      {1, "gvs", {"A19", "A22"}, {"A18", "A21"}},
      {7, "heat", {"A18", "A21"}, {"A19", "A22"}},
      {7, "gvs", {"A18", "A21", "A22"}, {}},
  };
  for (const Case& c : cases) {
    TestKM5& d = make();
    d.model = c.model;
    d.systemTypes[0] = c.type;
    Ring ring{0, 0, 10, [&](int) { return clock - 7200; }};
    d.answer = [&](const Bytes& r) { return ring.answer(r, c.model); };
    ASSERT_TRUE(d.getArchives(km5::kHourly));
    for (const std::string& code : c.codes) EXPECT_EQ(archive(code).size(), 1u) << c.model << c.type << code;
    for (const std::string& code : c.absent) EXPECT_TRUE(archive(code).empty()) << c.model << c.type << code;
    for (const char* code : {"A17", "A18", "A19", "A20", "A21", "A22", "A1", "A4", "A6", "A8", "A10", "A12", "A14", "_A57"})
      ::unlink((dir.path() + "/mnt/storage/u/1/tc_archives/" + code).c_str());
  }
}

TEST_F(Km5Test, ErrorRecordQualitiesAndFutureRecords) {
  clock = localTime(2027, 3, 5, 13, 20, 0);  // a board clock that is set bounds the records
  TestKM5& d = make();
  const int64_t base = clock - 10 * 3600;
  Ring ring{0, 4, 10, [&](int i) { return i == 3 ? clock + 2 * 3600 : base + 3600 * i; }};
  ring.errorByte = [](int i) { return static_cast<uint8_t>(i % 2 ? 0x05 : 0x85); };
  d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
  d.GetErrorArchives();
  EXPECT_EQ(archive("_A57"), (std::vector<std::string>{
                                 std::to_string(base) + ",192,5.000000",
                                 std::to_string(base + 3600) + ",0,5.000000",
                                 std::to_string(base + 7200) + ",192,5.000000",
                                 std::to_string(base + 4 * 3600) + ",192,5.000000",
                             }));
  EXPECT_EQ(d.last_request_ERROR[0], base + 4 * 3600) << "the future record does not move it";
  // A future record as the newest one leaves the resume point at the last real record.
  ::unlink((dir.path() + "/mnt/storage/u/1/tc_archives/_A57").c_str());
  TestKM5& e = make();
  Ring ahead{0, 1, 10, [&](int i) { return i == 0 ? base : clock + 3 * 3600; }};
  e.answer = [&](const Bytes& r) { return ahead.answer(r, 2); };
  e.GetErrorArchives();
  EXPECT_EQ(e.last_request_ERROR[0], base);
}

TEST_F(Km5Test, FutureHourlyRecordsAreSkipped) {
  clock = localTime(2027, 3, 5, 13, 20, 0);  // a board clock that is set bounds the records
  TestKM5& d = make();
  d.model = 2;
  Ring ring{0, 1, 10, [&](int i) { return i == 0 ? clock - 3600 : clock + 3601; }};
  d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
  ASSERT_TRUE(d.getArchives(km5::kHourly));
  EXPECT_EQ(archive("A1").size(), 1u);
  EXPECT_EQ(d.last_request_HOUR[0], clock - 3600);

  // A board clock that is not set still bounds the KM-5's records, as it always has, though
  // the meter's clock, two hours ahead of it, would let the record in.
  ::unlink((dir.path() + "/mnt/storage/u/1/tc_archives/A1").c_str());
  clock = localTime(2024, 10, 5, 13, 20, 0);
  TestKM5& e = make();
  e.model = 2;
  e.setMeterClock(clock + 7200);
  Ring unset{0, 1, 10, [&](int i) { return i == 0 ? clock - 3600 : clock + 3601; }};
  e.answer = [&](const Bytes& r) { return unset.answer(r, 2); };
  ASSERT_TRUE(e.getArchives(km5::kHourly));
  EXPECT_EQ(archive("A1").size(), 1u);
  EXPECT_EQ(e.last_request_HOUR[0], clock - 3600);
}

std::map<std::string, std::vector<std::string>> allArchives(const std::string& root, int n);

// The meter's clock is right; one record lies about its date, or a resume point taken from
// a line written before such dates were refused lies past the clock. Nothing lying is
// written or held as a resume point, each lie is logged once, and the true records around
// it are read.
TEST_F(Km5Test, LyingArchiveDatesOfTheMeter) {
  enum Lie { kFuture, kErased, kStoredPastClock };
  struct Case {
    int type;
    Lie lie;
    const char* code;  // a file of the kind
    const char* logged;
  } cases[] = {
      {km5::kHourly, kFuture, "A1", "not written."},  {km5::kHourly, kErased, "A1", "not written."},
      {km5::kHourly, kStoredPastClock, "A1", "Resume point last_request_HOUR"},
      {km5::kDaily, kFuture, "A29", "not written."},  {km5::kDaily, kErased, "A29", "not written."},
      {km5::kDaily, kStoredPastClock, "A29", "Resume point last_request_DAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.lie));
    const std::string file = dir.path() + "/mnt/storage/u/1/tc_archives/" + c.code;
    const int64_t step = c.type == km5::kHourly ? 3600 : 86400;
    const int64_t base = clock - 6 * step;
    for (const auto& f : allArchives(dir.path(), 1))
      ::unlink((dir.path() + "/mnt/storage/u/1/tc_archives/" + f.first).c_str());
    if (c.lie == kStoredPastClock) {
      // A true line, then a 2099 one from before the fix.
      std::ofstream(file) << base + step << ",192,1.000000\n4070908800,192,1.000000\n";
    }
    TestKM5& d = make();
    d.model = 2;
    Ring ring{0, 4, 10, [&](int i) { return base + step * i; }};
    if (c.lie == kFuture) ring.future = {2};
    if (c.lie == kErased) ring.erased = {2};
    d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
    d.setMeterClock(clock);  // as the clock page of the cycle sets it
    ASSERT_TRUE(d.getArchives(c.type));
    std::vector<int64_t> stamps;
    for (const std::string& line : archive(c.code)) stamps.push_back(std::stoll(line));
    for (int64_t t : stamps) {
      if (c.lie != kStoredPastClock || t != 4070908800LL) {
        EXPECT_LE(t, clock);
      }
    }
    const int64_t resume = c.type == km5::kHourly ? d.last_request_HOUR[0] : d.last_request_DAY[0];
    EXPECT_EQ(resume, base + 4 * step);
    if (c.lie == kStoredPastClock) {
      // Resumed after the newest true line: records 2 .. 4 come, 0 and 1 are not asked again.
      EXPECT_EQ(stamps.front(), base + step);
      EXPECT_EQ(std::count(stamps.begin(), stamps.end(), base + 2 * step), 1);
      EXPECT_EQ(std::count(stamps.begin(), stamps.end(), base), 0);
    } else {
      EXPECT_EQ(std::count(stamps.begin(), stamps.end(), base + step), 1);
      EXPECT_EQ(std::count(stamps.begin(), stamps.end(), base + 3 * step), 1);
      EXPECT_EQ(std::count(stamps.begin(), stamps.end(), base + 2 * step), 0);
    }
    std::ifstream log(dir.path() + "/tmp/uni_logs.u.messages.txt");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    int seen = 0;
    for (size_t at = text.find(c.logged); at != std::string::npos; at = text.find(c.logged, at + 1)) ++seen;
    EXPECT_EQ(seen, 1) << text;
  }
}

TEST_F(Km5Test, FailedReadKeepsWhatItWrote) {
  TestKM5& d = make();
  d.model = 2;
  const int64_t base = clock - 10 * 3600;
  Ring ring{0, 5, 10, [&](int i) { return base + 3600 * i; }};
  ring.silent = {3};
  d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
  EXPECT_FALSE(d.getArchives(km5::kDaily));
  EXPECT_EQ(archive("A29").size(), 3u);
  EXPECT_EQ(d.last_request_DAY[0], base + 2 * 3600) << "the records written stay written";
  ring.silent.clear();
  ASSERT_TRUE(d.getArchives(km5::kDaily));
  const std::vector<std::string> lines = archive("A29");
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
}

// Every line of every archive file of heat system n, by file.
std::map<std::string, std::vector<std::string>> allArchives(const std::string& root, int n) {
  std::map<std::string, std::vector<std::string>> out;
  for (const char* code : {"A1", "A4", "A6", "A8", "A12", "A14", "A17", "A18", "A20", "A21", "A29", "A32", "A34",
                           "A36", "A40", "A42", "A45", "A46", "A48", "A49", "_A57"}) {
    std::ifstream in(root + "/mnt/storage/u/" + std::to_string(n) + "/tc_archives/" + code);
    for (std::string s; std::getline(in, s);) out[code].push_back(s);
  }
  return out;
}

// metersim's KM5-2 at the fixture's address, with 30 hours and 4 days of records.
metersim::MeterOptions simulatedKm52() {
  metersim::MeterOptions o;
  o.address = 1234;
  o.model = 2;
  o.hours = 30;
  o.days = 4;
  return o;
}

TEST_F(Km5Test, ArchivesFromTheSimulatedMeterAndARestart) {
  const metersim::MeterOptions o = simulatedKm52();
  make();
  driver->model = 2;
  attachMeter(o);
  clock += 1801;  // the first archive reads come half an hour after start
  driver->run_main();
  auto files = allArchives(dir.path(), 1);
  EXPECT_EQ(files["A1"].size(), 30u);
  EXPECT_EQ(files["A29"].size(), 4u);
  EXPECT_EQ(files["A17"].size(), 30u);
  EXPECT_EQ(files["_A57"].size(), 15u);
  EXPECT_TRUE(driver->archives_ok[0]);

  // A restart two hours later: the resume points come back from the files.
  clock += 2 * 3600;
  make();
  driver->model = 2;
  attachMeter(o);
  EXPECT_EQ(driver->last_request_HOUR[0], static_cast<int64_t>(std::stoll(files["A1"].back())));
  clock += 1801;
  driver->run_main();
  const auto after = allArchives(dir.path(), 1);
  EXPECT_EQ(after.at("A1").size(), 33u);
  for (const auto& f : after)
    EXPECT_EQ(std::set<std::string>(f.second.begin(), f.second.end()).size(), f.second.size()) << f.first;
}

// A meter whose clock runs five days ahead of the board's (set) clock, through the driver's
// whole pass: none of its records, all stamped by its clock, reaches a file or a resume
// point; the lines wait for their time. The clocks a day apart are logged once.
TEST_F(Km5Test, AMeterClockAheadOfTheBoardsWritesNothingPastIt) {
  clock = localTime(2027, 3, 5, 13, 20, 0);  // a board clock that is set
  meterAhead = 5 * 86400;
  make();
  driver->model = 2;
  attachMeter(simulatedKm52());
  clock += 1801;  // the first archive reads come half an hour after start
  driver->run_main();
  clock += 3600;
  driver->run_main();
  const auto files = allArchives(dir.path(), 1);
  for (const auto& f : files)
    for (const std::string& line : f.second) EXPECT_LE(std::stoll(line), clock + 86400) << f.first << " " << line;
  EXPECT_TRUE(files.count("A1") == 0 || files.at("A1").empty()) << "every hour lies days past the board's clock";
  EXPECT_LE(driver->last_request_HOUR[0], clock);
  EXPECT_LE(driver->last_request_DAY[0], clock);
  std::ifstream log(dir.path() + "/tmp/uni_logs.u.messages.txt");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("is later than the board's clock"), std::string::npos) << text;
  size_t drift = 0;
  for (size_t at = text.find("is more than a day away from the board's clock"); at != std::string::npos;
       at = text.find("is more than a day away from the board's clock", at + 1))
    ++drift;
  EXPECT_EQ(drift, 1u) << text;
}

}  // namespace

namespace {

// One archive file cannot grow (a full disk for it alone): the walk ends below the record
// that did not reach it, and the next walk, with room again, brings that record and the
// rest, so the file misses none and holds whole lines only, and the record's other files,
// which took it the first time, take nothing twice. Two error events of one second, the
// second of which fails, hold the point below that second.
TEST_F(Km5Test, AFailedWriteHoldsTheResumePoint) {
  struct Case {
    int type;
    const char* code;
    bool sameSecond;  // records 1 and 2 (the one that fails) share their time
  } cases[] = {{km5::kDaily, "A29", false}, {km5::kErrors, "_A57", false}, {km5::kErrors, "_A57", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.sameSecond ? " same second" : ""));
    for (const auto& f : allArchives(dir.path(), 1))
      ::unlink((dir.path() + "/mnt/storage/u/1/tc_archives/" + f.first).c_str());
    TestKM5& d = make();
    d.model = 2;
    const int64_t step = c.type == km5::kDaily ? 86400 : 3600;
    const int64_t base = clock - 10 * step;
    Ring ring{0, 5, 10, [&](int i) { return base + step * (c.sameSecond && i == 2 ? 1 : i); }};
    ring.errorByte = [](int i) { return static_cast<uint8_t>(i % 2 ? 0x05 : 0x85); };
    d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
    const std::string path = dir.path() + "/mnt/storage/u/1/tc_archives/" + c.code;
    // Old lines larger than every other file and log the walk writes: only this one fills.
    std::string old;
    for (int i = 0; i < 2000; ++i) old += "1,192,1.000000\n";
    write_file(path, old);
    const auto walk = [&] { return c.type == km5::kErrors ? (d.GetErrorArchives(), true) : d.getArchives(c.type); };
    const int64_t& resume = c.type == km5::kErrors ? d.last_request_ERROR[0] : d.last_request_DAY[0];
    {
      testsupport::FileSizeLimit limit(old.size() + 50);  // two lines and part of a third
      ASSERT_TRUE(limit.ok());
      walk();
    }
    std::vector<std::string> lines = archive(c.code);
    ASSERT_EQ(read_file(path).back(), '\n');
    ASSERT_EQ(lines.size(), 2002u);
    EXPECT_EQ(resume, std::stoll(lines.back()) - (c.sameSecond ? 1 : 0))
        << "the resume point stays below the record that failed";
    ASSERT_TRUE(walk());
    lines = archive(c.code);
    ASSERT_EQ(lines.size(), 2006u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(std::stoll(lines[2000 + i]), ring.timeOf(i)) << i;
    EXPECT_EQ(std::set<std::string>(lines.begin() + 2000, lines.end()).size(), 6u);
    EXPECT_EQ(resume, base + 5 * step);
    for (const auto& f : allArchives(dir.path(), 1)) {
      if (f.first == c.code) continue;
      EXPECT_EQ(f.second.size(), 6u) << f.first;
      EXPECT_EQ(std::set<std::string>(f.second.begin(), f.second.end()).size(), f.second.size()) << f.first;
    }
    ::remove(path.c_str());
  }
}

// A restart after a record reached some of its files and not one of them: the resume point
// taken from the files is the newest record they all hold, so the record is read again and
// reaches that file, and no other file takes a line twice. For the error archive, the
// newest second's events are read again: one of two events of one second was lost.
TEST_F(Km5Test, ARestartReadsAgainTheRecordAFileLacks) {
  struct Case {
    int type;
    const char* code;  // the file that lacks the newest record's line
  } cases[] = {{km5::kHourly, "A4"}, {km5::kDaily, "A32"}, {km5::kErrors, "_A57"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    for (const auto& f : allArchives(dir.path(), 1))
      ::unlink((dir.path() + "/mnt/storage/u/1/tc_archives/" + f.first).c_str());
    const int64_t step = c.type == km5::kDaily ? 86400 : 3600;
    const int64_t base = clock - 10 * step;
    // The last two error events share their second.
    Ring ring{0, 5, 10, [&](int i) { return base + step * (c.type == km5::kErrors && i == 5 ? 4 : i); }};
    ring.errorByte = [](int i) { return static_cast<uint8_t>(i % 2 ? 0x05 : 0x85); };
    const auto walk = [&](TestKM5& d) {
      d.model = 2;
      d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
      if (c.type == km5::kErrors) {
        d.GetErrorArchives();
      } else {
        ASSERT_TRUE(d.getArchives(c.type));
      }
    };
    walk(make());
    const auto written = allArchives(dir.path(), 1);
    ASSERT_EQ(written.at(c.code).size(), 6u);
    // The newest record's line did not reach the file before the restart.
    std::string kept;
    for (size_t i = 0; i + 1 < written.at(c.code).size(); ++i) kept += written.at(c.code)[i] + "\n";
    write_file(dir.path() + "/mnt/storage/u/1/tc_archives/" + c.code, kept);
    TestKM5& d = make();
    const int64_t resume =
        c.type == km5::kHourly ? d.last_request_HOUR[0] : c.type == km5::kDaily ? d.last_request_DAY[0]
                                                                                : d.last_request_ERROR[0];
    EXPECT_EQ(resume, c.type == km5::kErrors ? base + 4 * step - 1 : base + 4 * step);
    walk(d);
    EXPECT_EQ(allArchives(dir.path(), 1), written);
  }
}

}  // namespace

namespace {

// One file that keeps failing pass after pass while the board's clock goes on: for a day
// the walk holds at the record that did not reach it and the other files take nothing
// twice; after a day the file is passed over (logged once), the walk and its resume point
// go on, and the file takes the records that come once it has room again.
TEST_F(Km5Test, AFileFailingForADayIsPassedOverAndNoLineComesTwice) {
  TestKM5& d = make();
  d.model = 2;
  const int64_t base = clock - 10 * 86400;
  Ring ring{0, 5, 100, [&](int i) { return base + 86400 * i; }};
  d.answer = [&](const Bytes& r) { return ring.answer(r, 2); };
  const std::string root = dir.path() + "/mnt/storage/u/1/tc_archives/";
  // Old lines past the limit in the failing file only (the search stops at them at once);
  // far more than the logs of every pass grow.
  std::string old;
  for (int i = 0; i < 70000; ++i) old += "1,192,1.000000\n";
  write_file(root + "A32", old);
  const std::string failing = root + "A32: File too large; the line is not written.";
  const std::string passedOver = root + "A32 has failed for more than a day; records it cannot take are passed over.";
  const auto logged = [&](const std::string& part) {
    const std::string text = read_file(dir.path() + "/files");
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  UniLog log(UniLog::kToFile, dir.path() + "/files", "");
  vistfiles::setFilesLog(&log);
  const auto noLineTwice = [&] {
    for (const auto& f : allArchives(dir.path(), 1)) {
      std::vector<std::string> records;
      for (const std::string& line : f.second)
        if (line != "1,192,1.000000") records.push_back(line);
      EXPECT_EQ(std::set<std::string>(records.begin(), records.end()).size(), records.size()) << f.first;
    }
  };
  {
    testsupport::FileSizeLimit limit(old.size());
    ASSERT_TRUE(limit.ok());
    // Six hours apart through the day: the walk holds at record 0, which the others hold.
    for (int pass = 0; pass < 4; ++pass) {
      EXPECT_FALSE(d.getArchives(km5::kDaily)) << pass;
      EXPECT_EQ(d.last_request_DAY[0], 0) << pass;
      EXPECT_EQ(archive("A29").size(), 1u) << pass;
      clock += 6 * 3600;
    }
    EXPECT_EQ(logged(failing), 1u);
    EXPECT_EQ(logged(passedOver), 0u);
    // A day and a second after the first failure: passed over, the walk goes on.
    clock += 1;
    ring.last = 7;
    EXPECT_TRUE(d.getArchives(km5::kDaily));
    EXPECT_EQ(d.last_request_DAY[0], ring.timeOf(7));
    EXPECT_EQ(archive("A29").size(), 8u);
    clock += 6 * 3600;
    ring.last = 8;
    EXPECT_TRUE(d.getArchives(km5::kDaily));
    EXPECT_EQ(d.last_request_DAY[0], ring.timeOf(8));
    EXPECT_EQ(logged(passedOver), 1u);
    EXPECT_EQ(logged(failing), 1u);
    noLineTwice();
  }
  EXPECT_EQ(read_file(root + "A32"), old) << "the failing file kept whole lines";
  // Room again: the next record reaches every file, the passed-over ones stay passed over.
  clock += 86400;
  ring.last = 9;
  EXPECT_TRUE(d.getArchives(km5::kDaily));
  std::vector<std::string> lines = archive("A32");
  ASSERT_EQ(lines.size(), 70001u);
  EXPECT_EQ(std::stoll(lines.back()), ring.timeOf(9));
  EXPECT_EQ(archive("A29").size(), 10u);
  noLineTwice();
  vistfiles::setFilesLog(nullptr);
}

}  // namespace
