// tunnelclient and tunnelserver as processes on loopback: handshake over UDP and over
// TCP (through a relay, since the server role serves UDP only), data through the echo
// plug-in and back, reconnection, SIGTERM, and the start-up errors and usage text.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "tunnel/test_support.h"

namespace fs = std::filesystem;
using ktltest::readFile;
using ktltest::TempDir;
using ktltest::writeFile;

namespace {

// A non-empty CTL_BINARY_DIR wins over the directory fixed at build time; an empty one counts as
// unset.
std::string binaryDir() {
  const char* b = getenv("CTL_BINARY_DIR");
  return b && *b ? b : KTL_BINARY_DIR;
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A program started argv-style with CTL_ROOT set, its output going to a file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& root, const std::string& log)
      : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      // Truncating gives a reused log name a fresh start. Both output streams share this one
      // descriptor and its offset, so their lines stay in the order written.
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      setenv("CTL_ROOT", root.c_str(), 1);
      // A signal mask survives execv(). If SIGTERM were blocked in the test process, the program
      // would inherit that and terminate() would not reach it.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // No PATH search takes place, so the first argument must be a path to the program.
      execv(args[0], args.data());
      // Reached when execv() fails. _exit() skips the exit handlers and buffered output copied
      // from the test process, and 127 is the shell's status for a command not found.
      _exit(127);
    }
  }
  // Kills a program that a failed assertion left running and reaps it. After wait() has reaped the
  // child its pid may belong to another process, hence the check of exited_.
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return readFile(log_); }
  // Reads the whole log again every 20 ms until the text occurs the given number of times. A count
  // above 1 is for a message that an earlier phase of the test has already produced.
  bool waitFor(const std::string& text, int timeoutMs, size_t times = 1) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (countOf(output(), text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches text that arrived during the final sleep.
    return countOf(output(), text) >= times;
  }
  // Exit status after SIGTERM (or after it ended by itself); -1 on a signal or time-out.
  int terminate(int timeoutMs = 5000) {
    if (!exited_) kill(pid_, SIGTERM);
    return wait(timeoutMs);
  }
  // Polls without blocking, so a hanging program costs at most the time-out. The status is kept
  // once the child is reaped, and later calls return it; after a time-out the child is still owned
  // and the destructor ends it.
  int wait(int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exited_ ? status_ : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Carries the client's TCP stream to the server's UDP port: each length-prefixed frame
// becomes a datagram, each datagram back becomes a frame.
class TcpRelay {
 public:
  TcpRelay(uint16_t tcpPort, uint16_t udpPort) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Allows the bind even when connections of an earlier test on this port are still in
    // TIME_WAIT.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tcpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding and listening are done before the thread starts, so a client may connect as soon as
    // the constructor returns.
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    // Copies the loopback address and replaces just the port.
    udpTarget_ = a;
    udpTarget_.sin_port = htons(udpPort);
    thread_ = std::thread([this] { run(); });
  }
  // The thread looks at stop_ at least every 50 ms or so. It is joined before the listener is
  // closed, so that run() does not poll a closed descriptor.
  ~TcpRelay() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  // Counts the frames from client to server; datagrams going back are not included.
  std::atomic<int> frames{0};

 private:
  // Serves one connection at a time. Each gets a UDP socket of its own, so the server sees a
  // reconnecting client come from a new socket.
  void run() {
    while (!stop_) {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int tcp = accept(listen_, nullptr, nullptr);
      int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      connect(udp, reinterpret_cast<sockaddr*>(&udpTarget_), sizeof udpTarget_);
      std::vector<uint8_t> in;
      bool open = true;
      while (!stop_ && open) {
        pollfd q[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
        if (poll(q, 2, 50) <= 0) continue;
        uint8_t buf[70000];
        // Any event is taken, not just readable data: after a hang-up or an error recv() gives 0
        // or less, which ends the connection.
        if (q[0].revents) {
          ssize_t n = recv(tcp, buf, sizeof buf, 0);
          if (n <= 0) open = false;
          else in.insert(in.end(), buf, buf + n);
          while (in.size() >= 2) {
            // The length is big-endian and does not count its own two bytes: 0x01 0x2C announces
            // 300 bytes, so 302 must be in the buffer. An incomplete frame stays there until more
            // of the stream arrives, and one read may complete several frames.
            size_t len = (static_cast<size_t>(in[0]) << 8) | in[1];
            if (in.size() < 2 + len) break;
            send(udp, in.data() + 2, len, 0);
            ++frames;
            in.erase(in.begin(), in.begin() + 2 + static_cast<long>(len));
          }
        }
        if (q[1].revents) {
          // Reading two bytes into the buffer leaves room for the length prefix, so prefix and
          // data go out in one send.
          ssize_t n = recv(udp, buf + 2, sizeof buf - 2, 0);
          if (n > 0) {
            buf[0] = static_cast<uint8_t>(n >> 8);
            buf[1] = static_cast<uint8_t>(n);
            // Without MSG_NOSIGNAL a client that has already closed its end could kill the test
            // process with SIGPIPE.
            send(tcp, buf, static_cast<size_t>(n) + 2, MSG_NOSIGNAL);
          }
        }
      }
      close(tcp);
      close(udp);
    }
  }
  int listen_;
  sockaddr_in udpTarget_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TunnelPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"var/run", "var/log", "usr/lib", "etc/ktl", "srv/plugins"})
      ktltest::makeDirs(root_.file(d));
    const std::string bin = binaryDir() + "/tunnel/";
    fs::copy_file(bin + "tunnelserver", root_.file("srv/tunnelserver"));
    fs::permissions(root_.file("srv/tunnelserver"), fs::perms::owner_all);
    fs::copy_file(bin + "testplugins/KTLPlugin_echo.so", root_.file("srv/plugins/KTLPlugin_echo.so"));
    fs::copy_file(bin + "testplugins/KTLPlugin_echo.so", root_.file("usr/lib/KTLPlugin_echo.so"));
    client_ = bin + "tunnelclient";
    port_ = ktltest::freePort(SOCK_DGRAM);
    writeFile(root_.file("srv/tunnelserver.conf"), "ListenAddress = 127.0.0.1:" + std::to_string(port_) + "\n");
    writeFile(clientConf(), "SecretKey = " + ktltest::testKey().pemPath + "\n[echo]\nSend = hello\n");
    // The public key set here and the client's SecretKey are the two halves of the same test key.
    daemon_.reset(new ktltest::FakeAuthDaemon(root_.file("var/run/ktlauth.socket")));
    daemon_->publicKey = ktltest::testKey().publicDer;
  }
  std::string clientConf() const { return root_.file("etc/ktl/tunnelclient.conf"); }
  // Returns after the server has reported its start, so a client started next does not send its
  // first datagram to a closed port. A second server in the same test needs another log name,
  // because starting truncates the file.
  std::unique_ptr<Process> startServer(const std::string& log = "server.log") {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{root_.file("srv/tunnelserver"), "-c", root_.file("srv/tunnelserver.conf")},
        root_.path(), root_.file(log));
    EXPECT_TRUE(p->waitFor("KTL main thread started", 5000)) << p->output();
    return p;
  }
  // Does not wait for anything, as some tests expect the program to fail at once. The extra
  // arguments follow the fixed -M, so a test may add its own -M after it.
  std::unique_ptr<Process> startClient(std::vector<std::string> extra, const std::string& log = "client.log") {
    std::vector<std::string> argv = {client_, "-M", "00:11:22:33:44:55"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, root_.path(), root_.file(log));
  }
  std::string address(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

  TempDir root_;
  std::string client_;
  uint16_t port_ = 0;
  std::unique_ptr<ktltest::FakeAuthDaemon> daemon_;
};

TEST_F(TunnelPrograms, UdpSessionCarriesDataBothWaysAndSigtermEndsTheClient) {
  auto server = startServer();
  auto client = startClient({address(port_)});
  ASSERT_TRUE(client->waitFor("echo: reply 5 bytes: hello", 10000)) << client->output();
  EXPECT_TRUE(client->waitFor("echo: ack channel 9 id 1", 2000));
  // The reply was seen already, so the state change that precedes it must be in the log; 10 ms is
  // enough.
  EXPECT_TRUE(client->waitFor("KTL state change: 5 -> 6", 10));
  // The length 6 matches the six bytes of the MAC given with -M.
  EXPECT_TRUE(server->waitFor("echo: session up (identity type 1, length 6)", 2000)) << server->output();
  EXPECT_TRUE(server->waitFor("echo: echoed 5 bytes", 2000));
  // The server's plug-ins see the key answer before the session it lets up.
  const std::string serverLog = server->output();
  // A missing "auth reply" fails here too, since find() then gives the largest possible value.
  EXPECT_LT(serverLog.find("echo: auth reply"), serverLog.find("echo: session up")) << serverLog;
  EXPECT_TRUE(fs::exists(root_.file("var/run/tunnelclient.pid")));
  EXPECT_EQ(std::to_string(client->pid()) + "\n", readFile(root_.file("var/run/tunnelclient.pid")));
  EXPECT_EQ(0, client->terminate());
  EXPECT_NE(std::string::npos, client->output().find("KTL goodbye"));
  EXPECT_FALSE(fs::exists(root_.file("var/run/tunnelclient.pid")));
  // A stopping client leaves without a disconnect and without telling its plug-ins.
  EXPECT_EQ(std::string::npos, client->output().find("echo: session down"));
  // Gives a disconnect that was sent by mistake time to reach the server before its absence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(std::string::npos, server->output().find("disconnect received"));
  EXPECT_EQ(0, server->terminate());
}

TEST_F(TunnelPrograms, TcpSessionThroughARelay) {
  auto server = startServer();
  const uint16_t tcpPort = ktltest::freePort(SOCK_STREAM);
  TcpRelay relay(tcpPort, port_);
  auto client = startClient({"-T", address(tcpPort)});
  ASSERT_TRUE(client->waitFor("echo: reply 5 bytes: hello", 10000)) << client->output();
  EXPECT_GE(relay.frames.load(), 3);
  EXPECT_EQ(0, client->terminate());
}

TEST_F(TunnelPrograms, ClientReconnectsAfterTheServerIsStopped) {
  auto server = startServer();
  auto client = startClient({address(port_)});
  ASSERT_TRUE(client->waitFor("echo: reply 5 bytes: hello", 10000)) << client->output();
  EXPECT_EQ(0, server->terminate());
  // The stopping server says goodbye with reason 4; the plug-ins hear it.
  ASSERT_TRUE(client->waitFor("KTL procotol: disconnect received, reason=4", 3000)) << client->output();
  EXPECT_TRUE(client->waitFor("echo: session down, reason 4", 1000));
  // The new server uses the same port, which is where the client will try again.
  server = startServer("server2.log");
  ASSERT_TRUE(client->waitFor("Reconnecting to server", 12000)) << client->output();
  // The log still holds the reply of the first session, so the text must occur twice.
  ASSERT_TRUE(client->waitFor("echo: reply 5 bytes: hello", 5000, 2)) << client->output();
  EXPECT_EQ(0, client->terminate());
}

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  std::string config;  // written to the client configuration file unless "-"
  std::string expect;  // text the output must contain; "@usage" for the usage text
};

// Compared literally with the output, tabs included. %ROOT% marks where the program prints its
// root, a temporary path known only at run time.
const char* kUsage =
    "Usage: tunnelclient [options] <server-address>[:<server-port>]\n"
    "Options:\n  -c <config-file>\tconfiguration file path (default is %ROOT%/etc/ktl/tunnelclient.conf)\n"
    "  -l <log-file>\t\tlog file path (default is %ROOT%/var/log/ktl.log)\n"
    "  -p <pid-file>\t\tfile path to store process PID (default is %ROOT%/var/run/tunnelclient.pid)\n"
    "  -v\t\t\tverbose output\n  -vv\t\t\tmore verbose output\n"
    "  -T\t\t\tuse TCP for connection\n";

TEST_F(TunnelPrograms, StartUpErrorsExitWithStatus1) {
  const std::string key = "SecretKey = " + ktltest::testKey().pemPath + "\n";
  writeFile(root_.file("junk.pem"), "junk\n");
  const std::vector<StartCase> cases = {
      {"unknown option", {"-x", "h"}, key, "@usage"},
      {"v followed by another letter", {"-vx", "h"}, key, "@usage"},
      {"missing option argument", {"h", "-c"}, key, "@usage"},
      {"MAC with five numbers", {"-M", "00:11:22:33:44", "h"}, key, "@usage"},
      {"MAC number above ff", {"-M", "0:1:2:3:4:100", "h"}, key, "@usage"},
      {"no configuration file", {"-c", root_.file("none.conf"), "h"}, key,
       "Error reading configuration file " + root_.file("none.conf") + "\n"},
      {"syntax error", {"h"}, key + "Key = a b = c\n",
       "Error parsing config file " + clientConf() + " at line 2\n"},
      {"port 0", {}, key + "Server = host:0\n",
       "Config file " + clientConf() + ": invalid parameter at line 2\n"},
      {"bad key file", {"h"}, "SecretKey = " + root_.file("junk.pem") + "\n",
       root_.file("junk.pem") + ": invalid key format\nConfig file " + clientConf() +
           ": invalid parameter at line 1\n"},
      {"missing key file", {"h"}, "SecretKey = " + root_.file("nokey.pem") + "\n",
       "Cannot read file " + root_.file("nokey.pem") + "\nConfig file " + clientConf() +
           ": invalid parameter at line 1\n"},
      {"no key", {"h"}, "Server = h\n", "No private key specified\n"},
      {"no server", {}, key, "No server address specified\n"},
      {"pid file folder missing", {"-p", root_.file("nodir/client.pid"), "h"}, key,
       "Cannot create file " + root_.file("nodir/client.pid") + " - re-run as root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(clientConf(), c.config);
    auto p = startClient(c.args, "start.log");
    EXPECT_EQ(1, p->wait());
    std::string expect = c.expect;
    if (expect == "@usage") {
      expect = kUsage;
      // Replaces the six characters of %ROOT% one occurrence after another until none is left.
      for (size_t at; (at = expect.find("%ROOT%")) != std::string::npos;)
        expect.replace(at, 6, root_.path());
    }
    // The whole output: log lines on standard error carry no time stamp.
    EXPECT_EQ(expect, p->output());
    // A start that fails must not leave a pid file, which could block the next one.
    EXPECT_FALSE(fs::exists(root_.file("var/run/tunnelclient.pid")));
  }
}

TEST_F(TunnelPrograms, PidFileOfARunningProcessStopsTheStartAStaleOneIsReplaced) {
  const std::string pidFile = root_.file("var/run/tunnelclient.pid");
  // The test's own pid stands for a process that is certain to be running.
  writeFile(pidFile, std::to_string(getpid()) + "\n");
  auto p = startClient({address(port_)});
  EXPECT_EQ(1, p->wait());
  EXPECT_NE(std::string::npos,
            p->output().find("Cannot create file " + pidFile + " - process already started?"));
  // The refused start must leave the other process's pid file as it was.
  EXPECT_EQ(std::to_string(getpid()) + "\n", readFile(pidFile));

  // The number fits a 32-bit pid_t but lies far above the highest pid Linux hands out, so it
  // cannot belong to a process by chance.
  writeFile(pidFile, "2147483646\n");  // no such process
  auto q = startClient({address(port_)}, "client2.log");
  ASSERT_TRUE(q->waitFor("Press ^C to quit", 5000)) << q->output();
  EXPECT_EQ(std::to_string(q->pid()) + "\n", readFile(pidFile));
  EXPECT_EQ(0, q->terminate());
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(TunnelPrograms, PidFileIsNotWrittenThroughALink) {
  const std::string pidFile = root_.file("var/run/tunnelclient.pid");
  const std::string victim = root_.file("victim");
  writeFile(victim, "precious\n");
  fs::create_symlink(victim, pidFile);
  auto p = startClient({address(port_)});
  // The checks are made while the client runs, because it removes its pid file on a normal exit.
  ASSERT_TRUE(p->waitFor("Press ^C to quit", 5000)) << p->output();
  EXPECT_EQ("precious\n", readFile(victim));
  // The link itself has been replaced by a regular file, and its former target keeps its content.
  EXPECT_FALSE(fs::is_symlink(pidFile));
  EXPECT_EQ(0, p->terminate());
}

TEST_F(TunnelPrograms, ChannelConflictStopsTheStartAndRemovesThePidFile) {
  // This plug-in lands beside the echo plug-in and claims channel 9 before it. No server is
  // needed, as the client gives up during its start.
  fs::copy_file(binaryDir() + "/tunnel/testplugins/KTLPlugin_conflict.so",
                root_.file("usr/lib/KTLPlugin_conflict.so"));
  auto p = startClient({address(port_)});
  EXPECT_EQ(1, p->wait());
  EXPECT_NE(std::string::npos, p->output().find("Plugin echo wants to use already claimed channel 9"))
      << p->output();
  EXPECT_FALSE(fs::exists(root_.file("var/run/tunnelclient.pid")));
}

TEST_F(TunnelPrograms, ServerRoleRefusesTcpOption) {
  Process p({root_.file("srv/tunnelserver"), "-T", "-c", root_.file("srv/tunnelserver.conf")},
            root_.path(), root_.file("server.log"));
  EXPECT_EQ(1, p.wait());
  const std::string out = p.output();
  // Position 0 means that nothing was printed before the usage text. The server's text must not
  // offer -T either.
  EXPECT_EQ(0u, out.find("Usage: tunnelserver [options] [<listen-address>][:<listen-port>]\n"));
  EXPECT_EQ(std::string::npos, out.find("-T"));
}

// A TCP listener standing in for a misbehaving server: it accepts the client and
// returns the accepted socket after reading the client's HELLO frame.
class StreamPeer {
 public:
  explicit StreamPeer(uint16_t fixedPort = 0) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fixedPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With port 0 the kernel picks a free number, and getsockname() reads it back for the caller.
    // The number stays reserved as long as the listener is open.
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(listen_, 4);
  }
  ~StreamPeer() { close(listen_); }
  // The time-out covers the wait for a connection; after that each read may take up to 5 s. The
  // result is -1 unless the full frame has arrived, otherwise the open socket, which the caller
  // must close.
  int acceptHello(int timeoutMs = 12000) {
    pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    int s = accept(listen_, nullptr, nullptr);
    uint8_t buf[198];
    size_t got = 0;
    // TCP may deliver the frame in pieces, so reading goes on until the buffer is full. Its size
    // is that of the frame, so bytes sent after it stay in the socket.
    while (got < sizeof buf) {
      pollfd q = {s, POLLIN, 0};
      if (poll(&q, 1, 5000) != 1) break;
      ssize_t n = recv(s, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got == sizeof buf ? s : -1;
  }
  uint16_t port = 0;

 private:
  int listen_;
};

// Sums the user and system CPU time of a process in clock ticks; -1 when its stat file has no
// readable content.
long cpuTicks(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program name in parentheses and may itself contain spaces or
  // parentheses, so counting starts after the last one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Skipping ") " makes the process state, field 3, the first word read. Fields 14 and 15 are the
  // user and system time.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(TunnelPrograms, OversizeStreamLengthClosesTheConnection) {
  StreamPeer peer;
  auto client = startClient({"-T", address(peer.port)});
  int s = peer.acceptHello();
  ASSERT_GE(s, 0) << client->output();
  const uint8_t bad[4] = {0xFF, 0xFF, 0, 0};  // 65535 > 64500
  send(s, bad, sizeof bad, 0);
  pollfd p = {s, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 3000));
  uint8_t b;
  // A result of 0 is an orderly close by the client; data or a reset would give something else.
  EXPECT_EQ(0, recv(s, &b, 1, 0));  // the client hung up rather than read on out of step
  close(s);
  EXPECT_EQ(0, client->terminate());
}

TEST_F(TunnelPrograms, StreamClosedByTheServerDoesNotSpinTheLoop) {
  StreamPeer peer;
  auto client = startClient({"-T", address(peer.port)});
  int s = peer.acceptHello();
  ASSERT_GE(s, 0) << client->output();
  close(s);
  // The first reading is taken after the close, so the cost of start-up and key handling does not
  // count.
  const long before = cpuTicks(client->pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long used = cpuTicks(client->pid()) - before;
  // A loop polling a socket that stays readable burns the whole 2 s (about 200 ticks).
  EXPECT_LT(used, 50);
  // The handshake timer still ends the session and a reconnect follows.
  EXPECT_TRUE(client->waitFor("KTL state change: 2 -> 10", 15000)) << client->output();
  EXPECT_EQ(0, client->terminate());
}

// The process id a daemon writes into its pid file (0 when none appears within 5 s).
pid_t pidWrittenTo(const std::string& pidFile) {
  pid_t pid = 0;
  for (int i = 0; i < 250 && pid == 0; ++i) {
    // atol() stops at the line end and gives 0 for empty text, so a file that is created but not
    // yet filled just leads to another try.
    pid = static_cast<pid_t>(atol(readFile(pidFile).c_str()));
    if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

// Sends SIGTERM to a daemon; true once it has removed its pid file (within 5 s).
bool terminateDaemon(pid_t pid, const std::string& pidFile) {
  // The detached daemon is not a child of the test, so waitpid() cannot report its end; the
  // removal of the pid file serves instead.
  kill(pid, SIGTERM);
  for (int i = 0; i < 250 && fs::exists(pidFile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !fs::exists(pidFile);
}

TEST_F(TunnelPrograms, LogFileIsUsedOnlyAsADaemon) {
  const std::string logFile = root_.file("var/log/tunnel.log");
  writeFile(clientConf(), "SecretKey = " + ktltest::testKey().pemPath + "\nLogFile = " + logFile + "\n");
  auto foreground = startClient({address(port_)});
  ASSERT_TRUE(foreground->waitFor("KTL main thread started", 5000)) << foreground->output();
  // The configuration names the log file, yet in the foreground the messages go to standard output
  // or error and the file is not even created.
  EXPECT_FALSE(fs::exists(logFile));
  EXPECT_EQ(0, foreground->terminate());

  auto launcher = startClient({"-D", address(port_)}, "daemon.log");
  EXPECT_EQ(0, launcher->wait());  // the launching process returns once detached
  const std::string pidFile = root_.file("var/run/tunnelclient.pid");
  const pid_t pid = pidWrittenTo(pidFile);
  ASSERT_GT(pid, 0);
  // The pid file must name the detached process, not the launcher that has already exited.
  EXPECT_NE(launcher->pid(), pid);
  for (int i = 0; i < 250 && readFile(logFile).find("KTL main thread started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string log = readFile(logFile);
  // The bracket before the message closes the prefix that log file lines carry; the next check
  // looks for its opening bracket.
  EXPECT_NE(std::string::npos, log.find("] KTL main thread started\n")) << log;
  EXPECT_EQ('[', log.empty() ? 0 : log[0]);
  EXPECT_TRUE(terminateDaemon(pid, pidFile));
  // Read as soon as the pid file is gone, so the goodbye has to be logged before the file is
  // removed.
  EXPECT_NE(std::string::npos, readFile(logFile).find("KTL goodbye"));
}

TEST_F(TunnelPrograms, UnwritableLogFileOnlyDisablesLogging) {
  // The folder does not exist, so opening the log must fail.
  const std::string logFile = root_.file("nodir/tunnel.log");
  auto launcher = startClient({"-D", "-l", logFile, address(port_)});
  EXPECT_EQ(0, launcher->wait());
  // The warning appears in the launcher's captured output, where the user who starts the daemon
  // can see it.
  EXPECT_NE(std::string::npos,
            launcher->output().find("Cannot open log file " + logFile +
                                    " for writing, logging is disabled\n"))
      << launcher->output();
  // The daemon runs on regardless and stops cleanly.
  const std::string pidFile = root_.file("var/run/tunnelclient.pid");
  const pid_t pid = pidWrittenTo(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, kill(pid, 0));
  EXPECT_TRUE(terminateDaemon(pid, pidFile));
  EXPECT_FALSE(fs::exists(logFile));
}

// Passes the client's datagrams to the server but only the server's HELLO_REPLY back,
// so the client's handshake stalls once it holds its keys.
class StallingUdpProxy {
 public:
  StallingUdpProxy(uint16_t port, uint16_t serverPort) {
    front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port in use is recorded instead of failing the test, so that the caller can try another
    // number.
    bound_ = bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    back_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(serverPort);
    // Connecting fixes the server as the peer: plain send() and recv() suffice, and datagrams from
    // other addresses are not delivered.
    connect(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingUdpProxy() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }
  bool bound() const { return bound_; }

 private:
  void run() {
    sockaddr_in client{};
    // Stays 0 until the first datagram from the client arrives; before that there is no address to
    // send a reply to.
    socklen_t clientLength = 0;
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      uint8_t buf[70000];
      if (p[0].revents) {
        // recvfrom() overwrites the length with the size of the address it stored, so it is set to
        // the full size before each call.
        clientLength = sizeof client;
        ssize_t n = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &clientLength);
        if (n > 0) send(back_, buf, static_cast<size_t>(n), 0);
      }
      if (p[1].revents) {
        ssize_t n = recv(back_, buf, sizeof buf, 0);
        // The size check comes first, so that byte 10, which tells the kind of message, lies
        // within the datagram. Anything but the reply is dropped here, and that causes the stall.
        if (n > 16 && buf[10] == 2 && clientLength)  // KTL_HELLO_REPLY travels in clear
          sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), clientLength);
      }
    }
  }
  int front_, back_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TunnelPrograms, HandshakeStalledOverUdpIsRetriedOverTcp) {
  auto server = startServer();
  // The client falls back to a stream on the same port number, so the number must be free
  // for both: the stream's listener is bound first and held, then the datagram side tries
  // its number. A number found free for datagrams alone is not enough: with many tests
  // beside this one, a stream of theirs (or one in TIME_WAIT) may hold it.
  std::unique_ptr<StreamPeer> tcp;
  std::unique_ptr<StallingUdpProxy> proxy;
  for (int attempt = 0; attempt < 20 && !(proxy && proxy->bound()); ++attempt) {
    // The old proxy ends first, but the old listener is still open while its replacement is
    // created, so the kernel has to choose a different number.
    proxy.reset();
    tcp = std::make_unique<StreamPeer>();
    proxy = std::make_unique<StallingUdpProxy>(tcp->port, port_);
  }
  ASSERT_TRUE(proxy->bound()) << "no port number free for both a stream and datagrams";
  const uint16_t port = tcp->port;
  auto client = startClient({address(port)});
  // This step shows that the HELLO_REPLY got through; the next one shows the handshake being given
  // up for lack of any further answer.
  ASSERT_TRUE(client->waitFor("KTL state change: 2 -> 3", 10000)) << client->output();
  ASSERT_TRUE(client->waitFor("KTL state change: 3 -> 10", 30000)) << client->output();
  int s = tcp->acceptHello(20000);  // 10 s later the next attempt is a TCP stream
  EXPECT_GE(s, 0) << client->output();
  if (s >= 0) close(s);
  EXPECT_EQ(0, client->terminate());
}

TEST_F(TunnelPrograms, UnresolvableServerIsRetriedWithoutASession) {
  // The .invalid domain is reserved and does not resolve, so the test does not depend on the
  // network's name service.
  auto p = startClient({"no-such-host.invalid"});
  ASSERT_TRUE(p->waitFor("Cannot resolve host name no-such-host.invalid, will retry soon", 8000))
      << p->output();
  // Without an address there is no connection, so the plug-ins must not hear of a session, whether
  // up or down.
  EXPECT_EQ(std::string::npos, p->output().find("echo: session"));
  EXPECT_EQ(0, p->terminate());
}

}  // namespace
