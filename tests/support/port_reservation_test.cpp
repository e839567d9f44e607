// The ports that testsupport hands out: no two test processes hold the same one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "tests/support/child_process.h"

namespace {

// Two pipes fix the order: the child sends its port through port_pipe, then blocks on hold_pipe.
// The first reserve_port therefore runs while the child is alive, and the second after waitpid has
// seen it end.
TEST(PortReservation, APortAnotherProcessHoldsIsRefusedUntilThatProcessEnds) {
  int port_pipe[2], hold_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  ASSERT_EQ(pipe(hold_pipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(port_pipe[0]);
    // The child's own copy of the write end must go, or its read below would never see end of
    // file.
    close(hold_pipe[1]);
    const int port = testsupport::free_tcp_port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char byte;
    (void)!read(hold_pipe[0], &byte, 1);  // until the test closes its end
    _exit(0);
  }
  // With this copy closed, a child that dies before writing makes the read return 0 instead of
  // hanging the test.
  close(port_pipe[1]);
  close(hold_pipe[0]);
  int port = 0;
  ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(port_pipe[0]);
  EXPECT_FALSE(testsupport::reserve_port(port));
  close(hold_pipe[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(testsupport::reserve_port(port));
}

TEST(PortReservation, EachPortHandedOutIsHeldAndHandedOutOnce) {
  std::set<int> ports;
  for (int i = 0; i < 20; ++i) {
    for (const int port : {testsupport::free_tcp_port(), testsupport::free_udp_port()}) {
      EXPECT_TRUE(ports.insert(port).second) << port;
      // The holding process itself is refused as well.
      EXPECT_FALSE(testsupport::reserve_port(port)) << port;
    }
  }
}

// After `first` come `second` and 63 more, which makes 64, so `first` has given way; `second` has
// only 63 after it and is still held.
TEST(PortReservation, TheOldestReservationGivesWayAfterSixtyFourLaterOnes) {
  const int first = testsupport::free_tcp_port();
  const int second = testsupport::free_tcp_port();
  for (int i = 0; i < 63; ++i) testsupport::free_tcp_port();
  EXPECT_FALSE(testsupport::reserve_port(second));
  EXPECT_TRUE(testsupport::reserve_port(first));
}

}  // namespace
