/*
 * Turns log calls into records and hands them to handlers that write to stderr, syslog or memory.
 * A logging method builds a record with its level and optional exception text, then emit stamps
 * the time and walks from the logger up through its parents, offering the record to the handlers
 * at each step. Loggers live in one process-wide registry, where dotted names define the parent
 * chain that level lookup and delivery both follow. The registry, each logger's handler list and
 * the stored records have separate mutexes, and no logger lock is held while a handler runs.
 */
#include "base/logging.h"

#include <cxxabi.h>
#include <syslog.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <typeinfo>

namespace host {
namespace log {

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
  }
  return "Level " + std::to_string(level);
}

// Upper-cases ASCII letters and compares with the output of level_name, so the two functions stay
// in step. WARN and FATAL are accepted as aliases, and -1 marks an unknown name; a numeric string
// such as "15" is also unknown.
int level_from_name(const std::string& name) {
  std::string up;
  for (char c : name) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (int l : {NOTSET, DEBUG, INFO, WARNING, ERROR, CRITICAL})
    if (level_name(l) == up) return l;
  if (up == "WARN") return WARNING;
  if (up == "FATAL") return CRITICAL;
  return -1;
}

std::string format_record(const Record& r) {
  time_t secs = static_cast<time_t>(r.created);
  // Truncates instead of rounding, so a fraction of .9996 gives 999 and the field cannot overflow
  // to 1000.
  int millis = static_cast<int>((r.created - static_cast<double>(secs)) * 1000.0);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, millis);
  std::string out = stamp;
  out += ' ';
  out += r.name.empty() ? "root" : r.name;
  out += ' ';
  out += r.levelname;
  out += ": ";
  out += r.msg;
  if (!r.exc_text.empty()) {
    out += '\n';
    out += r.exc_text;
  }
  return out;
}

void StderrHandler::emit(const Record& r) {
  // The newline is joined on before locking, so one fwrite under the mutex keeps records from
  // different threads from mixing within this handler.
  std::string line = format_record(r) + "\n";
  std::lock_guard<std::mutex> g(mu_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

SyslogHandler::SyslogHandler(const std::string& ident) : ident_(ident) {
  // openlog keeps the pointer it is given, so it must get the member's buffer, not that of the
  // caller's argument.
  openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
}

void SyslogHandler::emit(const Record& r) {
  // Levels between the named ones fall to the nearest lower priority: one just above WARNING but
  // below ERROR is sent as LOG_WARNING.
  int prio = LOG_DEBUG;
  if (r.levelno >= CRITICAL) prio = LOG_CRIT;
  else if (r.levelno >= ERROR) prio = LOG_ERR;
  else if (r.levelno >= WARNING) prio = LOG_WARNING;
  else if (r.levelno >= INFO) prio = LOG_INFO;
  std::string text = (r.name.empty() ? std::string("root") : r.name) + " " + r.levelname + ": " + r.msg;
  if (!r.exc_text.empty()) text += " | " + r.exc_text;
  // The text goes through "%s" because a percent sign in a message would otherwise be read as a
  // format directive.
  syslog(prio, "%s", text.c_str());
}

void MemoryHandler::emit(const Record& r) {
  std::lock_guard<std::mutex> g(mu_);
  records_.push_back(r);
}

std::vector<Record> MemoryHandler::records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

std::vector<std::string> MemoryHandler::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const Record& r : records_) out.push_back(r.levelname + " " + r.msg);
  return out;
}

void MemoryHandler::clear() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

size_t MemoryHandler::count(const std::string& msg) const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const Record& r : records_)
    if (r.msg == msg) ++n;
  return n;
}

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)),
      parent_(parent),
      handlers_(std::make_shared<const std::vector<std::shared_ptr<Handler>>>()) {}

// The nearest logger with a level other than NOTSET decides, starting with this one. NOTSET comes
// back only if the whole chain is unset.
int Logger::effective_level() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int v = l->level();
    if (v != NOTSET) return v;
  }
  return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> h) {
  std::lock_guard<std::mutex> g(handlers_mu_);
  // The published list is never modified: a changed copy replaces it, so an emit already looping
  // over the old list is undisturbed. Adding a handler twice drops the copy and changes nothing.
  auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
  for (const auto& x : *next)
    if (x == h) return;
  next->push_back(std::move(h));
  handlers_ = std::move(next);
}

void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
  std::lock_guard<std::mutex> g(handlers_mu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>();
  for (const auto& x : *handlers_)
    if (x != h) next->push_back(x);
  handlers_ = std::move(next);
}

void Logger::clear_handlers() {
  std::lock_guard<std::mutex> g(handlers_mu_);
  handlers_ = std::make_shared<const std::vector<std::shared_ptr<Handler>>>();
}

namespace {
// Leaves the creation time to emit, which every logging path goes through.
Record make_record(const std::string& name, int level, const std::string& msg) {
  Record r;
  r.name = name;
  r.levelno = level;
  r.levelname = level_name(level);
  r.msg = msg;
  return r;
}
}  // namespace

void Logger::log(int level, const std::string& msg) {
  if (!is_enabled_for(level)) return;
  emit(make_record(name_, level, msg));
}

// Call it from within a catch block; with no exception being handled, the text is empty and the
// record is logged without it.
void Logger::exception(const std::string& msg) {
  if (!is_enabled_for(ERROR)) return;
  Record r = make_record(name_, ERROR, msg);
  r.exc_text = current_exception_text();
  emit(std::move(r));
}

void Logger::log_exception(int level, const std::string& msg) {
  if (!is_enabled_for(level)) return;
  Record r = make_record(name_, level, msg);
  r.exc_text = current_exception_text();
  emit(std::move(r));
}

void Logger::exception(const std::string& msg, const std::exception& e) {
  if (!is_enabled_for(ERROR)) return;
  Record r = make_record(name_, ERROR, msg);
  r.exc_text = exception_type_name(e) + ": " + e.what();
  emit(std::move(r));
}

void Logger::emit(Record&& r) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  r.created = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  // Only handler levels are checked on the way up. A parent's own level does not filter records
  // that come from its children.
  for (Logger* l = this; l != nullptr; l = l->parent_) {
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> hs;
    {
      // The lock covers just the copying of the pointer, so a handler may itself log or change
      // handlers without deadlock. The snapshot also keeps a handler alive if it is removed
      // meanwhile.
      std::lock_guard<std::mutex> g(l->handlers_mu_);
      hs = l->handlers_;
    }
    for (const auto& h : *hs) {
      if (r.levelno < h->level()) continue;
      try {
        h->emit(r);
      } catch (...) {
        // A broken handler must not break the code that logs.
      }
    }
    if (!l->propagate()) break;
  }
}

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
  Logger root{"", nullptr};
  Registry() { root.set_level(WARNING); }
};

Registry& registry() {
  // Never destroyed: loggers are used by threads that may outlive static destruction.
  static Registry* r = new Registry();
  return *r;
}

// The caller must hold the registry mutex; recursion goes through this function because locking
// again in get_logger would deadlock. Missing ancestors are created first: "a.b.c" makes "a", then
// "a.b", then itself. The returned reference stays valid because entries are heap-allocated and
// nothing here erases them.
Logger& get_locked(Registry& reg, const std::string& name) {
  if (name.empty() || name == "root") return reg.root;
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return *it->second;
  size_t dot = name.rfind('.');
  Logger* parent = dot == std::string::npos ? &reg.root : &get_locked(reg, name.substr(0, dot));
  auto& slot = reg.loggers[name];
  slot = std::make_unique<Logger>(name, parent);
  return *slot;
}

}  // namespace

Logger& get_logger(const std::string& name) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.mu);
  return get_locked(reg, name);
}

std::string exception_type_name(const std::exception& e) {
  // The reference is to a polymorphic type, so typeid yields the thrown object's dynamic type, not
  // std::exception.
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : mangled;
  // The demangled buffer is malloc-allocated and owned by the caller; free accepts the null left
  // by a failed call.
  std::free(demangled);
  return out;
}

std::string current_exception_text() {
  std::exception_ptr p = std::current_exception();
  if (!p) return "";
  try {
    // Rethrowing is the way to inspect an exception_ptr; both catch clauses together stop anything
    // from escaping to the logging caller.
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return exception_type_name(e) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace log
}  // namespace host
