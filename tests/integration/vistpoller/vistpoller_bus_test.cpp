// Single-bus mode as the launcher runs it: "vistpoller bus -j ..." with meters of different
// makes on one socat line and one metersim serving all of them on the far end (each make
// answers only frames of its own protocol and address), settings from the configuration
// service stand-in, a private CTL_ROOT. The meters' clock stands at minute 15, so the KM-5's
// hour-border rule grants its first pass at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
using std::chrono::seconds;

class SingleBusLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::make_temp_dir("vistpoller_bus");
    root = dir + "/root";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/tmp").c_str(), 0755);
    line.reset(new SocatPair(dir));
  }
  void TearDown() override {
    daemon.reset();
    meters.reset();
    service.reset();
    line.reset();
    testsupport::remove_tree(dir);
  }
  std::string item(const std::string& id, const std::string& name, int n = 1) const {
    std::ifstream in(root + "/tmp/" + id + "/" + std::to_string(n) + "/tc_items/" + name);
    std::string text;
    std::getline(in, text);
    return in ? text : "<none>";
  }
  // One meter's settings on the daemon's end of the line.
  std::string meter(const std::string& id, const std::string& make, const std::string& serial,
                    const std::string& parity) const {
    return "\"" + id + "\": {\"manufacturer\": \"" + make + "\", \"serial\": \"" + serial +
           "\", \"port_alias\": \"serial485.1\", \"port_params\": {\"name\": \"" + line->a +
           "\", \"speed\": 9600, \"parity\": \"" + parity + "\"}, \"systems\": {\"system_1_type\": \"heat\"}}";
  }
  void startService(const std::string& settings) {
    std::ofstream(dir + "/settings.json") << "{" << settings << "}";
    service.reset(new testsupport::ChildProcess({HMCONFIG_BINARY, dir + "/settings.json", "0"}));
    ASSERT_TRUE(service->wait_for_output("\n", milliseconds(10000))) << service->output();
    port = service->output().substr(service->output().find("port ") + 5);
    port = port.substr(0, port.find('\n'));
  }
  // CPU time of the daemon so far, in clock ticks.
  long cpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  std::string dir, root, port;
  std::unique_ptr<SocatPair> line;
  std::unique_ptr<testsupport::ChildProcess> service, meters, daemon;
};

TEST_F(SingleBusLine, EveryMakeOnTheLineIsPolledAndPolledAgainWhenDue) {
  meters.reset(new testsupport::ChildProcess(
      {METERSIM_BINARY, "--line", line->b, "--clock", "fixed:2026-06-25T12:15:30",  //
       "--make", "vis-t", "--addr", "5",                                            //
       "--make", "vis-t-modbus", "--addr", "6", "--systems", "1",                   //
       "--make", "km-5", "--addr", "31", "--model", "2", "--version", "159",        //
       "--make", "sa-94-2m", "--addr", "74565", "--version", "15", "--hours", "48"},
      {{"TZ", "UTC"}}));
  ASSERT_TRUE(meters->wait_for_output("metersim: ", milliseconds(20000))) << meters->output();
  // The VIST meter's line runs with even parity, the others' without: the line is set anew
  // for each meter's turn. The SA-94 comes last: its pass ends in its own wait for the next
  // one, which a force-update file cuts short.
  startService(meter("v", "vis-t", "5", "E") + ", " + meter("m", "vis-t-modbus", "6", "N") + ", " +
               meter("k", "km-5", "31", "N") + ", " +
               meter("s", "sa-94-2m", "74565", "N") + ", " + meter("x", "tem-104", "7", "N"));
  daemon.reset(new testsupport::ChildProcess({VISTPOLLER_BINARY, "bus", "-j", "v", "m", "k", "x", "s"},
                                             {{"CTL_ROOT", root}, {"CTL_PORT_HMCONFIG", port}, {"TZ", "UTC"}}));
  auto polled = [&](const std::string& id, const std::string& name) {
    return testsupport::wait_until([&] { return item(id, name) != "<none>" && item(id, "Connected") == "1"; },
                                   seconds(180));
  };
  ASSERT_TRUE(polled("v", "IT")) << daemon->output();
  ASSERT_TRUE(polled("m", "_DriverStatus")) << daemon->output();
  ASSERT_TRUE(polled("k", "MeterModel")) << daemon->output();
  ASSERT_TRUE(polled("s", "Firmware")) << daemon->output();
  EXPECT_EQ(item("k", "MeterModel"), "KM5-2");
  // A meter whose make has no driver on the bus gets none; the others are served.
  EXPECT_EQ(item("x", "Connected"), "0");

  // Polled again when due: once the SA-94 has read its current values it waits for its next
  // pass; the force-update files end that wait and make v due again at once.
  ASSERT_TRUE(testsupport::wait_until([&] { return item("s", "MDateTime") != "<none>"; }, seconds(120)));
  ::unlink((root + "/tmp/v/1/tc_items/IT").c_str());
  std::ofstream(root + "/tmp/hmd_force_update_v");
  std::ofstream(root + "/tmp/hmd_force_update_s");
  EXPECT_TRUE(testsupport::wait_until([&] { return item("v", "IT") != "<none>"; }, seconds(120)))
      << daemon->output();

  // Between passes the daemon sleeps: a few seconds of its life cost next to no CPU.
  const long before = cpuTicks();
  const auto start = std::chrono::steady_clock::now();
  testsupport::wait_until([&] { return std::chrono::steady_clock::now() - start > seconds(4); }, seconds(10),
                          milliseconds(200));
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  EXPECT_LT(cpuTicks() - before, ticksPerSecond) << "the pass loop spins";
  EXPECT_TRUE(daemon->running());
}

TEST_F(SingleBusLine, AForcedUpdateOfAnSA94PollsItInTheNextPass) {
  meters.reset(new testsupport::ChildProcess(
      {METERSIM_BINARY, "--line", line->b, "--clock", "fixed:2026-06-25T12:15:30",  //
       "--make", "km-5", "--addr", "31", "--model", "2", "--version", "159",        //
       "--make", "sa-94-2m", "--addr", "74565", "--version", "15", "--hours", "48"},
      {{"TZ", "UTC"}}));
  ASSERT_TRUE(meters->wait_for_output("metersim: ", milliseconds(20000))) << meters->output();
  startService(meter("kb", "km-5", "31", "N") + ", " + meter("sb", "sa-94-2m", "74565", "N"));
  daemon.reset(new testsupport::ChildProcess({VISTPOLLER_BINARY, "bus", "-j", "kb", "sb"},
                                             {{"CTL_ROOT", root}, {"CTL_PORT_HMCONFIG", port}, {"TZ", "UTC"}}));
  // The first pass of both meters.
  ASSERT_TRUE(testsupport::wait_until([&] { return item("kb", "MeterModel") == "KM5-2"; }, seconds(120)))
      << daemon->output();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return item("sb", "MDateTime") != "<none>" && item("sb", "_DriverStatus") == "6"; }, seconds(120)))
      << daemon->output();
  // Within the 360 s of its poll period, a forced update makes the next pass poll it.
  ::unlink((root + "/tmp/sb/1/tc_items/MDateTime").c_str());
  std::ofstream(root + "/tmp/hmd_force_update_sb");
  EXPECT_TRUE(testsupport::wait_until([&] { return item("sb", "MDateTime") != "<none>"; }, seconds(90)))
      << daemon->output();
  EXPECT_TRUE(testsupport::wait_until([&] { return ::access((root + "/tmp/hmd_force_update_sb").c_str(), F_OK) != 0; },
                                      seconds(10)));
  EXPECT_TRUE(daemon->running());
}

}  // namespace
