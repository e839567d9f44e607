// The real vistpoller as the launcher starts it for a VIST-Modbus meter
// ("vistpoller VISTmodbus -r c"), with its settings from the configuration-service
// stand-in and metersim's vis-t-modbus meter on the far end of a socat pair, under a
// private CTL_ROOT. metersim spoils some answers (an exception, a bad CRC, leading
// garbage, another slave's answer, silence); the driver retries and every heat system's
// items still arrive. The program's clock is moved on through libfaketime where a test
// needs the hourly archive download, which is first due ten minutes after the start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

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

}  // namespace

// A link planted in place of the meter's storage folder: at the first download the
// hand-over finds no staging folder and the program ends with status 1, and the download
// lock that report programs wait on goes with it.
TEST(VistpollerVistModbus, StagingFolderNotOpenEndsWithoutTheDownloadLock) {
  ASSERT_STRNE(FAKETIME_LIBRARY, "") << "libfaketime is missing (tools/install-deps)";
  TempDir dir;
  SocatPair pair(dir.path());
  std::unique_ptr<testsupport::ChildProcess> service;
  const std::string port = startService(dir.path(), pair.a, service);
  ASSERT_FALSE(HasFailure());
  const std::string victim = dir.path() + "/victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/mnt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/mnt/storage").c_str(), 0755), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir.path() + "/mnt/storage/c").c_str()), 0);
  const std::string offset = dir.path() + "/faketime";
  std::ofstream(offset) << "+0\n";

  testsupport::ChildProcess meter({METERSIM_BINARY, "--make", "vis-t-modbus", "--line", pair.b, "--addr", "3",
                                   "--clock", "fixed:2026-06-25T12:15:30"},
                                  {{"TZ", "UTC0"}});
  testsupport::ChildProcess poller({VISTPOLLER_BINARY, "VISTmodbus", "-r", "c"},
                                   {{"CTL_ROOT", dir.path()}, {"CTL_PORT_HMCONFIG", port}, {"TZ", "UTC0"},
                                    {"LD_PRELOAD", FAKETIME_LIBRARY}, {"FAKETIME_TIMESTAMP_FILE", offset},
                                    {"FAKETIME_NO_CACHE", "1"}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
  const std::string lock = dir.path() + "/tmp/DRV_LCK_c";
  const auto log = [&] { return poller.output() + read_file(dir.path() + "/tmp/uni_logs.c.txt").substr(0, 4000); };
  // A first pass, with no download due; then the clock moves past the hour's mark.
  ASSERT_TRUE(testsupport::wait_until([&] { return read_file(dir.path() + "/tmp/c/1/tc_items/_DriverStatus") == "6\n"; },
                                      std::chrono::seconds(60)))
      << log();
  std::ofstream(offset) << "+700\n";
  bool lockSeen = false;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        lockSeen = lockSeen || path_exists(lock);
        return !poller.running();
      },
      std::chrono::seconds(180), milliseconds(2)))
      << log();
  EXPECT_EQ(poller.wait(milliseconds(1000)), 1) << log();
  EXPECT_NE(poller.output().find("Directory not open, error\n"), std::string::npos) << log();
  EXPECT_TRUE(lockSeen) << "the download ran without its lock";
  EXPECT_FALSE(path_exists(lock));
  struct stat st;
  EXPECT_EQ(stat((victim + "/1").c_str(), &st), -1) << "written through the planted link";
}
