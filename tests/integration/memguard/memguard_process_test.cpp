// The low-memory service inside the monitor process, on a temporary root: the low-memory
// flag file switches the mode, memory errors in the process's log raise the error flag file,
// and the queue health files are written without following a planted link.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "base/testing/jsonrpc_test_client.h"
#include "tests/support/wait_until.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MemguardProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::make_temp_dir("memguard");
    ::mkdir((root + "/tmp").c_str(), 0755);
  }
  void TearDown() override { testsupport::remove_tree(root); }
  std::string path(const std::string& abs) const { return root + abs; }
  std::string root;
};

// The sensor manager logs an ERROR naming the class of an event it cannot create; asking
// for one named after the memory error puts that text into the process's log.
void log_memory_error(int port) {
  Json::Value params(Json::arrayValue);
  params.append("Cannot allocate memory");
  host::testing::jsonrpc_call(port, "create_event", params);
}

TEST_F(MemguardProcess, FlagFilesOfARunningMonitor) {
  // A link planted where the action queue's health file goes.
  std::ofstream(path("/tmp/target")) << "keep";
  ASSERT_EQ(::symlink(path("/tmp/target").c_str(), path("/tmp/qaction").c_str()), 0);

  const int sensorhub_port = testsupport::free_tcp_port();
  ChildProcess monitor({testsupport::build_path("monitor/monitor")},
                       {{"CTL_ROOT", root},
                        {"CTL_PORT_CONFSTORE", std::to_string(testsupport::free_tcp_port())},
                        {"CTL_PORT_SENSORHUB", std::to_string(sensorhub_port)}});
  ASSERT_TRUE(monitor.wait_for_output("monitor started", 20s)) << monitor.output();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(count(monitor.output(), "ServiceLowMemory start..."), 1u);

  // Low memory: one line for the file coming, one for it going.
  std::ofstream(path("/tmp/low_memory")).close();
  ASSERT_TRUE(monitor.wait_for_output("low-memory mode on", 15s)) << monitor.output();
  ASSERT_EQ(::unlink(path("/tmp/low_memory").c_str()), 0);
  ASSERT_TRUE(monitor.wait_for_output("low-memory mode off", 15s)) << monitor.output();
  std::this_thread::sleep_for(6s);  // one more pass, which sees no change
  EXPECT_EQ(count(monitor.output(), "low-memory mode on"), 1u);
  EXPECT_EQ(count(monitor.output(), "low-memory mode off"), 1u);

  // Three memory errors within 20 s are not yet an error; the fourth is.
  for (int i = 0; i < 3; ++i) log_memory_error(sensorhub_port);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(exists(path("/tmp/qx_error")));
  log_memory_error(sensorhub_port);
  EXPECT_TRUE(testsupport::wait_until([&] { return exists(path("/tmp/qx_error")); }, 10s)) << monitor.output();
  EXPECT_EQ(count(monitor.output(), "log memory error limit"), 1u);

  // The first queue check, a minute after the start: both queues answer; the event queue's
  // file is written, the link is refused and its target left alone.
  const auto minute = started + 60s;
  ASSERT_TRUE(monitor.wait_for_output("Too many levels of symbolic links",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                          minute - std::chrono::steady_clock::now() + 20s)))
      << monitor.output();
  EXPECT_EQ(read_file(path("/tmp/target")), "keep");
  EXPECT_TRUE(exists(path("/tmp/qevent")));
  EXPECT_EQ(read_file(path("/tmp/qevent")), "");
  EXPECT_EQ(count(monitor.output(), "event queue error"), 0u);
  EXPECT_EQ(count(monitor.output(), "event action error"), 0u);

  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(10s), 0) << monitor.output();
}

}  // namespace
