// The connection manager: its tables, configuration entries, plug-in loading, and its
// main loop in the server role against engine clients on loopback.
#include "tunnel/connection_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/wait_until.h"
#include "tunnel/log.h"
#include "common/syspaths.h"
#include "tunnel/test_support.h"
#include "tunnel/crypto/ktl_registry.h"

namespace fs = std::filesystem;

namespace {

using ktltest::TempDir;

// An in-process plug-in recording what the host tells it.
class RecordingPlugin final : public KTLPlugin {
 public:
  std::vector<std::string> events;
  std::function<void(int, short)> fdHandler;
  void getInfo(KTLPluginInfo* info) override { info->name = "recording"; }
  void onSessionUp(KTLConnection*, uint16_t type, uint16_t length, const uint8_t*,
                   const sockaddr*, int, int) override {
    events.push_back("up " + std::to_string(type) + "/" + std::to_string(length));
  }
  void onSessionDown(KTLConnection*, uint16_t reason) override {
    events.push_back("down " + std::to_string(reason));
  }
  void onData(KTLConnection*, uint8_t, uint16_t, uint8_t, const uint8_t*, uint32_t) override {}
  void onFdEvent(int fd, short revents) override {
    if (fdHandler) fdHandler(fd, revents);
  }
  void configure(const char*, const char*, const char*) override {}
  void start() override {}
  void onAuthReply(KTLAuthRequest*) override {}
};

TEST(ManagerTables, ChannelClaimsAndReleases) {
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  RecordingPlugin a, b;
  const struct {
    const char* what;
    int (KTLConnectionManager::*op)(int, KTLPlugin*);
    int channel;
    KTLPlugin* plugin;
    int result;
  } steps[] = {
      {"claim 0", &KTLConnectionManager::claimChannel, 0, &a, 0},
      {"claim 7 by a", &KTLConnectionManager::claimChannel, 7, &a, 1},
      {"claim 7 by b", &KTLConnectionManager::claimChannel, 7, &b, 0},
      {"claim 7 by a again", &KTLConnectionManager::claimChannel, 7, &a, 0},
      {"release 7 by b", &KTLConnectionManager::releaseChannel, 7, &b, 0},
      {"release 0", &KTLConnectionManager::releaseChannel, 0, &a, 0},
      {"claim 256", &KTLConnectionManager::claimChannel, 256, &a, 0},
      {"claim -1", &KTLConnectionManager::claimChannel, -1, &a, 0},
      {"release 300", &KTLConnectionManager::releaseChannel, 300, &a, 0},
      {"claim 255", &KTLConnectionManager::claimChannel, 255, &b, 1},
      {"release 7 by a", &KTLConnectionManager::releaseChannel, 7, &a, 1},
      {"claim 7 by b now", &KTLConnectionManager::claimChannel, 7, &b, 1},
  };
  for (const auto& s : steps) EXPECT_EQ(s.result, (m.*s.op)(s.channel, s.plugin)) << s.what;
  EXPECT_EQ(&b, m.channelOwner(7));
  EXPECT_EQ(&b, m.channelOwner(255));
}

TEST(ManagerTables, PollEntriesAreReplacedRemovedAndGrow) {
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  RecordingPlugin a, b;
  EXPECT_EQ(1, m.addFd(&a, 40, POLLIN));
  EXPECT_EQ(1, m.addFd(&a, 40, POLLOUT));  // same plug-in, same descriptor: replaced
  EXPECT_EQ(3u, m.pollCount());
  EXPECT_EQ(POLLOUT, m.pollEntries()[2].events);
  EXPECT_EQ(1, m.addFd(&b, 40, POLLIN));  // another plug-in: its own entry
  EXPECT_EQ(0, m.removeFd(&b, 41));
  for (int fd = 100; fd < 120; ++fd) m.addFd(&a, fd, POLLIN);  // beyond the first 16
  EXPECT_EQ(24u, m.pollCount());
  EXPECT_EQ(1, m.removeFd(&a, 40));
  EXPECT_EQ(40, m.pollEntries()[2].fd);  // b's entry moved down
  EXPECT_EQ(100, m.pollEntries()[3].fd);
  EXPECT_EQ(23u, m.pollCount());
}

TEST(ManagerTables, LocalIdentityCopiesAndChecksCapacity) {
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  m.setLocalIdentity(1, 6, mac);
  uint16_t type = 0;
  EXPECT_EQ(6, m.getLocalIdentity(&type, nullptr, 0));
  EXPECT_EQ(1, type);
  uint8_t out[6];
  EXPECT_EQ(-1, m.getLocalIdentity(&type, out, 5));
  EXPECT_EQ(6, m.getLocalIdentity(&type, out, 6));
  EXPECT_EQ(0, memcmp(mac, out, 6));
}

TEST(ManagerConfig, AddressEntries) {
  logInit(3, stderr);
  const struct {
    uint8_t role;
    const char* value;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {KTL_ROLE_CLIENT, "10.0.0.1:2000", true, "10.0.0.1", 2000},
      {KTL_ROLE_CLIENT, "host", true, "host", 1717},
      {KTL_ROLE_CLIENT, "host:0", false, "", 0},
      {KTL_ROLE_CLIENT, "host:65536", false, "", 0},
      {KTL_ROLE_CLIENT, "host:65535x", true, "host", 65535},
      {KTL_ROLE_CLIENT, ":2000", false, "", 0},
      {KTL_ROLE_CLIENT, "", false, "", 0},
      {KTL_ROLE_SERVER, ":2000", true, "", 2000},
      {KTL_ROLE_SERVER, "", false, "", 0},
  };
  for (const auto& c : cases) {
    KTLConnectionManager m(c.role);
    const char* key = c.role == KTL_ROLE_SERVER ? "ListenAddress" : "Server";
    EXPECT_EQ(c.ok, m.applyConfigEntry("", key, c.value)) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(c.host, m.serverHost()) << c.value;
    EXPECT_EQ(c.port, m.serverPort()) << c.value;
    // Once given, later address entries are accepted and ignored.
    EXPECT_TRUE(m.applyConfigEntry("", key, "other:1"));
    EXPECT_EQ(c.host, m.serverHost());
  }
  KTLConnectionManager client(KTL_ROLE_CLIENT);
  EXPECT_TRUE(client.applyConfigEntry("sec", "Server", "x:0"));  // not the address in a section
  EXPECT_TRUE(client.serverHost().empty());
}

TEST(ManagerConfig, EnableValuesAndFileKeys) {
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  for (const char* no : {"off", "N", "No", "0"}) m.applyConfigEntry(std::string("p_") + no, "Enable", no);
  for (const char* yes : {"yes", "false", "1", ""}) m.applyConfigEntry(std::string("q_") + yes, "Enable", yes);
  EXPECT_EQ((std::set<std::string>{"p_0", "p_N", "p_No", "p_off"}), m.disabledPlugins());
  m.applyConfigEntry("", "LogFile", "/first.log");
  m.applyConfigEntry("", "LogFile", "/second.log");
  EXPECT_EQ("/first.log", m.logFilePath());
  m.applyConfigEntry("", "SetTimeCommand", "a");
  m.applyConfigEntry("", "SetTimeCommand", "b");
  EXPECT_EQ("b", m.setTimeCommand());
  EXPECT_TRUE(m.applyConfigEntry("", "Anything", "x"));
}

TEST(ManagerConfig, SecretKeyFile) {
  logInit(3, stderr);
  TempDir dir;
  ktltest::writeFile(dir.file("junk.pem"), "junk\n" + ktltest::readFile(ktltest::testKey().pemPath));
  ktltest::writeFile(dir.file("empty.pem"),
                     "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n");
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  EXPECT_FALSE(m.applyConfigEntry("", "SecretKey", dir.file("missing.pem")));
  EXPECT_FALSE(m.applyConfigEntry("", "SecretKey", dir.file("junk.pem")));
  EXPECT_FALSE(m.applyConfigEntry("", "SecretKey", dir.file("empty.pem")));
  EXPECT_FALSE(m.hasPrivateKey());
  EXPECT_TRUE(m.applyConfigEntry("", "SecretKey", ktltest::testKey().pemPath));
  EXPECT_TRUE(m.hasPrivateKey());
}

// ---- plug-in loading ----

class PluginLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    logInit(3, stderr);
    syspaths::set_root(root_.path());
    ktltest::makeDirs(root_.file("usr/lib"));
  }
  void TearDown() override {
    syspaths::set_root("");
    unsetenv("KTL_CONFLICT_CLAIM");
  }
  void install(const std::string& plugin) {
    fs::copy_file(std::string(KTL_TEST_PLUGIN_DIR) + "/KTLPlugin_" + plugin + ".so",
                  root_.file("usr/lib/KTLPlugin_" + plugin + ".so"));
  }
  TempDir root_;
};

TEST_F(PluginLoading, LoadsInSortedOrderAndConfiguresBeforeStart) {
  install("echo");
  install("conflict");
  ktltest::writeFile(root_.file("usr/lib/KTLPlugin_junk.so"), "not a library");
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  std::vector<ConfigEntry> entries = {{1, "conflict", "Channel", "11"}, {2, "echo", "Channel", "12"}};
  m.loadPlugins(entries);
  ASSERT_EQ(2u, m.plugins().size());
  EXPECT_EQ("conflict", m.plugins()[0].name);
  EXPECT_EQ("echo", m.plugins()[1].name);
  // The channels come from the second getInfo, so configure ran before it.
  EXPECT_EQ(m.plugins()[0].plugin, m.channelOwner(11));
  EXPECT_EQ(m.plugins()[1].plugin, m.channelOwner(12));
  m.unloadPlugins();
  EXPECT_EQ(nullptr, m.channelOwner(12));
  EXPECT_EQ(0u, logCount(0));
}

// What `body` logs at verbosity 3, with the log written to a temporary file meanwhile.
std::string loggedBy(const std::function<void()>& body) {
  FILE* f = tmpfile();
  if (!f) return "tmpfile failed";
  logInit(3, f);
  body();
  logInit(3, stderr);
  fflush(f);
  rewind(f);
  std::string text;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    // Lines in a file start with a "[date time] " stamp; keep what follows it.
    const char* stamp = line[0] == '[' ? strstr(line, "] ") : nullptr;
    text += stamp ? stamp + 2 : line;
  }
  fclose(f);
  return text;
}

TEST_F(PluginLoading, SecondClaimOfAChannelIsFatal) {
  install("echo");
  install("conflict");
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  const std::string log = loggedBy([&] { m.loadPlugins({}); });
  EXPECT_EQ(1u, logCount(0));
  EXPECT_NE(std::string::npos, log.find("Plugin echo wants to use already claimed channel 9\n"))
      << log;
  EXPECT_EQ(m.plugins()[0].plugin, m.channelOwner(9));
}

TEST_F(PluginLoading, DisabledPluginIsDestroyedAndItsEarlyClaimUndone) {
  install("conflict");
  setenv("KTL_CONFLICT_CLAIM", "33", 1);
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  m.applyConfigEntry("conflict", "Enable", "0");
  // Neither configured nor started ("conflict: started" would be logged).
  EXPECT_EQ("Plugin conflict in disabled in configuration, unloading\n",
            loggedBy([&] { m.loadPlugins({{1, "conflict", "Channel", "12"}}); }));
  EXPECT_TRUE(m.plugins().empty());
  EXPECT_EQ(nullptr, m.channelOwner(33));
  EXPECT_EQ(nullptr, m.channelOwner(9));
}

TEST_F(PluginLoading, DescriptorOfTheSecondGetInfoIsWatched) {
  install("conflict");
  const struct {
    const char* fd;  // configured descriptor; null: none
    bool watched;
  } cases[] = {{nullptr, false}, {"-1", false}, {"0", true}, {"7", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd ? c.fd : "none");
    KTLConnectionManager m(KTL_ROLE_CLIENT);
    std::vector<ConfigEntry> entries;
    if (c.fd) entries.push_back({1, "conflict", "Fd", c.fd});
    m.loadPlugins(entries);
    ASSERT_EQ(1u, m.plugins().size());
    if (!c.watched) {
      EXPECT_GE(2u, m.pollCount());  // at most the two fixed entries
    } else {
      ASSERT_EQ(3u, m.pollCount());
      EXPECT_EQ(atoi(c.fd), m.pollEntries()[2].fd);
      EXPECT_EQ(POLLIN, m.pollEntries()[2].events);
    }
  }
}

TEST_F(PluginLoading, LibraryWithoutDestroyIsNotUsed) {
  install("nodestroy");
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  m.loadPlugins({});  // CreateKTLPlugin would abort if it were called
  EXPECT_TRUE(m.plugins().empty());
  EXPECT_EQ(0u, logCount(0));
}

}  // namespace

namespace {

// Built before the engine that uses it, destroyed after it.
struct OwnTimers {
  TimerList ownTimers;
};

// A client session engine on its own loopback socket, driven by the test thread.
class EngineClient : private OwnTimers, public KTLTransportLayer {
 public:
  explicit EngineClient(KTLCryptoHostAuth* key) : KTLTransportLayer(ownTimers, key, nullptr) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  ~EngineClient() override {
    clearTimers();
    close(socket_);
  }
  int getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity) override {
    static const uint8_t mac[6] = {2, 4, 6, 8, 10, 12};
    *type = 1;
    if (!buffer) return 6;
    if (capacity < 6) return -1;
    memcpy(buffer, mac, 6);
    return 6;
  }
  bool start(uint16_t port) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return startClient(socket_, reinterpret_cast<sockaddr*>(&server_), sizeof server_, false);
  }
  // Feeds received messages to the engine until `done` or the time-out (real time).
  bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p = {socket_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      uint8_t buf[70000];
      sockaddr_in from;
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      ownTimers.updateNow();
      if (n > 0) receivePacket(buf, static_cast<int>(n), reinterpret_cast<sockaddr*>(&from), len);
    }
    return true;
  }
  int fd() const { return socket_; }

 private:
  int socket_;
  sockaddr_in server_{};
};

class ServerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    logInit(3, stderr);
    syspaths::set_root(root_.path());
    ktltest::makeDirs(root_.file("var/run"));
    daemon_.reset(new ktltest::FakeAuthDaemon(root_.file("var/run/ktlauth.socket")));
    daemon_->publicKey = ktltest::testKey().publicDer;
    key_ = createHostAuth("rsa");
    const auto& der = ktltest::testKey().privateDer;
    ASSERT_TRUE(key_->importPrivateKey(der.data(), static_cast<int>(der.size())));
    port_ = ktltest::freePort(SOCK_DGRAM);
    manager_.reset(new KTLConnectionManager(KTL_ROLE_SERVER));
    ASSERT_TRUE(manager_->applyConfigEntry("", "ListenAddress", "127.0.0.1:" + std::to_string(port_)));
  }
  void TearDown() override {
    manager_.reset();
    daemon_.reset();
    syspaths::set_root("");
  }
  TempDir root_;
  std::unique_ptr<ktltest::FakeAuthDaemon> daemon_;
  std::unique_ptr<KTLCryptoHostAuth> key_;
  uint16_t port_ = 0;
  std::unique_ptr<KTLConnectionManager> manager_;
};

TEST_F(ServerLoop, NewerSessionOfTheSameIdentityReplacesTheOlder) {
  ASSERT_EQ("", manager_->start());
  EngineClient a(key_.get()), b(key_.get());
  ASSERT_TRUE(a.start(port_));
  ASSERT_TRUE(a.pumpUntil([&] { return a.state() == KTL_STATE_ESTABLISHED; }, 5000));
  ASSERT_TRUE(b.start(port_));
  ASSERT_TRUE(b.pumpUntil([&] { return b.state() == KTL_STATE_ESTABLISHED; }, 5000));
  ASSERT_TRUE(a.pumpUntil([&] { return a.state() == KTL_STATE_CLOSED; }, 5000));
  EXPECT_EQ(KTL_REASON_REPLACED, a.lastDisconnectReason());
  EXPECT_NE(a.connectionId(), b.connectionId());
  // Stopping the server says goodbye to the session still up.
  manager_->stop();
  ASSERT_TRUE(b.pumpUntil([&] { return b.state() == KTL_STATE_CLOSED; }, 5000));
  EXPECT_EQ(KTL_REASON_SHUTDOWN, b.lastDisconnectReason());
}

// The rate window's clock is the test's: six new peers within one second of it get five
// answers, however long their key exchanges take (under an emulator five take longer than a
// second of the wall clock), and a new peer of the next second gets its answer.
TEST_F(ServerLoop, AtMostFiveNewPeersPerSecond) {
  // The server reads the window's clock once for each new peer's message it takes.
  std::atomic<time_t> second{1800000000};
  std::atomic<int> reads{0};
  manager_->setPeerWindowClock([&] {
    ++reads;
    return second.load();
  });
  reads = 0;
  ASSERT_EQ("", manager_->start());
  // Capture a genuine HELLO on a socket of our own, then replay it as new peers.
  int capture = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in captureAddr{};
  captureAddr.sin_family = AF_INET;
  captureAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(capture, reinterpret_cast<sockaddr*>(&captureAddr), sizeof captureAddr);
  socklen_t len = sizeof captureAddr;
  getsockname(capture, reinterpret_cast<sockaddr*>(&captureAddr), &len);
  EngineClient c(key_.get());
  ASSERT_TRUE(c.start(ntohs(captureAddr.sin_port)));
  uint8_t hello[400];
  ssize_t n = recv(capture, hello, sizeof hello, 0);
  ASSERT_EQ(196, n);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port_);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Adds the sessions of the HELLO_REPLYs waiting on a peer's socket to `sessions` (a session
  // sends its reply again while the peer does not go on, so a reply counts once for its
  // connection id), until `want` are there or the time-out; their count.
  auto replies = [](int peer, std::set<uint32_t>& sessions, size_t want, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      uint8_t buf[4000];
      ssize_t r;
      while ((r = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
        // Each accepted peer is also sent an AUTH_REQUEST, whose type byte is encrypted: one in
        // 256 of them looks like a HELLO_REPLY. The reply's payload opens with the magic in clear.
        if (r > kKtlHeaderSize + 4 && buf[10] == KTL_HELLO_REPLY && memcmp(buf + kKtlHeaderSize, "KTL1", 4) == 0)
          sessions.insert(static_cast<uint32_t>(buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<uint32_t>(buf[3]) << 24));
      }
      if (sessions.size() >= want || std::chrono::steady_clock::now() >= end) return static_cast<int>(sessions.size());
      pollfd p = {peer, POLLIN, 0};
      poll(&p, 1, 20);
    }
  };
  int first = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int next = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::set<uint32_t> firstSessions, nextSessions;
  for (int i = 0; i < 6; ++i) sendto(first, hello, 196, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  ASSERT_TRUE(testsupport::wait_until([&] { return reads.load() >= 6; }, std::chrono::seconds(60)));
  EXPECT_EQ(5, replies(first, firstSessions, 5, 60000));
  // A second on, a new peer on a socket of its own. The server reads its messages in order
  // on one thread and answers each as it reads it: once this one is answered, any answer to
  // the sixth peer above would be waiting on the first socket already.
  second += 1;
  sendto(next, hello, 196, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  EXPECT_EQ(1, replies(next, nextSessions, 1, 60000));
  EXPECT_EQ(5, replies(first, firstSessions, 6, 0)) << "more than five new peers answered within one second";
  close(first);
  close(next);
  close(capture);
}

TEST_F(ServerLoop, NewPeerWhoseFirstMessageIsNoHelloLeavesNothingBehind) {
  ASSERT_EQ("", manager_->start());
  int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port_);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const struct {
    const char* name;
    uint8_t type;
    const char* magic;
    size_t size;
  } cases[] = {
      {"wrong magic", KTL_HELLO, "KTL2", 40},
      {"empty hello", KTL_HELLO, "", 16},
      {"not a hello", KTL_DATA, "KTL1", 40},
  };
  for (const auto& c : cases) {
    uint8_t m[40] = {};
    putLe16(m + 8, static_cast<uint16_t>(c.size - 8));
    m[10] = c.type;
    memcpy(m + 16, c.magic, strlen(c.magic));
    ASSERT_EQ(static_cast<ssize_t>(c.size),
              sendto(peer, m, c.size, 0, reinterpret_cast<sockaddr*>(&server), sizeof server))
        << c.name;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint8_t reply[100];
  EXPECT_GT(0, recv(peer, reply, sizeof reply, 0));  // nothing answered
  manager_->stop();
  // Sessions still held would have been deleted by the stop; one lost on the way would
  // still own its 300-s handshake timer here.
  EXPECT_EQ(nullptr, manager_->head());
  close(peer);
}

TEST_F(ServerLoop, PluginDescriptorsAreServedOnTheMainThread) {
  RecordingPlugin plugin;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::atomic<int> calls{0};
  std::atomic<short> seen{0};
  plugin.fdHandler = [&](int fd, short revents) {
    char c;
    if (read(fd, &c, 1) == 1) ++calls;
    seen = revents;
    // A plug-in that throws is logged; the loop and the later events go on.
    if (calls == 1) throw std::runtime_error("plug-in failure");
  };
  manager_->addFd(&plugin, fds[0], POLLIN);
  ASSERT_EQ("", manager_->start());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, write(fds[1], "x", 1));
    for (int w = 0; w < 200 && calls < i + 1; ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(3, calls.load());
  EXPECT_EQ(POLLIN, seen.load());
  manager_->stop();
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ServerLoop, StartTwiceAndBindFailure) {
  ASSERT_EQ("", manager_->start());
  EXPECT_EQ("Already started", manager_->start());
  KTLConnectionManager second(KTL_ROLE_SERVER);
  ASSERT_TRUE(second.applyConfigEntry("", "ListenAddress", "127.0.0.1:" + std::to_string(port_)));
  EXPECT_EQ(0u, second.start().find("Error binding UDP socket: "));
}

}  // namespace

#include "tunnel/program.h"

namespace {

class ParseArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    syspaths::set_root(root_.path());
    ktltest::makeDirs(root_.file("var/run"));
    ktltest::makeDirs(root_.file("etc/ktl"));
    conf_ = root_.file("etc/ktl/tunnelclient.conf");
    ktltest::writeFile(conf_, "SecretKey = " + ktltest::testKey().pemPath +
                                  "\nServer = fromfile:1000\nLogFile = /file.log\nPidFile = " +
                                  root_.file("var/run/file.pid") + "\n");
  }
  void TearDown() override { syspaths::set_root(""); }
  bool parse(KTLConnectionManager& m, std::vector<std::string> args) {
    args.insert(args.begin(), "tunnelclient");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return m.parseArguments(argv.data(), parseMacOption);
  }
  TempDir root_;
  std::string conf_;
};

TEST_F(ParseArguments, CommandLineWinsOverTheFile) {
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  const std::string pid = root_.file("var/run/cli.pid");
  ASSERT_TRUE(parse(m, {"-c", conf_, "10.0.0.1:2000", "ignored:3", "-vv", "-T", "-l", "/cli.log",
                        "-p", pid}));
  EXPECT_EQ("10.0.0.1", m.serverHost());
  EXPECT_EQ(2000, m.serverPort());
  EXPECT_EQ(5, m.verbosity());
  EXPECT_TRUE(m.usingTcp());
  EXPECT_EQ("/cli.log", m.logFilePath());
  EXPECT_EQ(pid, m.pidFilePath());
  EXPECT_TRUE(m.hasPrivateKey());
  EXPECT_FALSE(m.daemonize());
}

TEST_F(ParseArguments, FileValuesAndDefaults) {
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  ASSERT_TRUE(parse(m, {"-vvv"}));  // the default configuration file under the root
  EXPECT_EQ("fromfile", m.serverHost());
  EXPECT_EQ(1000, m.serverPort());
  EXPECT_EQ(6, m.verbosity());
  EXPECT_FALSE(m.usingTcp());
  EXPECT_EQ("/file.log", m.logFilePath());
  EXPECT_EQ(root_.file("var/run/file.pid"), m.pidFilePath());
  EXPECT_EQ(std::to_string(getpid()) + "\n", ktltest::readFile(m.pidFilePath()));
}

TEST_F(ParseArguments, MacOptionIsRecognisedByItsFirstTwoCharacters) {
  KTLConnectionManager m(KTL_ROLE_CLIENT);
  ASSERT_TRUE(parse(m, {"-Maddress", "0:1:2:3:4:5"}));
  uint8_t mac[6];
  ASSERT_TRUE(macOptionValue(mac));
  EXPECT_EQ(0, memcmp(mac, "\0\1\2\3\4\5", 6));
  EXPECT_TRUE(parseMac("ff:FF:0a:1:2:3 trailing", mac));
  EXPECT_FALSE(parseMac("0:1:2:3:4", mac));
  EXPECT_FALSE(parseMac("0:1:2:3:4:100", mac));
}

}  // namespace
