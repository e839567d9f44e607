// The real vistpoller as the launcher starts it for a VIST-Modbus meter
// ("vistpoller VISTmodbus -r c"), with its settings from the configuration-service
// stand-in and metersim's vis-t-modbus meter on the far end of a socat pair, under a
// private CTL_ROOT. metersim spoils some answers (an exception, a bad CRC, leading
// garbage, another slave's answer, silence); the driver retries and every heat system's
// items still arrive. The program's clock is moved on through libfaketime where a test
// needs the hourly archive download, which is first due ten minutes after the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;

// The settings of meter "c" (address 3) on the line `tty`, served by a started stand-in;
// the stand-in's port.
std::string startService(const std::string& root, const std::string& tty,
                         std::unique_ptr<testsupport::ChildProcess>& service) {
  std::ofstream(root + "/settings.json") << R"({"c": {"serial": 3, "manufacturer": "vis-t-modbus",
      "port_alias": "serial485.1", "port_params": {"name": ")" + tty + R"(", "speed": 9600}}})";
  service.reset(new testsupport::ChildProcess({HMCONFIG_BINARY, root + "/settings.json", "0"}));
  EXPECT_TRUE(service->wait_for_output("\n", milliseconds(10000))) << service->output();
  return std::to_string(std::stoi(service->output().substr(service->output().find("port ") + 5)));
}

TEST(VistpollerVistModbus, ItemsOfEveryHeatSystem) {
  TempDir dir;
  SocatPair pair(dir.path());
  std::unique_ptr<testsupport::ChildProcess> service;
  const std::string port = startService(dir.path(), pair.a, service);
  ASSERT_FALSE(HasFailure());

  testsupport::ChildProcess meter({METERSIM_BINARY, "--make", "vis-t-modbus", "--line", pair.b, "--addr", "3",
                                   "--clock", "fixed:2026-06-25T12:15:30", "--fault", "error:cmd=04.0000",
                                   "--fault", "checksum:cmd=03.0000", "--fault", "noise:cmd=04.0202", "--fault",
                                   "address:cmd=03.0063", "--fault", "silence:cmd=04.0206"},
                                  {{"TZ", "UTC0"}});
  testsupport::ChildProcess poller({VISTPOLLER_BINARY, "VISTmodbus", "-r", "c"},
                                   {{"CTL_ROOT", dir.path()}, {"CTL_PORT_HMCONFIG", port}, {"TZ", "UTC0"}});
  const std::string items = dir.path() + "/tmp/c/";
  ASSERT_TRUE(testsupport::wait_until([&] { return read_file(items + "3/tc_items/_DriverStatus") == "6\n"; },
                                      std::chrono::seconds(30)))
      << poller.output() << read_file(dir.path() + "/tmp/uni_logs.c.txt").substr(0, 2000);
  for (int n = 1; n <= 3; ++n) {
    const std::string at = items + std::to_string(n) + "/tc_items/";
    SCOPED_TRACE(n);
    EXPECT_EQ(read_file(at + "Connected"), "1\n");
    EXPECT_EQ(read_file(at + "T1"), std::to_string(69 + n) + ".000000\n");
    EXPECT_EQ(read_file(at + "Q1"), "12.3" + std::to_string(3 + n) + "0000\n");
    EXPECT_EQ(read_file(at + "MDateTime"), "1782389730\n");
    EXPECT_EQ(read_file(at + "_DriverStatus"), "6\n");
  }
  EXPECT_EQ(read_file(items + "1/tc_items/MeterModel"), "VIST-TC-100\n");
  EXPECT_EQ(read_file(items + "1/tc_items/Firmware"), "2.05\n");
}

// The program with its clock moved on through libfaketime (preloaded into it only): the
// offset file holds the seconds added to the clock, "+0" at first.
class VistpollerVistModbusFakeTime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STRNE(FAKETIME_LIBRARY, "") << "libfaketime is missing (tools/install-deps)";
    pair.reset(new SocatPair(dir.path()));
    port = startService(dir.path(), pair->a, service);
    ASSERT_FALSE(HasFailure());
    moveClock("+0");
  }
  void moveClock(const std::string& offset) { std::ofstream(dir.path() + "/faketime") << offset << "\n"; }
  void startPoller() {
    poller.reset(new testsupport::ChildProcess(
        {VISTPOLLER_BINARY, "VISTmodbus", "-r", "c"},
        {{"CTL_ROOT", dir.path()}, {"CTL_PORT_HMCONFIG", port}, {"TZ", "UTC0"}, {"LD_PRELOAD", FAKETIME_LIBRARY},
         {"FAKETIME_TIMESTAMP_FILE", dir.path() + "/faketime"}, {"FAKETIME_NO_CACHE", "1"},
         {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}}));
  }
  // metersim's meter 3 with a fixed clock and `hours` complete hours kept (a meter running
  // before is stopped first).
  void startMeter(const std::string& clock, const std::string& hours) {
    if (meter) {
      meter->signal(SIGTERM);
      ASSERT_GE(meter->wait(milliseconds(10000)), 0);
    }
    meter.reset(new testsupport::ChildProcess({METERSIM_BINARY, "--make", "vis-t-modbus", "--line", pair->b, "--addr",
                                               "3", "--clock", "fixed:" + clock, "--hours", hours},
                                              {{"TZ", "UTC0"}}));
  }
  std::string log() {
    return poller->output() + read_file(dir.path() + "/tmp/uni_logs.general.txt") +
           read_file(dir.path() + "/tmp/uni_logs.c.txt").substr(0, 4000);
  }

  TempDir dir;
  std::unique_ptr<SocatPair> pair;
  std::unique_ptr<testsupport::ChildProcess> service;
  std::string port;
  std::unique_ptr<testsupport::ChildProcess> meter;
  std::unique_ptr<testsupport::ChildProcess> poller;
};

// A link planted in place of the meter's storage folder: the first download finds no staging
// folder and the program ends with status 1 before it reads a record, and the download lock
// that report programs wait on goes with it.
TEST_F(VistpollerVistModbusFakeTime, StagingFolderNotOpenEndsWithoutTheDownloadLock) {
  const std::string victim = dir.path() + "/victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/mnt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/mnt/storage").c_str(), 0755), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir.path() + "/mnt/storage/c").c_str()), 0);
  startMeter("2026-06-25T12:15:30", "48");
  startPoller();
  const std::string lock = dir.path() + "/tmp/DRV_LCK_c";
  // A first pass, with no download due; then the clock moves past the hour's mark.
  ASSERT_TRUE(testsupport::wait_until([&] { return read_file(dir.path() + "/tmp/c/1/tc_items/_DriverStatus") == "6\n"; },
                                      std::chrono::seconds(60)))
      << log();
  moveClock("+700");
  ASSERT_TRUE(testsupport::wait_until([&] { return !poller->running(); }, std::chrono::seconds(180))) << log();
  EXPECT_EQ(poller->wait(milliseconds(1000)), 1) << log();
  EXPECT_NE(poller->output().find("Directory not open, error\n"), std::string::npos) << log();
  // The download began, under its lock (taken before it: "Start read archives"), and ended
  // the process before it read a record.
  const std::string driverLog = read_file(dir.path() + "/tmp/uni_logs.c.txt");
  EXPECT_NE(driverLog.find("Start read archives"), std::string::npos) << log();
  EXPECT_EQ(driverLog.find("Requesting archive record #"), std::string::npos) << log();
  EXPECT_FALSE(path_exists(lock));
  struct stat st;
  EXPECT_EQ(stat((victim + "/1").c_str(), &st), -1) << "written through the planted link";
}

// The record times of an archive file's lines.
std::vector<long long> recordTimes(const std::string& text) {
  std::vector<long long> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(std::stoll(line));
  return out;
}

// An outside flock held on one staging file through a download, until the program has given
// up waiting for it and said so: the records it could not take reach every other file and
// their hand-over copies in that download all the same, and the download after the lock, an
// hour later, brings them to that file and its copy, without a line twice in any file.
TEST_F(VistpollerVistModbusFakeTime, ARecordAFileWasLockedForReachesItAfterTheLock) {
  startMeter("2026-06-25T12:15:30", "5");
  // The program's files log, which tells the lock given up, is made at its start.
  ASSERT_EQ(mkdir((dir.path() + "/tmp").c_str(), 0755), 0);
  startPoller();
  const std::string staging = dir.path() + "/mnt/storage/c/1/tmp_archives/";
  const std::string copies = dir.path() + "/mnt/storage/c/1/tc_tmp_archives/";
  const auto linesOf = [&](const std::string& path) { return recordTimes(read_file(path)).size(); };
  // Every file the download writes. The hand-over copies them one by one, in the folder's
  // order: it is over only when the last of them holds what the download brought.
  const std::vector<std::string> codes = {"A3",  "A5",  "A7",  "A11", "A13", "A20", "A21", "A22",
                                          "T4",  "A17", "A18", "A2",  "A28", "A25", "A27"};
  const auto allCopiesHold = [&](std::size_t lines, const std::string& except) {
    for (const std::string& code : codes)
      if (code != except && linesOf(copies + code) != lines) return false;
    return true;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return read_file(dir.path() + "/tmp/c/3/tc_items/_DriverStatus") == "6\n"; },
                                      std::chrono::seconds(60)))
      << log();
  // The first download, 600 s after the start: 07:00 to 11:00.
  moveClock("+700");
  ASSERT_TRUE(testsupport::wait_until([&] { return allCopiesHold(5, ""); }, std::chrono::seconds(60))) << log();

  // An hour on, 12:00 and 13:00 are new; A3 is locked through the download.
  const int lockFd = ::open((staging + "A3").c_str(), O_RDONLY);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  startMeter("2026-06-25T14:15:30", "7");
  moveClock("+4400");
  const long long h12 = 1782388800;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return read_file(dir.path() + "/tmp/uni_logs.general.txt").find(staging + "A3 stays locked") !=
                   std::string::npos &&
               allCopiesHold(7, "A3");
      },
      std::chrono::seconds(120)))
      << log();
  ::close(lockFd);
  EXPECT_EQ(recordTimes(read_file(staging + "A3")).back(), h12 - 3600);
  EXPECT_EQ(recordTimes(read_file(staging + "A5")).back(), h12 + 3600) << "the other files hold no record back";

  // The download after, an hour later on the meter and for the program.
  startMeter("2026-06-25T15:15:30", "8");
  moveClock("+8400");
  // Not fatal: when a copy never gets there, the comparisons below name the file and its lines.
  EXPECT_TRUE(testsupport::wait_until([&] { return allCopiesHold(8, ""); }, std::chrono::seconds(60))) << log();
  std::vector<long long> want;
  for (long long t = h12 - 5 * 3600; t <= h12 + 2 * 3600; t += 3600) want.push_back(t);
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(recordTimes(read_file(staging + code)), want);
    EXPECT_EQ(read_file(copies + code), read_file(staging + code));
  }
}

}  // namespace
