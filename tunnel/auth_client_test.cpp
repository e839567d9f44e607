// The authorization-daemon client against a fake daemon on a Unix socket.
#include "tunnel/auth_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "tunnel/log.h"
#include "tunnel/test_support.h"

namespace {

using ktltest::FakeAuthDaemon;
using ktltest::TempDir;

// The length field comes from the vector, so the record is consistent: six bytes give a record of
// 10.
std::vector<uint8_t> identity(uint16_t type, std::vector<uint8_t> bytes) {
  const uint16_t length = static_cast<uint16_t>(bytes.size());
  uint8_t head[4];
  memcpy(head, &type, 2);  // the record is in host order
  memcpy(head + 2, &length, 2);
  std::vector<uint8_t> record(head, head + 4);
  for (uint8_t b : bytes) record.push_back(b);
  return record;
}

const std::vector<uint8_t> kMac = identity(1, {1, 2, 3, 4, 5, 6});

// Waits for one completion byte and takes the request (null on time-out).
KTLAuthRequest* waitCompleted(KTLAuthClient& c, int timeoutMs = 3000) {
  pollfd p = {c.NotifyFd(), POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return nullptr;
  uint8_t b;
  // One byte stands for one completed request, so exactly one is read and those of later requests
  // stay for the next call.
  if (read(c.NotifyFd(), &b, 1) != 1) return nullptr;
  return c.TakeCompleted();
}

// gtest builds a new fixture object for each test, so no test shares dir_ with another.
class AuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override { logInit(3, stderr); }
  std::string socketPath() const { return dir_.file("auth.sock"); }
  TempDir dir_;
};

// Submits while nothing listens, so the request has to survive failed connection attempts before
// the daemon appears.
TEST_F(AuthClientTest, KeyRequestWaitsForTheDaemonThenCompletes) {
  KTLAuthClient client(socketPath(), 0, 100);
  client.Start();
  const uint64_t before = logCount(2);
  KTLAuthRequest* r = client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true);
  ASSERT_TRUE(r);
  // With a pause of 100 ms, attempts fall near 0, 100, 200 and 300 ms. The first may be logged
  // before `before` is read, and a loaded machine may lose another, so only two are demanded.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_GE(logCount(2), before + 2);  // one connect line per retry
  FakeAuthDaemon daemon(socketPath(), {0x30, 0x03, 0x02, 0x01, 0x05}, 0x01020304);
  KTLAuthRequest* done = waitCompleted(client);
  ASSERT_EQ(r, done);
  EXPECT_EQ(1, done->ok);
  // Four bytes of lookup value, four of key length and the five key bytes.
  ASSERT_EQ(13u, done->answerSize);
  uint32_t value, keyLength;
  memcpy(&value, done->answer, 4);
  memcpy(&keyLength, done->answer + 4, 4);
  EXPECT_EQ(0x01020304u, value);
  EXPECT_EQ(5u, keyLength);
  EXPECT_EQ(0, memcmp(done->answer + 8, daemon.publicKey.data(), 5));
  freeAuthRequest(done);
  auto frames = daemon.frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(5, frames[0].type);
  // The six address bytes are padded with two zeros. The lookup (5) has to come before the key
  // request (1).
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}), frames[0].payload);
  EXPECT_EQ(1, frames[1].type);
}

// The key starts at byte 8 of the reply, so 8 bytes hold none and 9 hold a key of one byte. A
// lookup value of 0 ends the exchange after one frame, which leaves keyReplySize without effect in
// that case.
TEST_F(AuthClientTest, AnswersThatGiveNoKey) {
  const struct {
    const char* name;
    uint32_t lookupValue;
    int keyReplySize;
    uint8_t ok;
    uint32_t answerSize;
    size_t frames;
  } cases[] = {
      {"lookup value 0: no key request", 0, -1, 0, 0, 1},
      {"key reply of 8 bytes", 1, 8, 0, 0, 2},
      {"key reply of 9 bytes", 1, 9, 1, 9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthDaemon daemon(socketPath());
    daemon.lookupValue = c.lookupValue;
    daemon.keyReplySize = c.keyReplySize;
    KTLAuthClient client(socketPath(), 0, 100);
    client.Start();
    client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true);
    KTLAuthRequest* done = waitCompleted(client);
    ASSERT_TRUE(done);
    EXPECT_EQ(c.ok, done->ok);
    EXPECT_EQ(c.answerSize, done->answerSize);
    if (c.ok) {
      uint32_t keyLength;
      memcpy(&keyLength, done->answer + 4, 4);
      EXPECT_EQ(1u, keyLength);
    }
    freeAuthRequest(done);
    EXPECT_EQ(c.frames, daemon.frames().size());
    // Having no key is a valid answer, not a broken exchange, so no reconnect may follow.
    EXPECT_EQ(1, daemon.connections());  // the connection stays
  }
}

// Both faults make ParseFrameHeader return -1: 13 bytes exceed the 12 allowed for a lookup reply,
// and the magic does not match. The worker closes the socket, puts the request back and connects
// again, hence the same pointer and two connections.
TEST_F(AuthClientTest, BrokenReplyDropsTheConnectionAndRetriesTheSameRequestFirst) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "13-byte lookup reply" : "wrong magic");
    FakeAuthDaemon daemon(socketPath());
    daemon.publicKey = {0x30, 0x00};
    if (which == 0) daemon.oversizeLookupOnce = true;
    else daemon.badMagicOnce = true;
    KTLAuthClient client(socketPath(), 0, 100);
    client.Start();
    KTLAuthRequest* r = client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true);
    KTLAuthRequest* done = waitCompleted(client);
    ASSERT_EQ(r, done);
    EXPECT_EQ(1, done->ok);
    freeAuthRequest(done);
    EXPECT_EQ(2, daemon.connections());
  }
}

// Requests are carried out in order, so once the key request has completed, the notice submitted
// before it has been dealt with too. The valid disconnect notice at the end works the same way: a
// frame wrongly sent earlier would stand before it in the daemon's list.
TEST_F(AuthClientTest, IdentitiesThatAreNotHardwareAddressesNeverReachTheDaemon) {
  FakeAuthDaemon daemon(socketPath());
  KTLAuthClient client(socketPath(), 0, 100);
  client.Start();
  const auto type2 = identity(2, {1, 2, 3, 4, 5, 6});
  const auto short5 = identity(1, {1, 2, 3, 4, 5});
  // In little-endian order these bytes read as type 1 and length 6, but the record is 6 bytes long
  // where 10 are needed.
  const auto lying = std::vector<uint8_t>{1, 0, 6, 0, 1, 2};  // says 6 bytes, holds 2
  for (const auto* id : {&type2, &short5, &lying}) {
    client.Submit(KTL_AUTH_CONNECT, nullptr, id->data(), id->size(), false);
    KTLAuthRequest* r = client.Submit(KTL_AUTH_KEY, nullptr, id->data(), id->size(), true);
    KTLAuthRequest* done = waitCompleted(client);
    ASSERT_EQ(r, done);
    EXPECT_EQ(0, done->ok);
    freeAuthRequest(done);
  }
  client.Submit(KTL_AUTH_DISCONNECT, nullptr, kMac.data(), kMac.size(), false);
  ASSERT_TRUE(daemon.waitFrames(1, 2000));
  auto frames = daemon.frames();
  ASSERT_EQ(1u, frames.size());  // only the notice with a real address
  EXPECT_EQ(4, frames[0].type);
}

// The limit is tested as count_ > 2048 before adding, so request number 2049 is still accepted and
// number 2050 is not. Those left in the list are freed by the client's destructor.
TEST_F(AuthClientTest, HoldsAtMost2049Requests) {
  KTLAuthClient client(socketPath(), 0, 100);  // no worker: nothing is taken
  std::vector<KTLAuthRequest*> held;
  for (int i = 0; i < 2049; ++i) {
    KTLAuthRequest* r = client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true);
    ASSERT_TRUE(r) << i;
    held.push_back(r);
  }
  EXPECT_EQ(nullptr, client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true));
  client.Cancel(held.back());  // a pending request is freed at once
  // Cancel lowered the count to 2048, which makes room for one.
  EXPECT_NE(nullptr, client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true));
}

TEST_F(AuthClientTest, CancelledCompletedRequestNeverReachesTheMainLoop) {
  FakeAuthDaemon daemon(socketPath());
  daemon.publicKey = {0x30, 0x00};
  KTLAuthClient client(socketPath(), 0, 100);
  client.Start();
  KTLAuthRequest* r = client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true);
  pollfd p = {client.NotifyFd(), POLLIN, 0};
  // Only polls and leaves the byte unread: the request is now in the done list, where Cancel has
  // to find it.
  ASSERT_EQ(1, poll(&p, 1, 3000));
  client.Cancel(r);
  uint8_t b;
  ASSERT_EQ(1, read(client.NotifyFd(), &b, 1));
  // The byte outlives the cancelled request, so a main loop must accept null from TakeCompleted.
  EXPECT_EQ(nullptr, client.TakeCompleted());
}

// Both are submitted before the worker starts, so the second finds the wake-up already pending and
// writes no byte of its own. The worker has to carry out both on the single byte.
TEST_F(AuthClientTest, TwoSubmissionsInARowAreBothCarriedOutOldestFirst) {
  FakeAuthDaemon daemon(socketPath());
  daemon.publicKey = {0x30, 0x00};
  KTLAuthClient client(socketPath(), 0, 100);
  const auto other = identity(1, {9, 9, 9, 9, 9, 9});
  KTLAuthRequest* first = client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true);
  KTLAuthRequest* second = client.Submit(KTL_AUTH_KEY, nullptr, other.data(), other.size(), true);
  client.Start();
  KTLAuthRequest* a = waitCompleted(client);
  KTLAuthRequest* b = waitCompleted(client);
  EXPECT_EQ(first, a);
  EXPECT_EQ(second, b);
  freeAuthRequest(a);
  freeAuthRequest(b);
}

// A daemon socket served by another user is not trusted unless that user is configured.
TEST_F(AuthClientTest, DaemonMustBeRootOrTheConfiguredUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  const uid_t nobody = 65534;
  // The child gives up root and still has to create its socket and its file in this folder.
  chmod(dir_.path().c_str(), 0777);
  const std::string received = dir_.file("received");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because without root the process could no longer change it.
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0) _exit(3);
    FILE* out = fopen(received.c_str(), "w");
    // Serves one connection after another and records the raw bytes until the parent kills it. The
    // flush after each piece lets the parent see them at once.
    for (;;) {
      int c = accept(s, nullptr, nullptr);
      if (c < 0) continue;
      uint8_t buf[64];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
        fwrite(buf, 1, static_cast<size_t>(n), out);
        fflush(out);
      }
      close(c);
    }
  }
  // Waits up to a second for the socket file. The file appears at bind, before listen, and an
  // attempt made in between is simply retried by the client.
  for (int i = 0; i < 200 && access(socketPath().c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    KTLAuthClient refused(socketPath(), 0, 50);
    refused.Start();
    refused.Submit(KTL_AUTH_CONNECT, nullptr, kMac.data(), kMac.size(), false);
    // Long enough for several attempts at 50 ms each. Every one must be given up after the
    // credential check, before a frame is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(0u, ktltest::readFile(received).size());
  {
    KTLAuthClient allowed(socketPath(), nobody, 50);
    allowed.Start();
    allowed.Submit(KTL_AUTH_CONNECT, nullptr, kMac.data(), kMac.size(), false);
    // One notice is 16 bytes: a header of 8 and a payload of 8.
    for (int i = 0; i < 200 && ktltest::readFile(received).size() < 16; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(16u, ktltest::readFile(received).size());
  // The child never leaves its loop by itself; waitpid then keeps it from staying behind as a
  // zombie.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The log goes to a temporary file so that both the hang-up and the failed reconnects can be
// looked up in it at the end.
TEST_F(AuthClientTest, DaemonThatGoesAwayWhileIdleIsReconnectedTo) {
  FILE* log = tmpfile();
  ASSERT_NE(nullptr, log);
  logInit(3, log);
  auto daemon = std::make_unique<FakeAuthDaemon>(socketPath());
  KTLAuthClient client(socketPath(), 0, 100);
  client.Start();
  // The client must be connected before the daemon goes, or the loss would show as a failed
  // attempt and no disconnect line would be logged.
  for (int i = 0; i < 200 && daemon->connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(1, daemon->connections());
  daemon.reset();  // hangs up on the idle client
  // Submitted while no daemon listens: carried out once one is back.
  KTLAuthRequest* r = client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true);
  // Longer than two pauses of 100 ms, so that at least one failed attempt is logged while nothing
  // listens.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  daemon = std::make_unique<FakeAuthDaemon>(socketPath(), std::vector<uint8_t>{0x30, 0x00});
  KTLAuthRequest* done = waitCompleted(client);
  // The worker is still running and may log, so the log is turned away from the file before it is
  // read and closed.
  logInit(3, stderr);
  ASSERT_EQ(r, done);
  EXPECT_EQ(1, done->ok);
  freeAuthRequest(done);
  // This is a new daemon object with its own count, so the client has connected to it once.
  EXPECT_EQ(1, daemon->connections());
  fflush(log);
  rewind(log);
  std::string text;
  char line[512];
  while (fgets(line, sizeof line, log)) text += line;
  fclose(log);
  EXPECT_NE(std::string::npos, text.find("KTL auth: Disconnected from socket " + socketPath() + "\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("KTL auth: error connecting to socket " + socketPath() +
                                         ". Will retry in "))
      << text;
}

TEST_F(AuthClientTest, StopEndsAWorkerWaitingForASilentDaemon) {
  // A daemon that accepts and then never answers.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // accept is never called: the kernel completes the connection from the backlog, and the client's
  // lookup stays unread in the socket buffer.
  listen(s, 4);
  auto started = std::chrono::steady_clock::now();
  {
    KTLAuthClient client(socketPath(), 0, 100);
    client.Start();
    client.Submit(KTL_AUTH_KEY, nullptr, kMac.data(), kMac.size(), true);
    // Gives the worker time to send its lookup and block in ReceiveAll, which is the wait that
    // Stop has to break.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // the destructor must not hang on the silent daemon
  // The bound is far above the 100 ms slept, so a slow machine passes and only a stuck join does
  // not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  close(s);
}

}  // namespace
