/*
 * Runs a real snmpd as a child process and gives tests two UDP peers that misbehave on purpose.
 * The agent reads its settings from a temporary folder, which also takes its log. Reads and writes
 * go through the snmpget and snmpset programs, so they are independent of the SNMP client being
 * tested, and the request count comes from searching the log text. The two peers are plain
 * loopback sockets: one never answers, the other forwards datagrams on its own thread until it is
 * destroyed.
 */
#include "tests/integration/devices/snmpd_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace snmptest {

namespace {
// A file that cannot be opened gives an empty string, so a log not yet written counts as no
// requests.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Any exit status but 0 becomes an exception carrying the tool's output; the constructor's
// start-up probe relies on that.
std::string run(const std::vector<std::string>& argv, const std::string& dir) {
  testsupport::ChildProcess p(argv, {{"SNMP_PERSISTENT_DIR", dir + "/tools"}, {"MIBS", ""}});
  if (p.wait(std::chrono::seconds(20)) != 0)
    throw std::runtime_error(argv[0] + " failed: " + p.output());
  return p.output();
}
}  // namespace

Snmpd::Snmpd(const std::vector<std::string>& overrides) : dir_(testsupport::make_temp_dir("snmpd")) {
  std::ofstream conf(dir_ + "/snmpd.conf");
  conf << "rocommunity tormel 127.0.0.1 .1.3.6.1.4.1.32473\n"
       << "rwcommunity quenday 127.0.0.1 .1.3.6.1.4.1.32473\n"
       << "createUser tarnix SHA \"KrimsonDoveGate7x1\" AES \"WintergrovePeak42z\"\n"
       << "rwuser tarnix priv .1.3.6.1.4.1.32473\n"
       << "createUser opuser MD5 \"op-auth-phrase\" DES \"op-priv-phrase\"\n"
       << "rwuser opuser priv .1.3.6.1.4.1.32473\n";
  for (const std::string& o : overrides) conf << "override " << o << "\n";
  // Closing flushes the buffered text, so snmpd finds the whole configuration when it starts.
  conf.close();
  std::string last_error;
  // The port was free when picked, but another process can take it before snmpd binds it, hence a
  // new port on each attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = testsupport::free_udp_port();
    proc_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{access("/usr/sbin/snmpd", X_OK) == 0 ? "/usr/sbin/snmpd" : "snmpd", "-f", "-Lf", dir_ + "/log", "-C", "-c",
                                 dir_ + "/snmpd.conf", "-p", dir_ + "/pid",
                                 "udp:127.0.0.1:" + std::to_string(port_)},
        std::map<std::string, std::string>{{"SNMP_PERSISTENT_DIR", dir_ + "/persist"},
                                           {"MIBS", ""}});
    // A get that succeeds is the sign of readiness. These probes reach the log too, so a test
    // should compare requests() before and after a step instead of expecting it to start at 0.
    for (int i = 0; i < 100; ++i) {
      try {
        get(std::string(".") + kBase + ".1.0");
        return;
      } catch (const std::exception& e) {
        last_error = e.what();
      }
      // An agent that has exited will not answer, so the remaining probes are skipped.
      if (!proc_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    last_error = read_file(dir_ + "/log") + proc_->output();
    proc_.reset();
  }
  throw std::runtime_error("snmpd did not start: " + last_error);
}

// The agent is stopped before its folder is removed, since its log and persistent data live there.
Snmpd::~Snmpd() {
  if (proc_) {
    proc_->signal(SIGTERM);
    proc_->wait(std::chrono::seconds(5));
    proc_.reset();
  }
  testsupport::remove_tree(dir_);
}

size_t Snmpd::requests() const {
  const std::string log = read_file(dir_ + "/log");
  size_t n = 0;
  for (size_t at = log.find("Connection from UDP"); at != std::string::npos;
       at = log.find("Connection from UDP", at + 1))
    ++n;
  return n;
}

// With no retries, one call sends one request and gives up after 0.3 s. The trailing newline is
// stripped, so "10\n" is returned as "10".
std::string Snmpd::get(const std::string& oid) const {
  std::string out = run({"/usr/bin/snmpget", "-v2c", "-c", "tormel", "-Oqv", "-r", "0", "-t", "0.3",
                         host(), oid},
                        dir_);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void Snmpd::set(const std::string& oid, char type, const std::string& value) const {
  // A set is the test's own step, not what it checks: the wait is generous, since on a
  // loaded machine snmpd has taken over two seconds to answer one.
  run({"/usr/bin/snmpset", "-v2c", "-c", "quenday", "-r", "1", "-t", "5", host(), oid, std::string(1, type), value},
      dir_);
}

// The socket is bound but never read: the open port takes datagrams without a port-unreachable
// error, so a client runs into its timeout.
SilentPeer::SilentPeer() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("cannot bind a UDP socket");
  socklen_t len = sizeof(a);
  // Binding to port 0 lets the kernel choose, and this call reads back its choice.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentPeer::~SilentPeer() {
  if (fd_ >= 0) close(fd_);
}

DroppingRelay::DroppingRelay(int target_port) {
  client_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  agent_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (client_fd_ < 0 || agent_fd_ < 0 ||
      bind(client_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("cannot bind a UDP socket");
  socklen_t len = sizeof(a);
  getsockname(client_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  a.sin_port = htons(static_cast<uint16_t>(target_port));
  // Connecting the UDP socket fixes its peer: send needs no address, and only the agent's
  // datagrams are received.
  if (connect(agent_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("cannot connect the relay to the agent");
  thread_ = std::thread([this] { run(); });
}

// The loop notices the flag within about 50 ms, its poll timeout. Joining before closing keeps the
// thread off closed descriptors.
DroppingRelay::~DroppingRelay() {
  stop_ = true;
  thread_.join();
  close(client_fd_);
  close(agent_fd_);
}

void DroppingRelay::run() {
  sockaddr_in client{};
  // Zero means no client has been heard yet, so there is nowhere to send an answer.
  socklen_t client_len = 0;
  char buf[65536];
  while (!stop_) {
    pollfd p[2] = {{client_fd_, POLLIN, 0}, {agent_fd_, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    if (p[0].revents & POLLIN) {
      client_len = sizeof(client);
      const ssize_t n =
          recvfrom(client_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client), &client_len);
      // The count goes up before the test: the first datagram gives 1 % 2 = 1 and is dropped, the
      // second gives 0 and is passed on.
      if (n > 0 && ++received_ % 2 == 0) send(agent_fd_, buf, static_cast<size_t>(n), 0);
    }
    if (p[1].revents & POLLIN) {
      // Answers go to whichever client sent last, so the relay suits one client at a time.
      const ssize_t n = recv(agent_fd_, buf, sizeof(buf), 0);
      if (n > 0 && client_len)
        sendto(client_fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
               client_len);
    }
  }
}

}  // namespace snmptest
