// vistpoller run as the launcher runs it for one SA-94 meter ("vistpoller SA94 -r s1"):
// the configuration from the service stand-in, the meter simulated by metersim at the far
// end of a socat line, every file under a private CTL_ROOT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kAddress = "74565";

class SA94Run : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::make_temp_dir("vistpoller_sa94");
    root = dir + "/root";
    ::mkdir(root.c_str(), 0755);
  }
  void TearDown() override { testsupport::remove_tree(dir); }

  // The configuration service with meter s1 on the line's daemon end, at `serial`.
  void startService(const std::string& line, const std::string& serial) {
    std::ofstream(dir + "/settings.json") << R"({"s1": {"serial": )" << serial
                                          << R"(, "manufacturer": "sa-94-2m", "port_alias": "serial485.1",
        "port_params": {"name": ")" << line << R"(", "speed": 9600, "parity": "N"}}})";
    service.reset(new testsupport::ChildProcess({HMCONFIG_BINARY, dir + "/settings.json", "0"}));
    ASSERT_TRUE(service->wait_for_output("\n", milliseconds(10000))) << service->output();
    port = service->output().substr(service->output().find("port ") + 5);
    port = port.substr(0, port.find('\n'));
  }
  void startDaemon() {
    daemon.reset(new testsupport::ChildProcess({VISTPOLLER_BINARY, "SA94", "-r", "s1"},
                                               {{"CTL_ROOT", root}, {"CTL_PORT_HMCONFIG", port}, {"TZ", "MSK-3"}}));
  }
  std::string item(const std::string& name, int n = 1) {
    std::ifstream in(root + "/tmp/s1/" + std::to_string(n) + "/tc_items/" + name);
    std::string text;
    std::getline(in, text);
    return in ? text : "<none>";
  }
  bool itemBecomes(const std::string& name, const std::string& value, seconds limit, int n = 1) {
    return testsupport::wait_until([&] { return item(name, n) == value; }, limit, milliseconds(5));
  }

  std::string dir, root, port;
  std::unique_ptr<testsupport::ChildProcess> service, meter, daemon;
};

TEST_F(SA94Run, OnePollingPass) {
  SocatPair line(dir);
  ASSERT_GT(line.pid, 0);
  startService(line.a, kAddress);
  meter.reset(new testsupport::ChildProcess({METERSIM_BINARY, "--make", "sa-94-2m", "--line", line.b, "--addr",
                                             kAddress, "--version", "15", "--hours", "48"},
                                            {{"TZ", "MSK-3"}}));
  startDaemon();

  ASSERT_TRUE(itemBecomes("_DriverStatus", "1", seconds(20))) << daemon->output();
  EXPECT_TRUE(itemBecomes("Firmware", "M461v4.1", seconds(20)));
  EXPECT_TRUE(itemBecomes("MeterModel", "SA94/3", seconds(10)));
  ASSERT_TRUE(itemBecomes("_DriverStatus", "2", seconds(30))) << daemon->output();
  EXPECT_EQ(item("DN1"), "40");
  EXPECT_EQ(item("M2max"), "16.000000");
  EXPECT_EQ(item("_Status"), "196");
  EXPECT_EQ(item("_SupportT3"), "1");
  EXPECT_EQ(item("Connected", 4), "1");
  // Current values come after the end command, all at once.
  ASSERT_TRUE(testsupport::wait_until([&] { return item("MDateTime") != "<none>"; }, seconds(40)));
  ASSERT_TRUE(testsupport::wait_until([&] { return item("T1") != "<none>"; }, seconds(10)));
  EXPECT_EQ(item("M1"), "3.600000");
  EXPECT_NE(item("IQ1"), "<none>");
  EXPECT_NE(item("P2"), "<none>");
  const long meterClock = std::stol(item("MDateTime"));
  EXPECT_LE(std::labs(meterClock - static_cast<long>(::time(nullptr))), 120L);

  // The pass waits for the poll period; a force-update request ends the wait.
  std::ofstream(root + "/tmp/hmd_force_update_s1") << "";
  EXPECT_TRUE(itemBecomes("_DriverStatus", "6", seconds(10)));
  EXPECT_TRUE(itemBecomes("_DriverStatus", "1", seconds(15)));  // the next pass, 5 s later
  daemon->signal(SIGTERM);
  daemon->wait(milliseconds(5000));
}

TEST_F(SA94Run, MeterThatDoesNotAnswer) {
  SocatPair line(dir);
  ASSERT_GT(line.pid, 0);
  startService(line.a, "74566");  // no meter at this address
  meter.reset(new testsupport::ChildProcess(
      {METERSIM_BINARY, "--make", "sa-94-2m", "--line", line.b, "--addr", kAddress}, {{"TZ", "MSK-3"}}));
  startDaemon();
  ASSERT_TRUE(itemBecomes("_DriverStatus", "1", seconds(20))) << daemon->output();
  // 24 silent tries of 0.9 s each, then the pass ends without the wait.
  EXPECT_TRUE(itemBecomes("_DriverStatus", "6", seconds(40)));
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(item("Connected", n), "0") << n;
  EXPECT_EQ(item("Firmware"), "<none>");
  daemon->signal(SIGTERM);
  daemon->wait(milliseconds(5000));
}

}  // namespace
