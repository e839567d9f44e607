// vistpoller ends within seconds on SIGTERM or SIGINT, in any state: with a silent line
// for every make (normal and single-bus mode), and while the configuration service never
// answers. (A stop in an archive download is tested with the driver in one process.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// wait() gives -1 on time-out, so comparing its result with 0 checks both this limit and the exit
// status.
const milliseconds kStop(5000);

class VistpollerStop : public ::testing::Test {
 protected:
  void SetUp() override { line.reset(new SocatPair(dir.path())); }

  // Gives one JSON member without outer braces; startService() adds them. The values go in
  // unescaped.
  std::string meter(const std::string& id, const std::string& make, const std::string& serial) const {
    return "\"" + id + "\": {\"manufacturer\": \"" + make + "\", \"serial\": \"" + serial +
           "\", \"port_alias\": \"serial485.1\", \"port_params\": {\"name\": \"" + line->a +
           "\", \"speed\": 9600, \"parity\": \"N\"}, \"systems\": {\"system_1_type\": \"heat\"}}";
  }
  std::string startService(const std::string& settings) {
    std::ofstream(dir.path() + "/settings.json") << "{" << settings << "}";
    service.reset(new testsupport::ChildProcess({HMCONFIG_BINARY, dir.path() + "/settings.json", "0"}));
    // A line end in the output means the line with the port is complete, so the number parsed
    // below is not cut short.
    EXPECT_TRUE(service->wait_for_output("\n", milliseconds(10000))) << service->output();
    // stoi stops at the first character that is no digit: "port 4501\n" gives "4501".
    return std::to_string(std::stoi(service->output().substr(service->output().find("port ") + 5)));
  }
  std::unique_ptr<testsupport::ChildProcess> startDaemon(const std::vector<std::string>& args, const std::string& port) {
    std::vector<std::string> argv = {VISTPOLLER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::unique_ptr<testsupport::ChildProcess>(new testsupport::ChildProcess(
        argv, {{"CTL_ROOT", dir.path()}, {"CTL_PORT_HMCONFIG", port}, {"TZ", "UTC0"}}));
  }
  // Waits until the daemon has sent a request on the silent line: it waits for the reply now.
  bool requestSent(int far) {
    // poll() only looks: the request's bytes stay unread on the line.
    struct pollfd p = {far, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
  }

  // Members are destroyed in reverse order: the service is killed first, then the line goes, and
  // the folder that both use goes last.
  TempDir dir;
  std::unique_ptr<SocatPair> line;
  std::unique_ptr<testsupport::ChildProcess> service;
};

TEST_F(VistpollerStop, SilentLineStopsWithinSecondsForEveryMake) {
  struct Case {
    const char* name;
    const char* make;
    const char* serial;
    std::vector<std::string> args;
    int signal;
  };
  const Case cases[] = {
      {"SA94", "sa-94-2m", "74565", {"SA94", "-r", "u1"}, SIGTERM},
      {"VIST", "vis-t", "5", {"VIST", "-r", "u1"}, SIGTERM},
      {"VISTmodbus", "vis-t-modbus", "6", {"VISTmodbus", "-r", "u1"}, SIGTERM},
      {"KM5", "km-5", "31", {"KM5", "-r", "u1"}, SIGTERM},
      {"KM56i", "km-5-6i", "31", {"KM56i", "-r", "u1"}, SIGINT},
      {"ATT", "km-5", "31", {"ATT", "-r", "u1"}, SIGTERM},
      {"single bus", "km-5", "31", {"bus", "-j", "u1"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_CLOEXEC keeps
    // the children from inheriting this end.
    const int far = open(line->b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far, 0);
    // Drops the request left unread by the case before. With it still there, requestSent() would
    // return at once and the signal could arrive before this daemon has sent anything.
    tcflush(far, TCIOFLUSH);
    auto daemon = startDaemon(c.args, startService(meter("u1", c.make, c.serial)));
    ASSERT_TRUE(requestSent(far)) << daemon->output();
    daemon->signal(c.signal);
    // Zero means the daemon handled the signal and left by itself: killed by SIGTERM it would give
    // 128 + 15 = 143, by SIGINT 130.
    EXPECT_EQ(daemon->wait(kStop), 0) << daemon->output();
    EXPECT_FALSE(path_exists(dir.path() + "/tmp/DRV_LCK_u1"));
    const std::string connected = read_file(dir.path() + "/tmp/u1/1/tc_items/Connected");
    // Either state is accepted, but the item must hold one whole line, not an empty or
    // half-written one.
    EXPECT_TRUE(connected == "0\n" || connected == "1\n") << connected;
    close(far);
  }
}

// The service takes the connection and the request and never answers.
TEST_F(VistpollerStop, StopWhileTheConfigurationServiceNeverAnswers) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept() is never called. The kernel completes the connection from the backlog and buffers the
  // request, so the daemon can send but gets no answer.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  // The bind was to port 0, so the number the kernel chose has to be read back.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto daemon = startDaemon({"KM5", "-r", "u1"}, std::to_string(ntohs(a.sin_port)));
  // The request is printed just before it is sent.
  ASSERT_TRUE(daemon->wait_for_output("Query is", milliseconds(20000))) << daemon->output();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(kStop), 0) << daemon->output();
  // An interrupted wait must not go on to parsing as if an answer had come.
  EXPECT_EQ(daemon->output().find("Parse error!"), std::string::npos) << daemon->output();
  // The listener stays open until the daemon has ended; closing it earlier would break the
  // connection and end the wait for another reason than the signal.
  close(listener);
}

}  // namespace
