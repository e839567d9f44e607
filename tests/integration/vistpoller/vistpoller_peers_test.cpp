// vistpoller's core against real peers: the configuration fetch against the configuration
// service stand-in, and the archive writer waiting while flock(1) holds its file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/child_process.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/ConfigFetch.h"

namespace {

using std::chrono::milliseconds;

// The program's path through PATH (the child is started with execv).
std::string inPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':'))
    if (access((d + "/" + program).c_str(), X_OK) == 0) return d + "/" + program;
  return program;
}

class Driver : public HCDBaseDriver {
 public:
  std::string getDriverType() override { return "TEST"; }
};

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = testsupport::make_temp_dir("vistpoller_peers"); }
  void TearDown() override {
    syspaths::set_root("");
    syspaths::set_port("HMCONFIG", 0);
    testsupport::remove_tree(dir);
  }
  std::string dir;
};

TEST_F(PeersTest, ConfigurationFromTheServiceStandIn) {
  std::ofstream(dir + "/settings.json") << R"({
    "m1": {"serial": 4711, "manufacturer": "vis-t", "port_alias": "serial485.1",
           "port_params": {"name": "/dev/ttyS4", "speed": 9600, "parity": "E"},
           "systems": {"system_1_type": "heat", "system_2_type": "gvs"}},
    "m2": {"serial": "15", "manufacturer": "km-5-6i", "speed": 1200,
           "port_params": {"name": "/dev/ttyS5", "speed": 19200}}})";
  testsupport::ChildProcess service({HMCONFIG_BINARY, dir + "/settings.json", "0"});
  ASSERT_TRUE(service.wait_for_output("\n", milliseconds(10000))) << service.output();
  const int port = std::stoi(service.output().substr(service.output().find("port ") + 5));
  syspaths::set_port("HMCONFIG", port);

  Driver d;
  d.setUUID("m1");
  rpcGetConfig(d);
  EXPECT_EQ(d.tc_sernum, 4711u);
  EXPECT_EQ(d.dev, "/dev/ttyS4");
  EXPECT_FALSE(d.km56iFlag);
  EXPECT_FALSE(d.pauseFlag);
  EXPECT_EQ(d.tc_baud, 3);
  EXPECT_EQ(d.tc_parity, 1);
  EXPECT_EQ(d.subsystem_count, 2);
  EXPECT_EQ(d.systemTypes[1], "gvs");

  BusConfig record;
  rpcGetBusConfig("m2", record);
  EXPECT_EQ(record.serial, 15u);
  EXPECT_EQ(record.manufacturer, "km-5-6i");
  EXPECT_EQ(record.portName, "/dev/ttyS5");
  EXPECT_EQ(record.speed, 1);  // "speed" 1200 comes first; the bus form codes it as 1 ...
  EXPECT_EQ(record.baud, 1200u);  // ... and the line is still opened at 1200 baud
  EXPECT_EQ(record.parity, 2);

  // A meter the service does not know: an error reply to this request, so the defaults.
  Driver unknown;
  unknown.setUUID("m9");
  rpcGetConfig(unknown);
  EXPECT_EQ(unknown.tc_sernum, 0u);
  EXPECT_EQ(unknown.dev, "");
  EXPECT_TRUE(unknown.pauseFlag);
  EXPECT_EQ(unknown.tc_baud, 1);
}

TEST_F(PeersTest, ArchiveLineWaitsWhileFlockHoldsTheFile) {
  syspaths::set_root(dir);
  base::make_dirs(dir + "/mnt/storage/m/1/tc_archives");
  const std::string file = dir + "/mnt/storage/m/1/tc_archives/A1";
  std::ofstream(file) << "";
  testsupport::ChildProcess holder({inPath("flock"), file, inPath("cat")}, {}, true);
  // Wait until flock(1) holds the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    const int fd = open(file.c_str(), O_RDONLY);
    held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    if (!held) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(held) << holder.output();

  std::atomic<bool> done(false);
  std::thread writer([&] {
    ArchiveHolder archive;
    archive.uuid = "m";
    archive.addInt("A1", 7);
    struct tm when = {};
    when.tm_year = 117;
    when.tm_mday = 1;
    when.tm_isdst = -1;
    archive.flushPending(&when, 0, 192, 1, false);
    done = true;
  });
  // The writer waiting for the lock is the behaviour under test: give it time to write.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(done);
  EXPECT_EQ(read_file(file), "");
  holder.close_stdin();  // cat ends, flock(1) ends and lets go
  EXPECT_GE(holder.wait(milliseconds(10000)), 0);
  writer.join();
  EXPECT_TRUE(done);
  const std::string line = read_file(file);
  EXPECT_EQ(line.substr(line.find(',')), ",192,7.000000\n");
}

}  // namespace
