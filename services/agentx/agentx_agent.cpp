/*
 * Runs an SNMP agent that shows controller information and sensor values fetched over JSON-RPC
 * from two local services. The main thread processes agent steps and does the refreshing, while a
 * reader thread turns lines from standard input into an update flag. The flag and the sensor
 * table's marks are shared between the two under lock_. Scalars and the table are registered
 * before the agent starts, and the reader starts last, so commands find them in place. run() ends
 * only with a non-zero status, after a failure or when private memory passes its limit.
 */
#include "services/agentx/agentx_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "services/agentx/agentx_mib.h"
#include "services/agentx/agentx_netsnmp.h"
#include "base/fw_env.h"
#include "base/pyvalue.h"
#include "base/small_thread.h"
#include "common/syspaths.h"

namespace agentx {
namespace {

struct InfoValue {
  const char* key;
  MibObject object;
};
// The information scalars: the key of ['info'] each one shows.
constexpr InfoValue INFO_VALUES[] = {
    {"id", kControllerID},
    {"address", kControllerAddress},
    {"owner", kControllerOwner},
    {"installer", kControllerInstaller},
    {"responsible", kControllerResponsible},
    {"comments", kControllerComments},
};

// Wraps the path in a second array because it is the call's single positional parameter: {"snmp",
// "cache_delay"} becomes [["snmp", "cache_delay"]].
Json::Value key_path(std::initializer_list<const char*> keys) {
  Json::Value path(Json::arrayValue);
  for (const char* k : keys) path.append(k);
  Json::Value params(Json::arrayValue);
  params.append(path);
  return params;
}

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Text of whitespace only has to return here, since substr() throws when started at npos.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string rpc_url(const char* service, int default_port) {
  return "http://127.0.0.1:" + std::to_string(syspaths::port(service, default_port)) + "/";
}

double wall_clock_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The environment variable counts only when it parses to a positive number; "0", a negative number
// or text that is no number falls back to the built-in limit.
std::int64_t memory_limit_setting() {
  if (const char* env = std::getenv("CTL_AGENTX_MEMORY_LIMIT")) {
    try {
      const std::int64_t v = host::py_int(std::string(env));
      if (v > 0) return v;
    } catch (const std::exception&) {
    }
  }
  return SNMPAgentX::MAX_MEMORY_USAGE;
}

}  // namespace

// ----------------------------------------------------------------------- environment

void ensure_private_dir(const std::string& path) {
  // A folder that already exists is accepted here and judged by the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
  // mkdir never follows a link; what is there now must be our own closed folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The checks use the opened descriptor rather than the path, so they apply to the very folder
  // that was opened. A link or a plain file already fails at the open.
  if (fd < 0) throw std::runtime_error(path + " is not a folder of its own: " + std::strerror(errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  // Any permission for group or others is refused: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (rc != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw std::runtime_error(path + " is not a private folder of this user");
}

std::int64_t private_resident_memory() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) throw std::system_error(errno, std::generic_category(), "/proc/self/statm");
  long long size = 0, resident = 0, shared = 0;
  const int n = std::fscanf(f, "%lld %lld %lld", &size, &resident, &shared);
  std::fclose(f);
  if (n != 3) throw std::runtime_error("unreadable /proc/self/statm");
  // The counts in statm are pages, so 3000 resident and 1000 shared pages of 4096 bytes give
  // 8192000 bytes.
  return static_cast<std::int64_t>(resident - shared) * ::sysconf(_SC_PAGESIZE);
}

Environment default_environment() {
  Environment env;
  env.make_confman = [] { return std::make_unique<Json::Rpc::HttpProxy>(rpc_url("CONFSTORE", 4664)); };
  env.make_sensorhub = [] { return std::make_unique<Json::Rpc::HttpProxy>(rpc_url("SENSORHUB", 4665)); };
  env.make_agent = [](const std::string& socket) -> std::unique_ptr<AgentLibrary> {
    NetSnmpAgent::Settings s;
    s.app_name = SNMPAgentX::APP_NAME;
    s.master_socket = socket;
    s.persistent_dir = syspaths::path(SNMPAgentX::PERSISTENT_DIR);
    s.mib_file = syspaths::path(SNMPAgentX::MIB_PATH);
    // Has to come before the agent is built with this folder; a folder that fails the checks
    // throws, and run() then ends with EXIT_FAILED.
    ensure_private_dir(s.persistent_dir);
    return std::make_unique<NetSnmpAgent>(s);
  };
  env.fw_printenv = [](const std::string& name) { return host::fw_printenv(name); };
  env.wall_clock = wall_clock_now;
  env.private_memory = private_resident_memory;
  env.memory_limit = memory_limit_setting();
  env.stdin_fd = STDIN_FILENO;
  return env;
}

// ---------------------------------------------------------------------------- reader

// The standard-input reader thread: reads lines until the end of input or until stopped,
// hands each to handle_command_line() and pauses as that asks.
class SNMPAgentX::Reader {
 public:
  Reader(SNMPAgentX& owner, int fd) : owner_(owner), fd_(fd) {
    int p[2];
    // The pipe must exist before the thread starts, because the loop polls its read end from the
    // first round.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    wake_read_ = p[0];
    wake_write_ = p[1];
    thread_ = host::SmallThread([this] { body(); });
  }
  // The thread may be waiting in pause() or in poll(), so both are woken: the condition variable
  // ends the first and the pipe the second. The descriptors are closed only after the join, when
  // the thread can no longer use them.
  ~Reader() {
    {
      // Setting the flag under the mutex keeps pause() from missing the notification between
      // testing the flag and starting to wait.
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
    thread_.join();
    ::close(wake_read_);
    ::close(wake_write_);
  }

 private:
  // A failure ends the reader only; the main loop keeps serving but gets no more commands.
  void body() {
    try {
      loop();
    } catch (...) {
      owner_.logger_.exception("standard input reader ended");
    }
  }

  // Handles the complete lines in the buffer before reading again, since one read may bring
  // several lines or part of one. After "a\nb" arrives, "a" is handled and "b" waits for the rest
  // of its line.
  void loop() {
    std::string buffer;
    char chunk[1024];
    for (;;) {
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!pause(owner_.handle_command_line(line))) return;
      }
      pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      // Tested before the input, so a stop wins over waiting data. The wake byte is never read,
      // which keeps the pipe readable from then on.
      if (pfd[1].revents != 0) return;
      // poll() has no timeout and the wake pipe is quiet, so the input must be ready, be it with
      // data, hang-up or error, and read() tells which.
      const ssize_t r = ::read(fd_, chunk, sizeof chunk);
      if (r > 0) {
        buffer.append(chunk, static_cast<size_t>(r));
      } else if (r == 0) {
        // End of input: the last unterminated line still counts; then the reader is done
        // (the SNMP service never reopens the pipe).
        if (!buffer.empty()) owner_.handle_command_line(buffer);
        owner_.logger_.debug("end of standard input");
        return;
      } else if (errno != EINTR && errno != EAGAIN) {
        throw std::system_error(errno, std::generic_category(), "reading standard input");
      }
    }
  }

  // Waits `seconds` unless stopped first; false when stopping.
  bool pause(std::int64_t seconds) {
    std::unique_lock<std::mutex> g(mu_);
    // The predicate covers both a stop that came before the wait and spurious wake-ups. With zero
    // seconds there is no wait, but the stop flag is still checked.
    if (seconds > 0) cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return stopping_; });
    return !stopping_;
  }

  SNMPAgentX& owner_;
  const int fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  host::SmallThread thread_;
};

// ------------------------------------------------------------------------ SNMPAgentX

SNMPAgentX::SNMPAgentX(std::string agent_socket, Environment env)
    : env_(std::move(env)),
      confman_(env_.make_confman()),
      sensorhub_(env_.make_sensorhub()),
      socket_(std::move(agent_socket)),
      logger_(host::log::get_logger("agentxsvc")) {
  // A failed call or an unusable value does not prevent construction; the default delay is used
  // instead. A failure while making the two proxies is not caught here.
  try {
    cache_delay_ = host::py_int(confman_->call("read_config", key_path({"snmp", "cache_delay"})));
  } catch (const std::exception&) {
    cache_delay_ = DEFAULT_CACHE_DELAY;
    logger_.warning("can't read cache_delay variable");
  }
  HOST_LOG_DEBUG(logger_, "cache_delay = " + std::to_string(cache_delay_));
}

SNMPAgentX::~SNMPAgentX() = default;

// Gives nullptr for an unknown key, and for every key until init_values() has filled the map.
SnmpScalar* SNMPAgentX::info_value(const std::string& key) {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

int SNMPAgentX::run() {
  try {
    logger_.debug("init agent");
    agent_ = env_.make_agent(socket_);
    sensor_table_ = std::make_unique<SensorsTable>(*agent_, *sensorhub_);
    init_values();
    logger_.debug("start agent");
    agent_->start();
    // Zero lies far enough in the past that the first requested refresh need not wait for the
    // cache delay.
    double last_refresh = 0;
    // Being local to the try block, the reader is stopped and joined on each way out, before a
    // failure is logged.
    Reader reader(*this, env_.stdin_fd);
    for (;;) {
      const int status = after_step(agent_->process_step(), last_refresh);
      if (status != 0) return status;
    }
  } catch (...) {
    logger_.exception("");
    return EXIT_FAILED;
  }
}

// Refreshes only after a step that handled something and checks memory only after one that did
// not. A non-zero result makes run() return it.
int SNMPAgentX::after_step(int handled, double& last_refresh) {
  // The absolute difference keeps a clock that was set back from blocking refreshes. With a delay
  // of 10 and a last refresh at 1000, a clock of 1005 waits, while 1011 and 900 both refresh.
  if (handled > 0) {
    // Only the main thread clears the flag, so reading it without the lock is safe.
    if (update_flag_.load() != FLAG_NONE &&
        std::fabs(env_.wall_clock() - last_refresh) > static_cast<double>(cache_delay_)) {
      // Held through the whole update, so a command arriving meanwhile waits and sets its flag
      // after the reset below instead of being wiped by it. The flag is read again because it may
      // have changed before the lock was taken.
      std::lock_guard<std::mutex> g(lock_);
      const int flag = update_flag_.load();
      try {
        if (flag == FLAG_UPDATE_ALL) update_all();
        else if (flag == FLAG_UPDATE_CNT_STATE) update_controller_state();
        else update_values();
        // Reached only when the update succeeded; after a failure the flag stays set and the
        // update is tried again.
        update_flag_ = FLAG_NONE;
      } catch (...) {
        logger_.exception("update exception");
      }
      // Also set after a failure, so that retries keep the cache delay between them.
      last_refresh = env_.wall_clock();
    }
    return 0;
  }
  if (env_.private_memory() > env_.memory_limit) {
    logger_.error("memory usage limit");
    return EXIT_MEMORY;
  }
  return 0;
}

// The result is the number of seconds the reader pauses before its next line: none after a command
// that was applied, the cache delay after a blank line or a failure.
std::int64_t SNMPAgentX::handle_command_line(const std::string& raw_line) {
  try {
    const std::string line = strip(raw_line);
    HOST_LOG_DEBUG(logger_, "received cmd line '" + line + "'");
    if (line.empty()) return cache_delay_;
    // Covers both the flag and the marks set in the sensor table, so a refresh sees the two
    // together.
    std::lock_guard<std::mutex> g(lock_);
    update_flag_ = apply_update_command(line, update_flag_.load(), [this](const std::string& alias) {
      if (sensor_table_) sensor_table_->set_update_flag(alias);
    });
    HOST_LOG_DEBUG(logger_, "update flag = '" + flag_text(update_flag_.load()) + "'");
    return 0;
  } catch (...) {
    logger_.debug("read stdin exception");
    return cache_delay_;
  }
}

Json::Value SNMPAgentX::read_info() {
  Json::Value info = confman_->call("read_config", key_path({"info"}));
  // No information node at all shows like one without entries.
  if (info.isNull()) return Json::Value(Json::objectValue);
  // During start-up this failure ends run(); during a refresh it is logged and the flag stays set.
  if (!info.isObject()) throw std::runtime_error("the information node is not a map: " + host::py_repr(info));
  return info;
}

// Runs before the agent starts. The addresses of the registered scalars are kept for later
// updates, so the scalars must stay in place as long as the agent is in use.
void SNMPAgentX::init_values() {
  agent_->register_scalar(kControllerSVNRevision.name, mib_oid(kControllerSVNRevision), get_svn_revision());
  agent_->register_scalar(kControllerFW.name, mib_oid(kControllerFW), get_fw_info());
  agent_->register_scalar(kControllerCryptoID.name, mib_oid(kControllerCryptoID), get_crypto_id());
  controller_state_value_ =
      &agent_->register_scalar(kControllerState.name, mib_oid(kControllerState), get_controller_state());
  const Json::Value info = read_info();
  for (const InfoValue& v : INFO_VALUES) {
    // An entry that is missing at start-up shows as empty text, whereas update_all() shows it as
    // "n/a".
    const std::string initial = info.isMember(v.key) ? host::py_str(info[v.key]) : "";
    values_[v.key] = &agent_->register_scalar(v.object.name, mib_oid(v.object), initial);
  }
}

void SNMPAgentX::update_all() {
  logger_.debug("update all");
  // Fetched before anything is changed, so a failed call leaves the shown values as they were.
  const Json::Value info = read_info();
  logger_.debug("update info values");
  for (const InfoValue& v : INFO_VALUES)
    values_.at(v.key)->update(info.isMember(v.key) ? host::py_str(info[v.key]) : "n/a");
  logger_.debug("update sensors table");
  sensor_table_->update();
  controller_state_value_->update(get_controller_state());
}

void SNMPAgentX::update_values() {
  logger_.debug("update values");
  sensor_table_->update_values();
}

void SNMPAgentX::update_controller_state() {
  logger_.debug("update controller state");
  // A failed state call yields "n/a" rather than an exception, so the sensor values below are
  // still updated.
  controller_state_value_->update(get_controller_state());
  update_values();
}

std::string SNMPAgentX::get_svn_revision() {
  try {
    const std::string path = syspaths::path(SVNBUILD_PATH);
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) throw std::system_error(errno, std::generic_category(), path);
    char* line = nullptr;
    size_t cap = 0;
    errno = 0;
    const ssize_t n = ::getline(&line, &cap, f);
    // Saved at once, because the calls that follow may overwrite errno before the error is
    // reported.
    const int err = errno;
    // A negative count without a stream error means an empty file, which gives empty text and not
    // "n/a".
    const bool failed = n < 0 && std::ferror(f);
    std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
    std::free(line);
    std::fclose(f);
    if (failed) throw std::system_error(err, std::generic_category(), path);
    return strip(text);
  } catch (...) {
    logger_.exception("");
    return "n/a";
  }
}

std::string SNMPAgentX::get_fw_info() {
  try {
    const std::string active = env_.fw_printenv("active");
    // The active slot's text completes the variable name: if active is "2", fwinfo2 is read.
    return env_.fw_printenv("fwinfo" + active);
  } catch (...) {
    logger_.exception("");
    return "n/a";
  }
}

std::string SNMPAgentX::get_crypto_id() {
  try {
    return env_.fw_printenv("cid");
  } catch (...) {
    logger_.exception("");
    return "n/a";
  }
}

// Failures are logged and turned into text here, so an unreachable sensor service stops neither
// start-up nor a refresh at this point.
std::string SNMPAgentX::get_controller_state() {
  try {
    return host::py_str(sensorhub_->call("get_controller_state"));
  } catch (...) {
    logger_.exception("");
    return "n/a";
  }
}

}  // namespace agentx
