// vistpoller's KM-5 drivers as the launcher runs them: the real program on one end of a
// socat line, metersim's KM-5 meters on the other, settings from the configuration
// service stand-in, a private CTL_ROOT. The meters' clock stands at minute 15, so the
// first pass is granted at once. Archive reads come half an hour after start; they are
// tested in one process with the daemon's clock moved on.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "standins/metersim/km5.h"
#include "standins/metersim/sim_clock.h"
#include "tests/integration/meterd/test_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

// Handed to the simulator as a fixed clock and parsed again in the tests, so the expected values
// belong to one known instant however long a pass takes.
const char kMeterClock[] = "2026-06-25T12:15:30";

// Joins four parties per test: the simulated meters at end b of the line, the daemon at end a, the
// configuration service that tells the daemon about that line, and the test, which reads the item
// files the daemon writes. SetUp makes the line first because both the simulator's arguments and
// the settings text need its names.
class Km5Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // ParseLocalTime runs in this process, while the simulator and the daemon get TZ=UTC in their
    // own environments; with another zone here the expected times would be shifted.
    setenv("TZ", "UTC", 1);
    tzset();
    mkdir(root("").c_str(), 0755);
    mkdir(root("/tmp").c_str(), 0755);
    line_.reset(new SocatPair(tmp_.path()));
  }
  void TearDown() override {
    // Null when startDaemon gave up before launching the program.
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait(10);
    }
  }
  std::string root(const std::string& p) const { return tmp_.path() + "/root" + p; }
  // Returns the raw file text, so expected values carry the closing newline.
  std::string item(const std::string& id, int n, const std::string& name) const {
    return read_file(root("/tmp/" + id + "/" + std::to_string(n) + "/tc_items/" + name));
  }
  void startMeters(const std::string& addresses, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {METERSIM_BINARY, "--make", "km-5", "--line", line_->b, "--addr", addresses,
                                     "--clock", std::string("fixed:") + kMeterClock};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.reset(new Process(args, {"TZ=UTC"}, tmp_.path() + "/sim.out", tmp_.path() + "/sim.err"));
    // Waits for the simulator's first message, so that the daemon does not start polling before
    // anything listens at the far end.
    ASSERT_TRUE(testsupport::wait_until([&] { return sim_->err().find("metersim: ") != std::string::npos; },
                                        std::chrono::seconds(20)))
        << sim_->err();
  }
  // Builds one member of the settings object without outer braces; callers join several with ", "
  // and startDaemon adds the braces. The serial has to equal one of the simulator's addresses for
  // the meter to answer. With systems = 3 the text holds system_1_type to system_3_type, all
  // "heat".
  std::string meter(const std::string& id, const std::string& make, int serial, int systems) const {
    std::string s = "\"" + id + "\": {\"manufacturer\": \"" + make + "\", \"serial\": \"" + std::to_string(serial) +
                    "\", \"port_alias\": \"serial485.1\", \"port_params\": {\"name\": \"" + line_->a +
                    "\", \"speed\": 9600, \"parity\": \"N\"}, \"systems\": {";
    for (int i = 1; i <= systems; ++i)
      s += std::string(i > 1 ? ", " : "") + "\"system_" + std::to_string(i) + "_type\": \"heat\"";
    return s + "}}";
  }
  // The service must be up first: the port it prints is what the daemon receives in
  // CTL_PORT_HMCONFIG.
  void startDaemon(const std::string& settings, const std::vector<std::string>& args) {
    write_file(tmp_.path() + "/settings.json", "{" + settings + "}");
    cfg_.reset(new Process({HMCONFIG_BINARY, tmp_.path() + "/settings.json", "0"}, {}, tmp_.path() + "/cfg.out",
                           tmp_.path() + "/cfg.err"));
    int port = 0;
    // While the output is still empty sscanf gives EOF, not 1, so polling goes on until a number
    // has been read into port.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return sscanf(read_file(tmp_.path() + "/cfg.out").c_str(), "port %d", &port) == 1; },
        std::chrono::seconds(20)));
    std::vector<std::string> argv = {VISTPOLLER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    daemon_.reset(new Process(argv, {"CTL_ROOT=" + root(""), "CTL_PORT_HMCONFIG=" + std::to_string(port), "TZ=UTC"},
                              tmp_.path() + "/vp.out", tmp_.path() + "/vp.err"));
  }
  // The pass of meter `id` heat system n has ended.
  bool passDone(const std::string& id, int n, int seconds = 90) {
    return testsupport::wait_until([&] { return item(id, n, "_DriverStatus") == "6\n"; }, std::chrono::seconds(seconds));
  }
  // Items hold floats as "%f" text, so 24 becomes "24.000000" and a newline. The largest float has
  // 39 digits before the point, which still fits in 64 bytes.
  static std::string printed(float v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f\n", static_cast<double>(v));
    return buf;
  }

  // Destroyed in reverse order: the daemon, the service and the simulator go before the line and
  // the directory they use.
  TempDir tmp_;
  std::unique_ptr<SocatPair> line_;
  std::unique_ptr<Process> sim_, cfg_, daemon_;
};

TEST_F(Km5Daemon, ThreeMetersOnOneLine) {
  // Version 159 reads back as firmware 1.590000, below the 2.1 that the IQ1 check depends on.
  startMeters("11,12,13", {"--model", "2", "--version", "159"});
  startDaemon(meter("k1", "km-5", 11, 1) + ", " + meter("k2", "km-5", 12, 1) + ", " + meter("k3", "km-5", 13, 1),
              {"KM5", "-r", "k1", "k2", "k3"});
  const time_t t = metersim::ParseLocalTime(kMeterClock);
  for (const char* id : {"k1", "k2", "k3"}) {
    ASSERT_TRUE(passDone(id, 1)) << id << "\n" << daemon_->out();
    EXPECT_EQ(item(id, 1, "Connected"), "1\n") << id;
    EXPECT_EQ(item(id, 1, "MeterModel"), "KM5-2\n") << id;
    EXPECT_EQ(item(id, 1, "Firmware"), "1.590000\n") << id;
    EXPECT_EQ(item(id, 1, "MDateTime"), std::to_string(t) + "\n") << id;
    EXPECT_EQ(item(id, 1, "M1"), printed(metersim::Km5Meter::MeasuredValue(0, 0, t))) << id;
    EXPECT_EQ(item(id, 1, "Q2"), printed(metersim::Km5Meter::PageValue(0, 7, 0, t))) << id;
    EXPECT_EQ(item(id, 1, "IQ1"), "") << id << ": command 0x5F waits for firmware 2.1";
    const std::string state = read_file(root("/tmp/driver." + std::string(id) + ".state"));
    EXPECT_NE(state.find(std::string("] [") + id + "]  "), std::string::npos) << state;
  }
}

TEST_F(Km5Daemon, KM56iWithThreeHeatSystems) {
  startMeters("16", {"--model", "7", "--version", "210"});
  startDaemon(meter("k6", "km-5-6i", 16, 3), {"KM56i", "-r", "k6"});
  const time_t t = metersim::ParseLocalTime(kMeterClock);
  // Waits on the last heat system, then reads the items of all three.
  ASSERT_TRUE(passDone("k6", 3, 120)) << daemon_->out();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(item("k6", n, "Connected"), "1\n") << n;
    EXPECT_EQ(item("k6", n, "MeterModel"), "KM5-6\xD0\xB8\n") << n;
    // Items count heat systems from 1 and the simulator from 0, so n = 3 is compared with index 2.
    EXPECT_EQ(item("k6", n, "Q1"), printed(metersim::Km5Meter::PageValue(n - 1, 5, 0, t))) << n;
    EXPECT_EQ(item("k6", n, "IT1"), printed(metersim::Km5Meter::FlowValue(n - 1, 8, t))) << n << ": Tp";
  }
  EXPECT_EQ(item("k6", 3, "M1max"), "24.000000\n");
}

TEST_F(Km5Daemon, AttMeter) {
  // Version 157 is below 2.1, yet IM3 is expected to be filled.
  startMeters("21", {"--model", "3", "--model-text", "ATT", "--version", "157"});
  startDaemon(meter("t1", "km-5", 21, 1), {"ATT", "-r", "t1"});
  const time_t t = metersim::ParseLocalTime(kMeterClock);
  ASSERT_TRUE(passDone("t1", 1)) << daemon_->out();
  EXPECT_EQ(item("t1", 1, "MeterModel"), "AT-T-3\n");
  EXPECT_EQ(item("t1", 1, "Connected"), "1\n");
  // An AT-T passes every firmware gate.
  EXPECT_EQ(item("t1", 1, "IM3"), printed(metersim::Km5Meter::FlowValue(0, 3, t)));
}

TEST_F(Km5Daemon, ALineThatCannotBeSetIsReportedAndNotPolled) {
  // /dev/null opens as a character device but takes no line settings.
  std::string settings = meter("kn", "km-5", 31, 1);
  // Only the port name is swapped; no simulator is started.
  settings.replace(settings.find(line_->a), line_->a.size(), "/dev/null");
  startDaemon(settings, {"KM5", "-r", "kn"});
  const std::string general = root("/tmp/uni_logs.general.txt");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return read_file(general).find("Line not set up, its meters are not polled: ") != std::string::npos; },
      std::chrono::seconds(20)))
      << read_file(general);
  // Read without another wait, so this entry must be logged before the one awaited above.
  EXPECT_NE(read_file(general).find("open_tty = /dev/null, fd = -1"), std::string::npos);
  // The meter is asked for its clock and gets nothing: no byte went anywhere.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return read_file(root("/tmp/uni_logs.kn.debug.txt")).find("0 bytes received") != std::string::npos; },
      std::chrono::seconds(60)));
  EXPECT_EQ(item("kn", 1, "Connected"), "0\n");
  EXPECT_TRUE(daemon_->running());
}

TEST_F(Km5Daemon, SingleBusServesKM5Meters) {
  // b3 is a VIST meter that does not answer (the line holds only KM-5 meters): the KM-5
  // meters are served all the same.
  startMeters("41,42", {"--model", "7", "--version", "159"});
  // "bus" stands where the meter name otherwise goes; without it b1 would be taken for that word
  // and not polled.
  startDaemon(meter("b1", "km-5-6i", 41, 2) + ", " + meter("b2", "km-5-6i", 42, 1) + ", " +
                  meter("b3", "vis-t", 43, 1),
              {"bus", "-j", "b1", "b2", "b3"});
  ASSERT_TRUE(passDone("b1", 2, 120)) << daemon_->out();
  ASSERT_TRUE(passDone("b2", 1, 120)) << daemon_->out();
  EXPECT_EQ(item("b1", 2, "MeterModel"), "KM5-6\xD0\xB8\n");
  EXPECT_EQ(item("b2", 1, "Connected"), "1\n");
  // Needs no wait for b3: Connected is set to "0" at start, and only an answer would change it.
  EXPECT_EQ(item("b3", 1, "Connected"), "0\n");
}

}  // namespace
