/*
 * Runs one snmpd under a child handle and ends an earlier one that the pid file still names.
 * start() builds the command line and spawns it; stop() first ends the handle's child, then reads
 * the pid file that the daemon was told to write and ends the process it names if /proc still
 * shows an snmpd. start() does not end a running daemon itself, so callers need stop() first.
 */
#include "services/snmp/snmpd_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "base/execute_cmd.h"
#include "base/sudo_prefix.h"
#include "base/files.h"
#include "host/snmp_settings.h"
#include "base/sudo_prefix.h"
#include "common/syspaths.h"

namespace services {

namespace {

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Whether `pid` is a live process named snmpd (a zombie counts as gone).
bool is_live_snmpd(pid_t pid) {
  // For "812 (snmpd) S 1", open is 4 and close is 10, so the name is "snmpd" and stat[12] is the
  // state 'S'. The last ')' is searched for because a process name may itself hold one.
  const std::string stat = read_first_line("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat.substr(open + 1, close - open - 1) == "snmpd" && stat[close + 2] != 'Z';
}

void send_signal(pid_t pid, int sig, host::log::Logger& logger) {
  if (::kill(pid, sig) == 0) return;
  if (errno != EPERM) return;  // gone already
  // A daemon started through sudo belongs to root: end it the same way.
  if (host::sudo_prefix().empty()) {
    logger.error("cannot signal the earlier snmpd " + std::to_string(pid));
    return;
  }
  try {
    // A failure here is only logged; end_leftover() learns from /proc whether the process is gone.
    host::execute_cmd(host::with_sudo({"/bin/kill", sig == SIGKILL ? "-KILL" : "-TERM", "--",
                                       std::to_string(pid)}));
  } catch (...) {
    logger.exception("cannot signal the earlier snmpd " + std::to_string(pid));
  }
}

}  // namespace

SnmpdDaemon::SnmpdDaemon(std::string program, const std::string& private_dir, double grace)
    : program_(std::move(program)),
      dir_(syspaths::path(private_dir)),
      grace_(grace),
      logger_(host::log::get_logger("snmpsvc")) {}

SnmpdDaemon::~SnmpdDaemon() {
  try {
    stop();
  } catch (...) {
    logger_.exception("snmpd stop");
  }
}

pid_t SnmpdDaemon::handle_pid() {
  if (!handle_ || handle_->poll()) return -1;
  return handle_->pid();
}

void SnmpdDaemon::start(const std::string& conf_path) {
  base::ensure_private_dir(dir_);
  std::vector<std::string> argv = host::with_sudo({program_, "-f", "-p", pid_file()});
  const int port = host::snmp_settings::snmpd_port();
  if (port > 0) {
    base::make_dirs(dir_ + "/persist", 0700);
    argv.insert(argv.end(), {"-C", "--persistentDir=" + dir_ + "/persist"});
  }
  argv.insert(argv.end(), {"-c", conf_path});
  // On the board the daemon runs with its own command line. Under a relocated root (a
  // local run beside other sites) it also keeps off the SMUX listener (TCP port 199), so it
  // holds no port outside its CTL_PORT_SNMPD.
  if (!syspaths::root().empty()) argv.insert(argv.end(), {"-I", "-smux"});
  if (port > 0) argv.push_back("udp:127.0.0.1:" + std::to_string(port));
  host::SpawnOptions opts;
  opts.new_session = true;
  handle_ = host::ChildHandle::spawn(argv, opts);
}

void SnmpdDaemon::stop() {
  if (handle_) {
    const int code = handle_->terminate(grace_);
    logger_.debug("snmpd ended with code " + std::to_string(code));
    handle_.reset();
  }
  // Runs even without a handle, so a stop() that comes before the first start() already clears a
  // daemon from an earlier run.
  end_leftover();
}

void SnmpdDaemon::end_leftover() {
  const std::string text = read_first_line(pid_file());
  if (text.empty()) return;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Rejects text without a leading number, and also 0, 1 and negative values: kill() would take 0
  // or a negative value for a group of processes, and 1 is init.
  if (value <= 1 || end == text.c_str()) return;
  const pid_t pid = static_cast<pid_t>(value);
  if (is_live_snmpd(pid)) {
    logger_.warning("ending the earlier snmpd " + std::to_string(pid));
    send_signal(pid, SIGTERM, logger_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_);
    while (is_live_snmpd(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (is_live_snmpd(pid)) {
      send_signal(pid, SIGKILL, logger_);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (is_live_snmpd(pid) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // If the process outlived even the wait after SIGKILL, the file stays so that a later stop() can
  // find it again.
  if (!is_live_snmpd(pid)) ::unlink(pid_file().c_str());
}

}  // namespace services
