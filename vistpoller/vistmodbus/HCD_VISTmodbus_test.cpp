// The VIST-Modbus driver against metersim's vis-t-modbus meter on a socat pair, in
// process, with the daemon's clock injected: passes, values of every heat system,
// "Connected", the archive download and hand-over, faults and recovery.
#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_faults.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/vis-t-modbus.h"
#include "tests/support/test_pty.h"
#include "tests/support/wait_until.h"
#include "common/stop_request.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/test_download_due.h"
#include "vistpoller/test_exit_request.h"
#include "vistpoller/test_one_file_fails.h"
#include "vistpoller/vistmodbus/VISTmodbus_base.h"
#include "vistpoller/vistmodbus/test_vistmodbus_root.h"

namespace {

const char* kMeterTime = "2026-06-25T12:15:30";

class VistModbusDriver : public VistModbusRoot {
 protected:
  void SetUp() override {
    VistModbusRoot::SetUp();
    pair.reset(new SocatPair(dir.path()));
    simFd = open(pair->b.c_str(), O_RDWR | O_NOCTTY);
    metersim::SetRawLine(simFd, 9600);
    clock.reset(new metersim::Clock(metersim::Clock::Mode::Fixed, metersim::ParseLocalTime(kMeterTime)));
    now = metersim::ParseLocalTime(kMeterTime);
    vist::setClock([this] { return now; });
    vist::setSleeper([this](unsigned s) { now += s; });
  }
  void TearDown() override {
    if (line) line->Stop();
    line.reset();
    if (simFd >= 0) close(simFd);
    if (fd >= 0) close(fd);
    VistModbusRoot::TearDown();
  }
  void startMeter(int address, int systems, int hours, const std::vector<std::string>& faults = {}) {
    line.reset(new metersim::Line(*metersim::FindMake("vis-t-modbus"), simFd, metersim::LineOptions()));
    metersim::MeterOptions o;
    o.address = address;
    o.clock = clock.get();
    o.systems = systems;
    o.hours = hours;
    line->AddMeter(address, metersim::FindMake("vis-t-modbus")->NewMeter(o));
    for (const std::string& f : faults) {
      metersim::FaultRule rule;
      std::string error;
      ASSERT_TRUE(metersim::ParseFault(f, &rule, &error)) << error;
      line->AddFault(rule);
    }
    line->Start();
    fd = openSerialPort(pair->a);
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  void stopMeter() {
    line->Stop();
    line.reset();
    if (fd >= 0) close(fd);
    fd = -1;
  }
  HCD_VISTmodbus& meter(int address) {
    HCD_VISTmodbus& d = make();
    d.tc_sernum = static_cast<uint32_t>(address);
    d.set_tty(fd);
    return d;
  }
  int lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  std::unique_ptr<SocatPair> pair;
  int simFd = -1, fd = -1;
  std::unique_ptr<metersim::Clock> clock;
  std::unique_ptr<metersim::Line> line;
  int64_t now = 0;
};

TEST_F(VistModbusDriver, PassReadsEveryHeatSystemAndTheArchive) {
  startMeter(5, 3, 5);
  HCD_VISTmodbus& d = meter(5);
  now += 601;  // the first download is due 600 s after construction
  d.run_main();
  EXPECT_EQ(d.subsystemCount, 3);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(item(n, "_DriverStatus"), "6\n");
    EXPECT_EQ(item(n, "Connected"), "1\n");
    EXPECT_EQ(item(n, "T1"), std::to_string(70 + n - 1) + ".000000\n");
    EXPECT_EQ(item(n, "T2"), std::to_string(60 + n - 1) + ".000000\n");
    EXPECT_EQ(item(n, "P1"), "6.000000\n");
    EXPECT_EQ(item(n, "P4"), "0.000000\n");
    EXPECT_EQ(item(n, "MDateTime"), "1782389730\n");
    EXPECT_EQ(item(n, "IQ1"), "32.000000\n");  // 7200 * 16 / 3600
    EXPECT_EQ(item(n, "IE1"), "5.000000\n");
    EXPECT_EQ(item(n, "_HMsystem"), "Система " + std::to_string(n) + "\n");
    // Five hourly records, 07:00 to 11:00, handed over; the header's hour is not stored.
    const std::string a3 = archive(n, "tc_tmp_archives", "A3");
    EXPECT_EQ(lines(a3), 5) << a3;
    EXPECT_EQ(a3.substr(0, a3.find(',')), "1782370800");
    EXPECT_EQ(archive(n, "tmp_archives", "A20").substr(0, 30).find(",192,7"), 10u);
    EXPECT_EQ(lines(archive(n, "tc_tmp_archives", "A1")), 1);
  }
  EXPECT_EQ(item(1, "MeterModel"), "VIST-TC-100\n");
  EXPECT_EQ(item(1, "_Formula"), "Q = G1 * ( T1 - T2 )\n");
  EXPECT_EQ(item(1, "_WeightedValue"), "1\n");
  EXPECT_EQ(item(1, "M1min"), "5.000000\n");
  EXPECT_FALSE(hasItem(1, "M2min"));  // no divisor
  EXPECT_EQ(item(3, "SC"), "0\n");
  EXPECT_EQ(item(1, "SC"), "1\n");
  EXPECT_FALSE(path_exists(dir.path() + "/tmp/DRV_LCK_m"));
  EXPECT_TRUE(d.archivesActual());

  // An hour later one new record is read, from where the staging files end.
  now += 3601;
  clock.reset(new metersim::Clock(metersim::Clock::Mode::Fixed, metersim::ParseLocalTime("2026-06-25T13:15:30")));
  stopMeter();
  startMeter(5, 3, 6);
  d.set_tty(fd);
  d.run_main();
  EXPECT_EQ(lines(archive(1, "tc_tmp_archives", "A3")), 6);
  EXPECT_EQ(lines(archive(1, "tc_tmp_archives", "A1")), 2);
}

// A meter and a board whose clocks read 2040: the header and the records are dated in 64
// bits on every board (the board's time_t is 32-bit), so they are written and handed over
// as in any other year.
TEST_F(VistModbusDriver, RecordsPast2038AreWrittenAsAnyOthers) {
  const char* later = "2040-06-25T12:15:30";
  clock.reset(new metersim::Clock(metersim::Clock::Mode::Fixed, metersim::ParseLocalTime(later)));
  now = metersim::ParseLocalTime(later);
  startMeter(5, 1, 5);
  HCD_VISTmodbus& d = meter(5);
  now += 601;  // the first download is due
  d.run_main();
  EXPECT_EQ(item(1, "_DriverStatus"), "6\n");
  // Five hourly records, 07:00 to 11:00 (UTC), and the header's totals at 12:00.
  const std::string a3 = archive(1, "tc_tmp_archives", "A3");
  EXPECT_EQ(lines(a3), 5) << a3;
  EXPECT_EQ(a3.substr(0, a3.find(',')), "2224220400") << a3;
  EXPECT_EQ(a3.substr(a3.rfind('\n', a3.size() - 2) + 1, 11), "2224234800,") << a3;
  const std::string a1 = archive(1, "tc_tmp_archives", "A1");
  EXPECT_EQ(a1.substr(0, 15), "2224238400,192,") << a1;
  EXPECT_EQ(lines(a1), 1) << a1;
}

// The meter's count of heat systems ends the pass; above three, three are read.
TEST_F(VistModbusDriver, SystemsCountOfTheMeter) {
  const struct {
    int systems, read;
  } cases[] = {{1, 1}, {4, 3}};
  for (const auto& c : cases) {
    startMeter(1, c.systems, 2);
    HCD_VISTmodbus& d = meter(1);
    d.run_main();
    EXPECT_EQ(d.subsystemCount, c.read);
    EXPECT_EQ(item(c.read, "_DriverStatus"), "6\n");
    EXPECT_FALSE(hasItem(c.read + 1, "_DriverStatus"));
    // Not due yet: nothing downloaded.
    EXPECT_EQ(archive(1, "tc_tmp_archives", "A3"), "");
    stopMeter();
  }
}

TEST_F(VistModbusDriver, FaultsAreRetriedAndRecover) {
  const char* faults[] = {"error:cmd=04.0000", "checksum:cmd=03.0000", "noise:cmd=04.0202", "address:cmd=03.0063",
                          "silence:cmd=04.0206", "garbage:cmd=14.0.0"};
  for (const char* f : faults) {
    SCOPED_TRACE(f);
    startMeter(1, 1, 2, {std::string(f) + ":count=2"});
    HCD_VISTmodbus& d = meter(1);
    now += 601;
    d.run_main();
    EXPECT_EQ(item(1, "Connected"), "1\n");
    EXPECT_EQ(item(1, "T1"), "70.000000\n");
    EXPECT_EQ(item(1, "MDateTime"), "1782389730\n");
    EXPECT_EQ(lines(archive(1, "tc_tmp_archives", "A3")), 2);
    stopMeter();
    // A new meter: every staging file and the walks' ledgers go, or those left would say its
    // records are stored.
    for (int n = 1; n <= 3; ++n)
      for (const char* dd : {"tmp_archives", "tc_tmp_archives"}) {
        const std::string folder = dir.path() + "/mnt/storage/m/" + std::to_string(n) + "/" + dd;
        std::filesystem::remove_all(folder);
        base::make_dirs(folder);
      }
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/mnt/storage/m"))
      if (e.path().filename().string().rfind("ledger_", 0) == 0) std::filesystem::remove(e.path());
  }
}

// "Connected" follows the last attempt of the last request: the pass ends with heat system
// 3's operating-time block. 29 exception answers and then the reply: connected; 30: the
// request is given up, and none of that batch's values are written (its other blocks are
// still asked for).
TEST_F(VistModbusDriver, ConnectedFollowsTheLastAttempt) {
  const struct {
    int exceptions;
    const char* connected;
    bool values;
  } cases[] = {{29, "1\n", true}, {30, "0\n", false}};
  for (const auto& c : cases) {
    startMeter(1, 3, 2, {"error:cmd=04.0C36:count=" + std::to_string(c.exceptions)});
    HCD_VISTmodbus& d = meter(1);
    d.run_main();
    EXPECT_EQ(item(3, "Connected"), c.connected) << c.exceptions;
    EXPECT_EQ(hasItem(3, "T1"), c.values) << c.exceptions;
    EXPECT_EQ(item(3, "_HMsystem"), "Система 3\n");
    EXPECT_EQ(item(3, "_DriverStatus"), "6\n");
    stopMeter();
    for (const char* name : {"T1", "Connected"}) ::unlink((dir.path() + "/tmp/m/3/tc_items/" + name).c_str());
  }
}

TEST_F(VistModbusDriver, DeadLineGivesUpAfterThirtyAttempts) {
  HCD_VISTmodbus& d = make();
  d.set_tty(-1);
  d.run_main();
  EXPECT_EQ(item(1, "Connected"), "0\n");
  EXPECT_EQ(item(1, "_DriverStatus"), "6\n");
  EXPECT_FALSE(hasItem(1, "T1"));
  EXPECT_EQ(d.subsystemCount, 3);
  std::stringstream log(read_file(dir.path() + "/tmp/uni_logs.m.txt"));
  std::string text = log.str();
  EXPECT_NE(text.find("retries = 30, VISTMaxErrors = 30"), std::string::npos);
}

TEST_F(VistModbusDriver, NoDownloadWhileTheReportLockExists) {
  startMeter(1, 1, 2);
  HCD_VISTmodbus& d = meter(1);
  write_file(dir.path() + "/tmp/RPRT_LCK_m", "");
  now += 601;
  d.run_main();
  EXPECT_EQ(archive(1, "tc_tmp_archives", "A3"), "");
  ::unlink((dir.path() + "/tmp/RPRT_LCK_m").c_str());
  d.run_main();
  EXPECT_EQ(lines(archive(1, "tc_tmp_archives", "A3")), 2);
}

TEST_F(VistModbusDriver, DownloadDueWhenTheBoardClockIsSet) {
  HCD_VISTmodbus& d = make();
  for (const DownloadDueStep& s : kDownloadDueSteps) {
    now += s.advance;
    EXPECT_EQ(d.needArchiveUpdate(0), s.due) << s.name;
  }
}

TEST_F(VistModbusDriver, DriverLockOnlyDuringTheDownload) {
  // The header's answer comes late, so the download is long enough to be watched.
  startMeter(1, 1, 2, {"late:cmd=14.0.0:ms=300"});
  HCD_VISTmodbus& d = meter(1);
  const std::string lock = dir.path() + "/tmp/DRV_LCK_m";
  std::atomic<bool> running(true), seen(false);
  std::thread watcher([&] {
    while (running) {
      if (path_exists(lock)) seen = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  d.run_main();  // not due: no lock
  const bool seenBefore = seen;
  now += 601;
  d.run_main();
  running = false;
  watcher.join();
  EXPECT_FALSE(seenBefore);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(path_exists(lock));
  EXPECT_EQ(lines(archive(1, "tmp_archives", "A3")), 2);
}

// A stop request in the middle of a download ends the pass at once: the lock goes, and
// nothing of the cut download reaches the archive files.
TEST_F(VistModbusDriver, StopInTheDownloadRemovesTheLockAndKeepsTheArchives) {
  ASSERT_TRUE(stopreq::install());
  startMeter(1, 1, 2, {"late:cmd=14.0.0:ms=300"});
  HCD_VISTmodbus& d = meter(1);
  const std::string lock = dir.path() + "/tmp/DRV_LCK_m";
  std::atomic<bool> running(true);
  std::thread stopper([&] {
    testsupport::wait_until([&] { return !running || path_exists(lock); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(2));
    stopreq::request();
  });
  now += 601;
  EXPECT_THROW(d.run_main(), stopreq::Stopped);
  running = false;
  stopper.join();
  stopreq::resetForTest();
  EXPECT_FALSE(path_exists(lock));
  EXPECT_EQ(archive(1, "tc_archives", "A3"), "");
}

// A link planted at the meter's storage folder, its heat system's or its staging folder: the
// download ends the process with status 1 ("Directory not open, error", as the hand-over
// would), nothing goes through the link, and the download lock other programs wait on goes
// as the pass unwinds. No record counts as stored that every staging file refused: with the
// folder back, the next download brings every record.
TEST_F(VistModbusDriver, StagingFolderNotOpenEndsTheProcessWithoutTheLock) {
  startMeter(1, 1, 2);
  const std::string lock = dir.path() + "/tmp/DRV_LCK_m";
  const std::string victim = dir.path() + "/victim";
  base::make_dirs(victim);
  for (const char* planted : {"/mnt/storage/m", "/mnt/storage/m/1", "/mnt/storage/m/1/tmp_archives"}) {
    SCOPED_TRACE(planted);
    const std::string path = dir.path() + planted;
    const std::string aside = path + ".aside";
    ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    HCD_VISTmodbus* d = &meter(1);
    now += 601;
    testing::internal::CaptureStdout();
    EXPECT_EQ(exitStatusOf([&] { d->run_main(); }), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Directory not open, error\n"), std::string::npos);
    EXPECT_FALSE(path_exists(lock));
    EXPECT_TRUE(std::filesystem::is_empty(victim)) << "written through the link";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
    d = &meter(1);
    now += 601;
    testing::internal::CaptureStdout();
    d->run_main();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(archiveRecordTimes(read_file(dir.path() + "/mnt/storage/m/1/tmp_archives/A3")).size(), 2u);
    EXPECT_EQ(archiveRecordTimes(read_file(dir.path() + "/mnt/storage/m/1/tc_tmp_archives/A3")).size(), 2u);
    // The next planted link meets a meter with nothing stored.
    for (const char* dd : {"/mnt/storage/m/1/tmp_archives", "/mnt/storage/m/1/tc_tmp_archives"}) {
      std::filesystem::remove_all(dir.path() + dd);
      base::make_dirs(dir.path() + dd);
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/mnt/storage/m"))
      if (e.path().filename().string().rfind("ledger_", 0) == 0) std::filesystem::remove(e.path());
  }
}

TEST_F(VistModbusDriver, ResumePointFromTheStagingFiles) {
  write_file(dir.path() + "/mnt/storage/m/2/tmp_archives/A5", "1000,192,1.0\n5000,192,1.0\n");
  HCD_VISTmodbus& d = make();
  EXPECT_EQ(d.last_request_date[0], 0);
  EXPECT_EQ(d.last_request_date[1], 5000 + 3600);
}

// A staged line written before dates past the meter's clock were refused: the download
// goes on from the newest line the meter's clock allows, and the records come.
TEST_F(VistModbusDriver, StagedLinePastTheMetersClockDoesNotStopTheDownload) {
  write_file(dir.path() + "/mnt/storage/m/1/tmp_archives/A3", "4070908800,192,1.000000\n");
  startMeter(5, 1, 5);
  HCD_VISTmodbus& d = meter(5);
  EXPECT_EQ(d.last_request_date[0], 4070908800LL + 3600) << "not known to lie before the meter's clock is read";
  now += 601;
  d.run_main();
  const std::string a3 = archive(1, "tmp_archives", "A3");
  EXPECT_EQ(lines(a3), 6) << a3;  // the old line stays; the five records follow it
  EXPECT_NE(a3.find("\n1782370800,"), std::string::npos) << a3;
  EXPECT_LE(d.last_request_date[0], 1782389730);
  EXPECT_TRUE(d.archivesActual());
}

// The staging files of metersim's record layout (its archive mask).
const char* const kSimRecordFiles[] = {"A3",  "A5",  "A7",  "A11", "A13", "A20", "A21", "A22",
                                       "T4",  "A17", "A18", "A2",  "A28", "A25", "A27"};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The staging files the sim's archive header goes to (its archive specifications).
const char* const kSimHeaderFiles[] = {"A1", "A4", "A6", "A8", "A12", "A14"};

// One staging file cannot take a line (a record file or a header file): for one download or
// for good, an outside flock held past the lock wait (by the test or by another process) or
// the file at a size limit (the others below it); with the daemon started again at every
// download or not. The meter's clock moves an hour a download; it keeps six hours. Every
// other file and every hand-over copy takes every record and header, each once; the failing
// file holds no download back. Once healed it holds every record the meter still held, less
// only those it was passed over for, which happens after more than a day of records and not
// before; a header, which the meter shows only within its hour, comes again within the hour.
// The work of a download stays bounded while the file fails, and no staging file loses a
// line.
class VistModbusWalks : public VistModbusDriver, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(VistModbusWalks, EveryFileTakesEveryRecordWhileOneFails) {
  const WalkCase& c = GetParam();
  const std::string staging = dir.path() + "/mnt/storage/m/1/tmp_archives/";
  const std::string copies = dir.path() + "/mnt/storage/m/1/tc_tmp_archives/";
  const std::string log = dir.path() + "/tmp/uni_logs.m.txt";
  const bool header = std::string(c.file) == "A1";
  const std::string old = c.kind == OneFileFails::kSizeLimit ? OneFileFails::OldLines() : "";
  write_file(staging + c.file, old);
  const int64_t h12 = metersim::ParseLocalTime("2026-06-25T12:00:00");
  const auto headerOf = [&](int k) { return h12 + 3600 * static_cast<int64_t>(k); };
  HCD_VISTmodbus* d = nullptr;
  std::vector<size_t> requests;  // record requests of each download
  NoFileShrinks shrink;
  // Download k: the meter's clock at (12 + k):15:30, an hour (or, `sameHour`, ten minutes)
  // after the download before.
  const auto download = [&](int k, bool sameHour) {
    if (c.restart || !d) {
      d = &make();
      d->tc_sernum = 5;
    }
    now += sameHour ? 601 : 3601;
    clock.reset(new metersim::Clock(metersim::Clock::Mode::Fixed, headerOf(k) + 15 * 60 + 30));
    startMeter(5, 1, 6);
    d->set_tty(fd);
    const size_t before = count(read_file(log), "Requesting archive record #");
    d->run_main();
    stopMeter();
    requests.push_back(count(read_file(log), "Requesting archive record #") - before);
    std::vector<std::string> paths;
    for (const std::string& folder : {staging, copies})
      for (const char* code : kSimRecordFiles) paths.push_back(folder + code);
    shrink.check(paths, "at download " + std::to_string(k));
  };
  const auto passedOver = [&] {
    return ledgerPassesOver(dir.path() + "/mnt/storage/m/ledger_" + (header ? "header" : "hourly") + ".1", c.file);
  };
  download(0, false);
  int passedAt = 0;
  {
    OneFileFails fault(c.kind, staging + c.file);
    ASSERT_TRUE(fault.ok());
    for (int k = 1; k <= c.failing; ++k) {
      download(k, false);
      if (!passedAt && passedOver()) passedAt = k;
    }
  }
  download(c.failing, true);  // healed, within the hour
  download(c.failing + 1, false);
  const int last = c.failing + 1;

  std::vector<int64_t> records, headers;
  for (int64_t t = headerOf(0) - 6 * 3600; t < headerOf(last); t += 3600) records.push_back(t);
  for (int k = 0; k <= last; ++k) headers.push_back(headerOf(k));
  // What the failing file lacks: nothing, or what it was passed over for, from the first
  // record (header) it failed to the last one offered to it before it healed.
  int64_t lostFrom = 1, lostTo = 0;
  if (c.failing > 1) {
    lostFrom = header ? headerOf(1) : headerOf(1) - 3600;
    lostTo = header ? headerOf(c.failing) : headerOf(c.failing) - 3600;
    // Passed over once more than a day of records had gone by, and not before.
    EXPECT_GT(passedAt, 1 + 24);
    EXPECT_LE(passedAt, c.failing);
  } else {
    EXPECT_EQ(passedAt, 0);
  }
  expectEveryRecordOnce({staging, copies, {std::begin(kSimRecordFiles), std::end(kSimRecordFiles)},
                         {std::begin(kSimHeaderFiles), std::end(kSimHeaderFiles)}},
                        records, headers, c.file, lostFrom, lostTo, old);
  // While the file fails, each download asks for the record the file lacks, the newest
  // every file holds, the new one and the header's: never the hours between again.
  for (size_t k = 1; k < requests.size(); ++k) EXPECT_LE(requests[k], 4u) << "download " << k;
}

INSTANTIATE_TEST_SUITE_P(
    OneFileFails, VistModbusWalks,
    ::testing::Values(
        WalkCase{"RecordFileOnce", "A3", OneFileFails::kFlock, 1, false},
        WalkCase{"RecordFileOnceStartedAgain", "A3", OneFileFails::kSizeLimit, 1, true},
        WalkCase{"RecordFileLockedByAnotherProcess", "A3", OneFileFails::kOtherProcess, 1, false},
        WalkCase{"HeaderFileOnce", "A1", OneFileFails::kFlock, 1, false},
        WalkCase{"HeaderFileOnceStartedAgain", "A1", OneFileFails::kOtherProcess, 1, true},
        WalkCase{"RecordFileForGoodStartedAgainEachTime", "A3", OneFileFails::kFlock, 28, true},
        WalkCase{"HeaderFileForGoodStartedAgainEachTime", "A1", OneFileFails::kFlock, 28, true}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.what); });

// Staging files the meter's layout does not write (left from an earlier layout: a record
// field and a header total) hold nothing back: each download asks only for the records after
// the newest stored, and a header of the same hour again for none.
TEST_F(VistModbusDriver, FilesTheLayoutDoesNotWriteHoldNothingBack) {
  const std::string staging = dir.path() + "/mnt/storage/m/1/tmp_archives/";
  const std::string old = "1782280800,192,1.000000\n";  // a day before 07:00
  write_file(staging + "A9", old);
  write_file(staging + "A10", old);
  HCD_VISTmodbus& d = meter(5);
  const std::string log = dir.path() + "/tmp/uni_logs.m.txt";
  const auto recordRequests = [&](const char* meterTime, int hours) {
    const size_t before = count(read_file(log), "Requesting archive record #");
    clock.reset(new metersim::Clock(metersim::Clock::Mode::Fixed, metersim::ParseLocalTime(meterTime)));
    startMeter(5, 1, hours);
    d.set_tty(fd);
    d.run_main();
    stopMeter();
    return count(read_file(log), "Requesting archive record #") - before;
  };
  now += 601;
  EXPECT_EQ(recordRequests("2026-06-25T12:15:30", 5), 5u);
  now += 3601;
  EXPECT_EQ(recordRequests("2026-06-25T13:15:30", 6), 2u);
  now += 3601;
  EXPECT_EQ(recordRequests("2026-06-25T13:15:30", 6), 0u);
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A3")).size(), 6u);
  EXPECT_EQ(read_file(staging + "A9"), old);
  EXPECT_EQ(read_file(staging + "A10"), old);
}

TEST(VistModbusBus, PortSettings) {
  struct Case {
    int baudCode;
    unsigned speed;  // the configured line speed (0: none)
    int parity;
    speed_t expected;
  } cases[] = {
      {3, 9600, 1, B9600}, {0, 0, 2, B4800},  {6, 0, 2, B4800},
      {1, 0, 1, B2400},    {4, 0, 0, B19200}, {0, 1200, 2, B1200},
  };
  // (A pseudo-terminal keeps no parity setting to read back.)
  for (const Case& c : cases) {
    PtyPair pty;
    VISTmodbus_base bus({"b"});
    bus.dev = pty.slave_path;
    bus.tc_baud = c.baudCode;
    bus.tc_speed = c.speed;
    bus.tc_parity = c.parity;
    bus.open_tty();
    ASSERT_GT(bus.tty_fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(bus.tty_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.expected) << c.baudCode << " " << c.speed;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cc[VTIME], 30);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    close(bus.tty_fd);
  }
  VISTmodbus_base missing({"b"});
  missing.dev = "/nonexistent/tty";
  missing.open_tty();
  EXPECT_EQ(missing.tty_fd, -1);
}

TEST_F(VistModbusDriver, BusLoopPauseFlag) {
  // 03:00:05 UTC: an hour divisible by three.
  now = metersim::ParseLocalTime("2026-06-25T03:00:05");
  VISTmodbus_base bus({"m"});
  bus.drivers[0]->set_tty(-1);
  bus.drivers[0]->lastRunTime = now;  // not due
  bus.tick();
  EXPECT_EQ(read_file(dir.path() + "/tmp/extds_pause"), "3600");
  EXPECT_TRUE(bus.loop.allArchivesOk);  // nothing read yet: every heat system counts as actual
  bus.tick();
  EXPECT_FALSE(path_exists(dir.path() + "/tmp/extds_pause"));
  EXPECT_EQ(bus.getUUID(), "m");
  EXPECT_EQ(bus.getKindCode(), 768);
}

}  // namespace
