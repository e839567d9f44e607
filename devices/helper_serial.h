// HelperSerial: the host's serial-port sharing helper, as the serial drivers use it.
//
// Ports are known by alias; in this stand-in the alias is itself the key of the port's
// record in the configuration node ['uart'] (get_port_key_by_alias returns it unchanged).
// Drivers attach under their NAME when they start and detach when they stop, and bracket
// every polling cycle with acquire_port / release_port: between the two only one user
// holds the port; others wait in acquire_port.
//
// acquire_port also returns, without the port, once the caller's `stopped` test holds: a
// driver's stop() sets its flag and then calls detach_port, which wakes the waiters of that
// port so they look again.
//
// One process-wide instance (instance()); tests may put in their own (a derived class that
// records the calls) with set_instance() before they build drivers, which keep the one they
// found. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sentrel {
class ConfigAccess;
}

namespace host {

class HelperSerial {
 public:
  virtual ~HelperSerial() = default;

  static std::shared_ptr<HelperSerial> instance();
  // Null puts the stand-in's own back.
  static void set_instance(std::shared_ptr<HelperSerial> helper);

  virtual std::string get_port_key_by_alias(sentrel::ConfigAccess& confstore,
                                            const std::string& port_alias);
  virtual void attach_port(sentrel::ConfigAccess& confstore, const std::string& port_alias,
                           const std::string& name);
  virtual void detach_port(sentrel::ConfigAccess& confstore, const std::string& port_alias,
                           const std::string& name);
  // True with the port taken; false when `stopped` held first (the port is not taken).
  virtual bool acquire_port(sentrel::ConfigAccess& confstore, const std::string& port_alias,
                            const std::function<bool()>& stopped);
  virtual void release_port(const std::string& port_alias);

  // Users attached to a port (in attach order; one entry per attach).
  std::vector<std::string> users(const std::string& port_alias) const;
  bool busy(const std::string& port_alias) const;

 private:
  struct Port {
    std::vector<std::string> users;
    bool busy = false;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Port> ports_;  // guarded by mu_
};

}  // namespace host
