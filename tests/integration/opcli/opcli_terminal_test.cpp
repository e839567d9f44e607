// opcli's dialogues on a real terminal (a pseudo-terminal): the interrupt key (Ctrl-C, the
// terminal's SIGINT) and end of input (Ctrl-D) act as the dialogues say.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "base/testing/jsonrpc_test_client.h"
#include "tests/integration/opcli/opcli_test_support.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;
using host::testing::parse_json;

using opclitest::kGolden;
using opclitest::read_file;

// A child on the slave side of a pseudo-terminal; the test holds the master.
class PtyChild {
 public:
  // forkpty makes the terminal the child's standard input, output and error. The variables are
  // added to the inherited environment. execv does not search PATH, so argv[0] has to be a full
  // path, and the argument list must end with a null pointer.
  PtyChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only if execv fails; _exit leaves without running the exit handlers copied from
      // the test process.
      _exit(127);
    }
  }
  ~PtyChild() {
    // A status below 0 means the child has not been reaped yet. The pid test matters after a
    // failed fork: kill with -1 would signal every process it may reach.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // Reads until the transcript holds `text` `count` times; false on time-out.
  bool wait_for(const std::string& text, int count = 1, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Counts over the whole transcript since the start, not since the last call, so a prompt that
    // returns is awaited with 2, then 3. Text split over two reads is found as well.
    while (occurrences(text) < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      // A time-out and an interrupted poll both go back to the deadline check.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = read(master_, buf, sizeof buf);
      // On Linux, reading the master fails once the child's side is closed, so a child that ended
      // does not use up the whole time-out.
      if (n <= 0) return occurrences(text) >= count;
      transcript.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // A failed ASSERT leaves this function only; the calling test goes on.
  void send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  int wait_exit(std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // A child that writes into a full terminal buffer would block and never exit. The text is
      // not expected to appear, so this reads for up to 50 ms and also paces the loop.
      wait_for("\x01never\x01", 1, 50ms);  // keep draining the terminal
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by a signal becomes 128 plus its number, 130 for SIGINT. An expected status of 1
        // therefore shows that opcli handled the interrupt itself.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    // The status stays -1 on time-out, so the destructor kills the child.
    return -1;
  }
  int occurrences(const std::string& text) const {
    int n = 0;
    // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t p = transcript.find(text); p != std::string::npos; p = transcript.find(text, p + 1)) ++n;
    return n;
  }

  std::string transcript;

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
};

class OpcliTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::make_temp_dir("opcli_terminal");
    sentrel::make_dirs(root + "/home/qx");
    sentrel::write_config_archive(root + "/home/qx/default_config.tar", read_file(kGolden + "config.json"));
    conf_port = testsupport::free_tcp_port();
    env = {{"CTL_ROOT", root},
           {"CTL_PORT_CONFSTORE", std::to_string(conf_port)},
           {"CTL_PORT_SENSORHUB", std::to_string(testsupport::free_tcp_port())}};
    monitor = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::build_path("monitor/monitor")}, env);
    ASSERT_TRUE(monitor->wait_for_output("monitor started", 20s)) << monitor->output();
  }
  void TearDown() override {
    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->wait(10s), 0);
    testsupport::remove_tree(root);
  }
  // The child ends with the returned pointer, at the end of the test body, and so before TearDown
  // stops the monitor.
  std::unique_ptr<PtyChild> opcli(const char* command) {
    return std::make_unique<PtyChild>(
        std::vector<std::string>{testsupport::build_path("standins/opcli/opcli"), command}, env);
  }

  std::string root;
  int conf_port = 0;
  std::map<std::string, std::string> env;
  std::unique_ptr<testsupport::ChildProcess> monitor;
};

const char* kSensorMenu = "Choose notification's source sensor:";
const char* kStateQuestion = "Would you like to add state conditions(y/N)?";

TEST_F(OpcliTerminal, InterruptInAMenuAborts) {
  auto p = opcli("wizard");
  // The terminal turns each line feed of the output into "\r\n". Waiting for the prompt makes sure
  // the dialogue is already reading when the key arrives.
  ASSERT_TRUE(p->wait_for("Enter name or select to modify:\r\n> ")) << p->transcript;
  p->send("\x03");
  EXPECT_EQ(p->wait_exit(), 1) << p->transcript;
  EXPECT_NE(p->transcript.find("Master aborted!"), std::string::npos) << p->transcript;
}

TEST_F(OpcliTerminal, InterruptAndEndOfInputInAQuestionStepBack) {
  auto p = opcli("wizard");
  ASSERT_TRUE(p->wait_for("> "));
  // The answers are sent in one go and the terminal hands them over line by line: a new name, then
  // three menu choices that depend on the golden configuration.
  p->send("Term\n5\n4\n3\n");
  ASSERT_TRUE(p->wait_for(kStateQuestion)) << p->transcript;
  p->send("\x03");  // back to the trigger
  ASSERT_TRUE(p->wait_for(kSensorMenu, 2)) << p->transcript;
  p->send("5\n4\n3\n");
  ASSERT_TRUE(p->wait_for(kStateQuestion, 2)) << p->transcript;
  // Ctrl-D counts as end of input only on an empty line, so nothing may be typed before it.
  p->send("\x04");  // end of input: back to the trigger again
  ASSERT_TRUE(p->wait_for(kSensorMenu, 3)) << p->transcript;
  p->send("0\n");
  EXPECT_EQ(p->wait_exit(), 1) << p->transcript;
}

TEST_F(OpcliTerminal, EndOfInputAtTheGroupsListAborts) {
  auto p = opcli("group");
  ASSERT_TRUE(p->wait_for("Enter new group name or select existing group to modify:\r\n> "));
  p->send("\x04");
  EXPECT_EQ(p->wait_exit(), 1) << p->transcript;
  EXPECT_NE(p->transcript.find("Master aborted!"), std::string::npos);
}

TEST_F(OpcliTerminal, InterruptAtTheTestQuestionDropsTheContact) {
  // Kept to show at the end that leaving the dialogue stored nothing.
  const Json::Value before =
      jsonrpc_call(conf_port, "read_config", parse_json(R"([["notifications","groups"]])"))["result"];
  auto p = opcli("group");
  ASSERT_TRUE(p->wait_for("> "));
  p->send("1\n1\n1\n+4912345\n");
  ASSERT_TRUE(p->wait_for("Would you like to send test message(y/N)?")) << p->transcript;
  p->send("\x03");  // the contact is dropped; the way menu comes again
  // The first showing came before the contact was entered, so the second one proves the step back.
  ASSERT_TRUE(p->wait_for("Choose notification way for 'Duty' group:", 2)) << p->transcript;
  p->send("0\n");
  EXPECT_EQ(p->wait_exit(), 1) << p->transcript;
  EXPECT_EQ(jsonrpc_call(conf_port, "read_config", parse_json(R"([["notifications","groups"]])"))["result"],
            before);
  EXPECT_EQ(p->transcript.find("Test message has being sent"), std::string::npos);
}

}  // namespace
