// A real owserver for 1-Wire tests: started with simulated devices (--tester) on a free
// loopback port, in the foreground, and stopped by process id. The OWFS tools of the
// process are pointed at it; never at the machine's default port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace owtest {

class OwServer {
 public:
  // `families`: the tester's device list, for example "28,3A".
  explicit OwServer(const std::string& families);
  ~OwServer();

  // Stops the server and starts it again on the same port with other devices.
  void restart(const std::string& families);
  void stop();
  int port() const { return port_; }
  std::string address() const;
  // The device entries owdir lists ("28.000028D70000", ...).
  std::vector<std::string> devices() const;

 private:
  void launch(const std::string& families);
  int port_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

}  // namespace owtest
