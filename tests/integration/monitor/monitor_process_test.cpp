// The monitor program as a process: it starts, logs both queues and stops cleanly on
// SIGINT and SIGTERM with exit status 0.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;

namespace {

// Runs the monitor once per signal with its own temporary root and free ports, passed through the
// environment. The signal goes out only after "monitor started" appears, since one sent earlier
// could end the process by its default action. The root is removed after the child is gone.
class MonitorProcess : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { root = testsupport::make_temp_dir("monitor"); }
  void TearDown() override { testsupport::remove_tree(root); }
  std::string root;
};

TEST_P(MonitorProcess, StartsAndStopsOnSignal) {
  ChildProcess monitor({testsupport::build_path("monitor/monitor")},
                       {{"CTL_ROOT", root},
                        {"CTL_PORT_CONFSTORE", std::to_string(testsupport::free_tcp_port())},
                        {"CTL_PORT_SENSORHUB", std::to_string(testsupport::free_tcp_port())}});
  ASSERT_TRUE(monitor.wait_for_output("monitor started", 20s)) << monitor.output();
  // A copy is enough here: both queue messages must already be present when the start line is
  // seen.
  std::string out = monitor.output();
  EXPECT_NE(out.find("msgqueue INFO: 'events': creating message queue..."), std::string::npos) << out;
  EXPECT_NE(out.find("msgqueue INFO: 'actions': creating message queue..."), std::string::npos) << out;
  monitor.signal(GetParam());
  // Status 0 means the program returned by itself instead of dying from the signal.
  EXPECT_EQ(monitor.wait(10s), 0) << monitor.output();
  EXPECT_NE(monitor.output().find("monitor stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, MonitorProcess, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
