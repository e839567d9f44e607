// A real snmpd for SNMP device tests: started in the foreground on a free loopback UDP
// port with its own configuration and persistent folder in a temporary folder, logging
// every request ("Connection from UDP") to a file; stopped by process id.
//
// Test values are `override` lines on numeric OIDs under 1.3.6.1.4.1.32473.7 (writable
// ones with -rw). Known to the agent: the communities "tormel" (read) and "quenday"
// (write), the SNMPv3 users "tarnix" (SHA/AES with the default pass phrases) and "opuser"
// (MD5/DES, "op-auth-phrase"/"op-priv-phrase").
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace snmptest {

constexpr const char* kBase = "1.3.6.1.4.1.32473.7";

class Snmpd {
 public:
  // `overrides`: lines such as "-rw .1.3.6.1.4.1.32473.7.1.0 integer 10".
  explicit Snmpd(const std::vector<std::string>& overrides);
  ~Snmpd();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Requests the agent has logged so far.
  size_t requests() const;
  // snmpget / snmpset over v2c with the agent's communities; the value text printed.
  std::string get(const std::string& oid) const;
  void set(const std::string& oid, char type, const std::string& value) const;

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

// A UDP socket on a free loopback port that reads and drops everything: a device that
// never answers.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A UDP relay on a free loopback port in front of `target_port` that drops every other
// datagram from its client (the first, the third, ...) and passes the agent's answers back:
// a lossy line on which only a retry gets through.
class DroppingRelay {
 public:
  explicit DroppingRelay(int target_port);
  ~DroppingRelay();
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Datagrams from the client so far, dropped ones included.
  int received() const { return received_; }

 private:
  void run();
  int client_fd_ = -1;
  int agent_fd_ = -1;
  int port_ = 0;
  std::atomic<int> received_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace snmptest
