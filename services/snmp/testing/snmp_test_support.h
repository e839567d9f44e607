// Test support of the SNMP service: stand-in programs written as small shell scripts into a
// test's temporary root, a queue consumer and a log capture of "snmpsvc". Tests only.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/logging.h"
#include "sentrel/msgqueue.h"
#include "tests/support/queue_consumer.h"
#include "tests/support/wait_until.h"

namespace services {
namespace testing {

inline void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "snmpsvc" logger's records at debug and above, while the object lives.
class SnmpLog {
 public:
  SnmpLog() {
    host::log::Logger& l = host::log::get_logger("snmpsvc");
    l.add_handler(records);
    l.set_propagate(false);
    l.set_level(host::log::DEBUG);
  }
  ~SnmpLog() {
    host::log::Logger& l = host::log::get_logger("snmpsvc");
    l.remove_handler(records);
    l.set_propagate(true);
    l.set_level(host::log::NOTSET);
  }
  size_t count(const std::string& msg) const { return records->count(msg); }
  size_t count_at(int level) const {
    size_t n = 0;
    for (const auto& r : records->records())
      if (r.levelno == level) ++n;
    return n;
  }
  std::shared_ptr<host::log::MemoryHandler> records = std::make_shared<host::log::MemoryHandler>();
};

}  // namespace testing
}  // namespace services
