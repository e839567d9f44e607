/*
 * Shares serial ports among drivers by keeping, for each alias, a list of attached names and a
 * busy flag. One mutex guards the table and one condition variable serves the waiters of every
 * port, so each wake-up makes them all test their own condition again. Being attached is not a
 * condition for acquiring a port.
 */
#include "devices/helper_serial.h"

#include <algorithm>

namespace host {

namespace {
std::mutex g_instance_mu;
std::shared_ptr<HelperSerial> g_instance;  // guarded by g_instance_mu
}  // namespace

std::shared_ptr<HelperSerial> HelperSerial::instance() {
  std::lock_guard<std::mutex> g(g_instance_mu);
  if (!g_instance) g_instance = std::make_shared<HelperSerial>();
  return g_instance;
}

void HelperSerial::set_instance(std::shared_ptr<HelperSerial> helper) {
  std::lock_guard<std::mutex> g(g_instance_mu);
  // After a null, the next instance() call builds a fresh helper with no ports in it.
  g_instance = std::move(helper);
}

std::string HelperSerial::get_port_key_by_alias(sentrel::ConfigAccess& confstore,
                                                const std::string& port_alias) {
  (void)confstore;
  return port_alias;
}

void HelperSerial::attach_port(sentrel::ConfigAccess& confstore, const std::string& port_alias,
                               const std::string& name) {
  (void)confstore;
  std::lock_guard<std::mutex> g(mu_);
  ports_[port_alias].users.push_back(name);
}

void HelperSerial::detach_port(sentrel::ConfigAccess& confstore, const std::string& port_alias,
                               const std::string& name) {
  (void)confstore;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ports_.find(port_alias);
    if (it != ports_.end()) {
      auto& users = it->second.users;
      auto u = std::find(users.begin(), users.end(), name);
      // Only the first matching entry goes, so a name attached twice stays listed once. An unknown
      // name or port is ignored.
      if (u != users.end()) users.erase(u);
    }
  }
  // A stopping driver may be waiting for this port.
  cv_.notify_all();
}

bool HelperSerial::acquire_port(sentrel::ConfigAccess& confstore, const std::string& port_alias,
                                const std::function<bool()>& stopped) {
  (void)confstore;
  std::unique_lock<std::mutex> l(mu_);
  // The reference stays good while the wait gives up the mutex: map nodes do not move, and no
  // method erases a port.
  Port& port = ports_[port_alias];
  // The test runs with mu_ held, so `stopped` must not call back into this helper.
  cv_.wait(l, [&] { return !port.busy || (stopped && stopped()); });
  // A stop wins even when the port is free, and the busy flag is then left as it was.
  if (stopped && stopped()) return false;
  port.busy = true;
  return true;
}

void HelperSerial::release_port(const std::string& port_alias) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ports_[port_alias].busy = false;
  }
  // Waking a single waiter could pick one that waits for another port and leave the right one
  // asleep.
  cv_.notify_all();
}

std::vector<std::string> HelperSerial::users(const std::string& port_alias) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ports_.find(port_alias);
  return it == ports_.end() ? std::vector<std::string>() : it->second.users;
}

bool HelperSerial::busy(const std::string& port_alias) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ports_.find(port_alias);
  return it != ports_.end() && it->second.busy;
}

}  // namespace host
