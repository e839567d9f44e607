/*
 * Runs owserver as a child process and points the OneWire tools of this process at its address, so
 * that owdir lists the devices of this server. A launch returns once at least one device is listed
 * and throws otherwise, so a constructed or restarted object has already answered. The port is
 * picked once, in the constructor, and survives a restart; the destructor clears the tools'
 * address again.
 */
#include "tests/integration/onewire/owserver_fixture.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "sensors/OneWire/ow_tools.h"

namespace owtest {

using namespace std::chrono_literals;

OwServer::OwServer(const std::string& families) : port_(testsupport::free_tcp_port()) {
  launch(families);
}

OwServer::~OwServer() {
  stop();
  onewire::set_server_address("");
}

std::string OwServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void OwServer::launch(const std::string& families) {
  proc_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
      "/usr/bin/owserver", "--tester=" + families, "--foreground", "--nozero", "-p", address()});
  onewire::set_server_address(address());
  for (int i = 0; i < 100; ++i) {
    // An empty list counts as not ready, so `families` has to yield at least one device.
    if (!devices().empty()) return;
    if (!proc_->running()) break;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("owserver did not answer: " + proc_->output());
}

void OwServer::stop() {
  if (!proc_) return;
  proc_->signal(SIGTERM);
  if (proc_->wait(5000ms) < 0) proc_->signal(SIGKILL);
  proc_.reset();
}

void OwServer::restart(const std::string& families) {
  stop();
  launch(families);
}

std::vector<std::string> OwServer::devices() const {
  onewire::ToolResult r = onewire::run_tool("/usr/bin/owdir", {}, 5000ms);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    std::string line = r.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? r.out.size() : nl + 1;
    // Keeps entries with a two-character family: "/28.000028D70000" passes and loses its slash,
    // "/settings" has 't' at index 3 and is dropped. The length test comes first so that index 3
    // exists.
    if (line.size() > 4 && line[0] == '/' && line[3] == '.') out.push_back(line.substr(1));
  }
  return out;
}

}  // namespace owtest
