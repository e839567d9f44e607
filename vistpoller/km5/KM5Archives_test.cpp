// The KM-5 archives: the parameter table, the by-date query, the ring walk, the time
// stamps and qualities of the lines, the resume points; reads against metersim's meter
// with the daemon's clock moved on, and a restart that writes no line twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <set>

#include "tests/support/file_size_limit.h"
#include "vistpoller/ArchiveFile.h"
#include "vistpoller/test_one_file_fails.h"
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
    clearArchives();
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
    clearArchives();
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
  clearArchives();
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
  clearArchives();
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
    clearArchives();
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

// The walks' kept state of the meter: the ledger files beside its heat systems' folders.
std::map<std::string, std::string> ledgerFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root + "/mnt/storage/u"))
    if (e.path().filename().string().compare(0, 7, "ledger_") == 0)
      out[e.path().filename().string()] = read_file(e.path().string());
  return out;
}

// A read that ends on a record the meter does not give keeps what it wrote, and the walk's
// state says so at once: the next read, in this process or after a power cut, starts after
// it.
TEST_F(Km5Test, FailedReadKeepsWhatItWrote) {
  const int64_t base = clock - 10 * 3600;
  Ring ring{0, 5, 10, [&](int i) { return base + 3600 * i; }};
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "one process");
    clearArchives();
    make().model = 2;
    driver->answer = [&](const Bytes& r) { return ring.answer(r, 2); };
    ring.silent = {3};
    EXPECT_FALSE(driver->getArchives(km5::kDaily));
    EXPECT_EQ(archive("A29").size(), 3u);
    EXPECT_EQ(driver->last_request_DAY[0], base + 2 * 3600) << "the records written stay written";
    if (restart) {
      // The power goes: what the files and the walks' state hold now is what is left.
      const std::map<std::string, std::string> kept = ledgerFiles(dir.path());
      driver.reset();
      for (const auto& f : kept) write_file(dir.path() + "/mnt/storage/u/" + f.first, f.second);
      make().model = 2;
      driver->answer = [&](const Bytes& r) { return ring.answer(r, 2); };
      EXPECT_EQ(driver->last_request_DAY[0], base + 2 * 3600);
    }
    ring.silent.clear();
    ASSERT_TRUE(driver->getArchives(km5::kDaily));
    const std::vector<std::string> lines = archive("A29");
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
  }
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

// One archive file cannot grow in a walk (a full disk for it alone, with room for two lines
// and part of a third): every other file takes every record of the walk, the file keeps
// whole lines, and the next walk, with room again, brings it the records it lacks, in time
// order and each once, while the others take nothing twice. Two error events of one second,
// the second of which fails, are read again from their second: the file then holds both.
TEST_F(Km5Test, AFileThatFailsInAWalkHoldsNoOtherBack) {
  struct Case {
    int type;
    const char* code;
    bool sameSecond;  // records 1 and 2 (the one that fails) share their time
  } cases[] = {{km5::kDaily, "A29", false}, {km5::kErrors, "_A57", false}, {km5::kErrors, "_A57", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.sameSecond ? " same second" : ""));
    clearArchives();
    TestKM5& d = make();
    d.model = 2;
    const int64_t step = c.type == km5::kDaily ? 86400 : 3600;
    const int64_t walkStep = c.type == km5::kDaily ? 86400 : 1;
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
    const int64_t& point = c.type == km5::kErrors ? d.last_request_ERROR[0] : d.last_request_DAY[0];
    {
      testsupport::FileSizeLimit limit(old.size() + 50);  // two lines and part of a third
      ASSERT_TRUE(limit.ok());
      walk();
    }
    std::vector<std::string> lines = archive(c.code);
    ASSERT_EQ(read_file(path).back(), '\n');
    ASSERT_EQ(lines.size(), 2002u);
    EXPECT_EQ(point, ring.timeOf(2) - walkStep) << "the point stays below the record the file lacks";
    const auto first = allArchives(dir.path(), 1);
    for (const auto& f : first)
      if (f.first != c.code) {
        EXPECT_EQ(f.second.size(), 6u) << f.first << ": held back by the failing file";
      }
    ASSERT_TRUE(walk());
    lines = archive(c.code);
    ASSERT_EQ(lines.size(), 2006u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(std::stoll(lines[2000 + i]), ring.timeOf(i)) << i;
    EXPECT_EQ(std::set<std::string>(lines.begin() + 2000, lines.end()).size(), 6u);
    EXPECT_EQ(point, base + 5 * step);
    for (const auto& f : allArchives(dir.path(), 1))
      if (f.first != c.code) {
        EXPECT_EQ(f.second, first.at(f.first)) << f.first;
      }
  }
}

// A restart after a record reached some of its files and not one of them: the power went
// while the walk was writing (the walks' state is the one kept before it), or the meter
// comes to the ledger with files written before (no state at all: the point is the newest
// record every file of the walk holds, each line's time taken back to its record's). The
// record is read again and reaches the file that lacks it; no file takes a line twice. One
// row for each kind of file: hourly and daily totals, values over the record's interval
// (lines one period earlier), and error events, the last two of one second.
TEST_F(Km5Test, ARestartReadsAgainWhatAFileLacks) {
  struct Case {
    int type;
    const char* code;  // the file that lacks the newest record's line
  } cases[] = {{km5::kHourly, "A4"},  {km5::kHourly, "A17"}, {km5::kDaily, "A32"},
               {km5::kDaily, "A36"},  {km5::kDaily, "A45"},  {km5::kErrors, "_A57"}};
  for (const Case& c : cases)
    for (bool keptState : {true, false}) {
      SCOPED_TRACE(std::string(c.code) + (keptState ? ": power cut in the walk" : ": no state kept"));
      clearArchives();
      const int64_t step = c.type == km5::kDaily ? 86400 : 3600;
      const int64_t base = clock - 10 * step;
      Ring ring{0, 3, 10, [&](int i) { return base + step * (c.type == km5::kErrors && i == 5 ? 4 : i); }};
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
      const std::map<std::string, std::string> before = ledgerFiles(dir.path());
      ring.last = 5;
      walk(*driver);
      const auto written = allArchives(dir.path(), 1);
      ASSERT_EQ(written.at(c.code).size(), 6u);
      // The newest record's line did not reach the file before the restart.
      std::string kept;
      for (size_t i = 0; i + 1 < written.at(c.code).size(); ++i) kept += written.at(c.code)[i] + "\n";
      write_file(dir.path() + "/mnt/storage/u/1/tc_archives/" + c.code, kept);
      for (const auto& f : ledgerFiles(dir.path())) ::unlink((dir.path() + "/mnt/storage/u/" + f.first).c_str());
      if (keptState)
        for (const auto& f : before) write_file(dir.path() + "/mnt/storage/u/" + f.first, f.second);
      walk(make());
      EXPECT_EQ(allArchives(dir.path(), 1), written);
    }
}

// The archive type of a KM-5 file, and the time of the record a line of it belongs to.
int typeOfFile(const std::string& code) {
  const int number = code[0] == 'A' ? std::atoi(code.c_str() + 1) : 0;
  return number == 0 ? km5::kErrors : number <= 28 ? km5::kHourly : km5::kDaily;
}
int64_t recordTimeOf(const std::string& code, const std::string& line) {
  const int number = code[0] == 'A' ? std::atoi(code.c_str() + 1) : 0;
  const int64_t t = std::stoll(line);
  if (number >= 17 && number <= 22) return t + 3600;   // values over the hour before
  if (number >= 45 && number <= 50) return t + 86400;  // over the day before (midnight records)
  return t;
}

// One archive file fails while metersim's KM5-2 goes on pass after pass (each pass the
// hourly walk with its error walks, and the daily walk), against a control run on the same
// meter with no file failing:
// - once: for one pass of an hour, in one process (no room for a line) or across a restart
//   after every pass (another process keeps the file's lock);
// - for good: locked pass after pass, twenty hours apart with a restart after every pass,
//   until it is passed over, then free again.
// What the files hold then: expectOnlyWhatItWasPassedOverForLacking. The simulated meter
// keeps its error events an hour apart only as they come: those of a pass are gone in the
// next, and a file that failed once lacks them.
class Km5FailingFile : public Km5Test, public ::testing::WithParamInterface<FailingFile> {
 protected:
  static constexpr int kOncePasses = 4;
  // Failing for good, the passes are twenty hours apart, a restart more often than daily:
  // the meter's error events stay as they were (ten of them, two hours apart, a pass).
  static constexpr int64_t kLongPass = 20 * 3600;
  static constexpr int kMostFailingPasses = 8;
  // `passes` passes; `failing` (none: nullptr) fails in pass 1 (kOnce, kOnceAcrossRestarts),
  // or (kForGood) from pass 1 on up to the pass in which it is passed over, and `passes`
  // counts the passes after that one. `held` takes the meter's records after each pass.
  WalkRun walk(int passes, const char* failing, FileFault fault, std::vector<std::map<int, std::set<int64_t>>>* held) {
    clearArchives();
    // Half past ten at night: pass 1, the first that fails, brings a daily record too.
    clock = localTime(2024, 10, 5, 22, 20, 0);
    WalkRun run;
    const std::string folder = dir.path() + "/mnt/storage/u/1/tc_archives/";
    const std::string path = failing ? folder + failing : "";
    const std::string logPath = dir.path() + "/files" + (failing ? failing : "");
    ::unlink(logPath.c_str());
    UniLog log(UniLog::kToFile, logPath, "");
    vistfiles::setFilesLog(&log);
    int requests = 0;
    const auto connect = [&] {
      make();
      driver->model = 2;
      driver->getNetaddrFromConfig();
      // Its hourly ring holds more than a long pass's records.
      metersim::MeterOptions o = simulatedKm52();
      o.hours = fault == FileFault::kForGood ? 30 : 12;
      attachMeter(o);
      const auto answer = driver->answer;
      driver->answer = [&requests, answer](const Bytes& r) {
        if (r[4] == km5::kCmdRecord || r[4] == km5::kCmdErrorRecord) ++requests;
        return answer(r);
      };
    };
    connect();
    // The file too large to grow under the size limit; its old lines come after the walks
    // took their points, which they would otherwise fall back to.
    if (failing && fault == FileFault::kOnce) write_file(path, OneFileFails::OldLines());
    const bool forGood = failing && fault == FileFault::kForGood;
    for (int pass = 0; pass < (forGood && run.passedOver < 0 ? kMostFailingPasses : passes); ++pass) {
      clock += fault == FileFault::kForGood ? kLongPass : 3600;
      if (pass > 0 && fault != FileFault::kOnce) connect();
      requests = 0;
      {
        PassFault fails(run, pass, path, fault);
        EXPECT_TRUE(driver->getArchives(km5::kHourly)) << pass;
        EXPECT_TRUE(driver->getArchives(km5::kDaily)) << pass;
      }
      if (run.passEnded(archiveRecordLines(folder), requests, read_file(logPath), path)) passes += pass + 1;
      held->emplace_back();
      for (const int type : {km5::kHourly, km5::kDaily, km5::kErrors})
        for (const auto& r : meter->Records(type, 0)) held->back()[type].insert(static_cast<int64_t>(r.time));
    }
    vistfiles::setFilesLog(nullptr);
    return run;
  }
};

TEST_P(Km5FailingFile, HoldsNoOtherFileBackAndLacksOnlyWhatItWasPassedOverFor) {
  const FailingFile row = GetParam();
  std::vector<std::map<int, std::set<int64_t>>> held, heldInControl;
  const WalkRun run = walk(row.fault == FileFault::kForGood ? 2 : kOncePasses, row.code, row.fault, &held);
  const WalkRun control = walk(static_cast<int>(run.files.size()), nullptr, row.fault, &heldInControl);
  std::vector<std::string> gone;
  if (row.fault != FileFault::kForGood)
    for (const std::string& line : linesLess(control.files[1].at(row.code), control.files[0].at(row.code)))
      if (!held[2].at(typeOfFile(row.code)).count(recordTimeOf(row.code, line))) gone.push_back(line);
  // A day of hourly records read again, or of error events read again by both error walks.
  expectOnlyWhatItWasPassedOverForLacking(run, control, row, gone, 30,
                                          [&](const std::string& line) { return recordTimeOf(row.code, line); });
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfFile, Km5FailingFile,
                         ::testing::ValuesIn(failingFileRows({"A4", "A17", "A32", "A45", "_A57"}, {"A4", "A32", "_A57"})),
                         failingFileName);

}  // namespace
