#include "base/child_handle.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "tests/support/temp_root.h"

namespace host {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ChildHandle, ExecFailureThrowsAndLeavesNothing) {
  EXPECT_THROW(ChildHandle::spawn({"/nonexistent/agent"}, {}), std::system_error);
}

TEST(ChildHandle, TermIgnoredEndsWithKillAfterTheGraceAndReapedHandleIsNeverSignalled) {
  testsupport::TempRoot root;
  const std::string ready = root.path("/ready");
  auto child = ChildHandle::spawn(
      {"/bin/sh", "-c", "trap '' TERM; : > " + ready + "; while :; do sleep 0.05; done"}, {});
  // The shell ignores SIGTERM once it has made the file.
  for (int i = 0; i < 2000 && ::access(ready.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(child->terminate(0.2), -SIGKILL);
  EXPECT_FALSE(alive(child->pid()));
  EXPECT_FALSE(child->signal(SIGTERM));
  EXPECT_EQ(child->poll(), std::optional<int>(-SIGKILL));
}

TEST(ChildHandle, ChildSeesOnlyItsStdinPipeAndTheGivenNiceness) {
  testsupport::TempRoot root;
  const std::string out = root.path("/fds");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must still not reach the child
  SpawnOptions o;
  o.stdin_fd = fds[0];
  o.nice_delta = 3;
  auto child = ChildHandle::spawn(
      {"/bin/sh", "-c", "read line; echo \"$line\" > " + out + "; nice >> " + out +
                            "; exec ls /proc/self/fd >> " + out},
      o);
  ::close(fds[0]);
  ASSERT_EQ(::write(fds[1], "hello\n", 6), 6);
  ::close(fds[1]);
  EXPECT_EQ(child->wait_for(10), std::optional<int>(0));
  ::close(leak);
  std::istringstream lines(read_file(out));
  std::string first, fd;
  std::getline(lines, first);
  EXPECT_EQ(first, "hello");
  std::vector<std::string> open_fds;
  while (std::getline(lines, fd)) open_fds.push_back(fd);
  ASSERT_FALSE(open_fds.empty());
  const std::string niceness = open_fds.front();
  open_fds.erase(open_fds.begin());
  // 0, 1, 2 and the folder ls is reading; nothing of the parent's.
  EXPECT_EQ(open_fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  // Niceness stops at 19: a parent already near it (a test run at a low priority) gives a
  // child that can only go as far as that.
  EXPECT_EQ(std::stoi(niceness), std::min(getpriority(PRIO_PROCESS, 0) + 3, 19));
}

TEST(ChildHandle, DiesWithTheThreadThatStartedIt) {
  pid_t pid = -1;
  std::unique_ptr<ChildHandle> child;
  std::thread t([&] {
    SpawnOptions o;
    o.die_with_parent = true;
    child = ChildHandle::spawn({"/bin/sleep", "30"}, o);
    pid = child->pid();
  });
  t.join();
  EXPECT_EQ(child->wait_for(10), std::optional<int>(-SIGKILL));
  EXPECT_GT(pid, 0);
}

}  // namespace
}  // namespace host
