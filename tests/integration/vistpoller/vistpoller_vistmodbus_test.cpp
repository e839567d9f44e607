// The real vistpoller as the launcher starts it for a VIST-Modbus meter
// ("vistpoller VISTmodbus -r c"), with its settings from the configuration-service
// stand-in and metersim's vis-t-modbus meter on the far end of a socat pair, under a
// private CTL_ROOT. metersim spoils some answers (an exception, a bad CRC, leading
// garbage, another slave's answer, silence); the driver retries and every heat system's
// items still arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;

TEST(VistpollerVistModbus, ItemsOfEveryHeatSystem) {
  TempDir dir;
  SocatPair pair(dir.path());
  std::ofstream(dir.path() + "/settings.json") << R"({"c": {"serial": 3, "manufacturer": "vis-t-modbus",
      "port_alias": "serial485.1", "port_params": {"name": ")" + pair.a + R"(", "speed": 9600}}})";
  testsupport::ChildProcess service({HMCONFIG_BINARY, dir.path() + "/settings.json", "0"});
  ASSERT_TRUE(service.wait_for_output("\n", milliseconds(10000))) << service.output();
  const std::string port = std::to_string(std::stoi(service.output().substr(service.output().find("port ") + 5)));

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
