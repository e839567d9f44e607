// vistpoller with the VIST driver as the launcher runs it: "vistpoller VIST -r a b", two
// meters on one socat line with metersim's "vis-t" meters at the far end, settings from the
// configuration-service stand-in, under a private CTL_ROOT. The meters' faults (a version
// request answered with an error, a spoiled packet sum, a wrong virtual-device echo, text for
// a binary packet) are recovered: both meters' items appear and "Connected" is 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(VistpollerVist, TwoMetersOnOneLine) {
  const std::string dir = testsupport::make_temp_dir("vistpoller_vist");
  {
    SocatPair line(dir);
    ASSERT_GT(line.pid, 0);
    testsupport::ChildProcess meters({METERSIM_BINARY, "--make", "vis-t", "--line", line.b, "--addr", "5,6",
                                      "--hours", "3", "--systems", "1", "--fault", "error:cmd=VER:count=2",
                                      "--fault", "checksum:cmd=/MON C:addr=6:count=1", "--fault",
                                      "address:cmd=VDN:addr=5:count=1", "--fault", "command:cmd=/MON TG:addr=6"},
                                     {{"TZ", "UTC0"}});
    std::ofstream(dir + "/settings.json") << R"({
      "a": {"serial": 5, "manufacturer": "vis-t", "port_alias": "serial485.1",
            "port_params": {"name": ")" + line.a + R"(", "speed": 9600}},
      "b": {"serial": 6, "manufacturer": "vis-t", "port_alias": "serial485.1",
            "port_params": {"name": ")" + line.a + R"(", "speed": 9600}}})";
    testsupport::ChildProcess service({HMCONFIG_BINARY, dir + "/settings.json", "0"});
    ASSERT_TRUE(service.wait_for_output("\n", milliseconds(10000))) << service.output();
    const std::string port = service.output().substr(service.output().find("port ") + 5);
    const std::string root = dir + "/root";
    testsupport::ChildProcess poller({VISTPOLLER_BINARY, "VIST", "-r", "a", "b"},
                                     {{"CTL_ROOT", root}, {"CTL_PORT_HMCONFIG", std::to_string(std::stoi(port))},
                                      {"TZ", "UTC0"}});
    auto item = [&](const std::string& u, const std::string& name) {
      return read_file(root + "/tmp/" + u + "/1/tc_items/" + name);
    };
    EXPECT_TRUE(testsupport::wait_until([&] { return item("b", "_DriverStatus") == "6\n"; }, seconds(120)))
        << poller.output() << meters.output();
    for (const char* u : {"a", "b"}) {
      EXPECT_EQ(item(u, "Connected"), "1\n") << u;
      EXPECT_FALSE(item(u, "IT").empty()) << u;
      EXPECT_EQ(item(u, "M1max"), "123.450000\n") << u;
      EXPECT_EQ(item(u, "_DriverStatus"), "6\n") << u;
    }
    EXPECT_EQ(item("a", "SerialNumber"), "100005\n");
    EXPECT_EQ(item("b", "SerialNumber"), "100006\n");
    EXPECT_EQ(read_file(root + "/tmp/a/2/tc_items/IT"), "");  // one virtual device each
    EXPECT_NE(read_file(root + "/tmp/uni_logs.b.txt").find("Seems to be text format instead of binary"),
              std::string::npos);
    poller.signal(SIGTERM);
    poller.wait(milliseconds(10000));
    meters.signal(SIGTERM);
    meters.wait(milliseconds(10000));
  }
  testsupport::remove_tree(dir);
}

}  // namespace
