// The monitor's logging facility: named loggers in a parent chain up to the root logger,
// each with an own level (which may be unset) and an effective level, and handlers that
// write records to standard error, to syslog or to memory (tests).
//
// Names are dotted ("sensorhub", "services.history"); the parent of "a.b" is "a" and the
// parent of a top-level name is the root logger (""). A record passes the logger's
// effective level, then goes to the handlers of the logger and of each ancestor in turn
// while `propagate` is true, each handler filtering by its own level.
//
// All functions are thread-safe. Loggers live for the whole process: references returned
// by get_logger() never dangle. Handlers never throw into the caller: a failing handler
// is ignored.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host {
namespace log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ... ; "Level N" for other numbers.
std::string level_name(int level);
// Inverse of level_name() for the five names (any case); -1 when unknown.
int level_from_name(const std::string& name);

struct Record {
  std::string name;       // logger name ("" is the root, shown as "root")
  int levelno = 0;
  std::string levelname;
  std::string msg;
  std::string exc_text;   // "Type: text" of the exception for exception(), else ""
  double created = 0;     // seconds since the epoch
};

class Handler {
 public:
  virtual ~Handler() = default;
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  // Called for every record that reaches this handler, on the logging thread.
  virtual void emit(const Record& r) = 0;

 private:
  std::atomic<int> level_{NOTSET};
};

// "2026-12-16 20:48:18,123 name LEVEL: message" (plus the exception text on its own line).
std::string format_record(const Record& r);

class StderrHandler : public Handler {
 public:
  void emit(const Record& r) override;
 private:
  std::mutex mu_;
};

class SyslogHandler : public Handler {
 public:
  explicit SyslogHandler(const std::string& ident);
  void emit(const Record& r) override;
 private:
  std::string ident_;  // openlog keeps the pointer
};

// Keeps the records in memory; for tests.
class MemoryHandler : public Handler {
 public:
  void emit(const Record& r) override;
  std::vector<Record> records() const;
  // Messages only, "LEVEL msg" each.
  std::vector<std::string> lines() const;
  void clear();
  // Number of records whose message equals `msg`.
  size_t count(const std::string& msg) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

class Logger {
 public:
  Logger(std::string name, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  // The logger's own level; NOTSET means "take the parent's".
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  // The first own level that is set, walking up to the root (the root's is never NOTSET).
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }
  // Whether costly debug text is worth building: the own level is debug or finer or
  // unset, and debug records would pass the effective level.
  bool debug_text_wanted() const {
    int own = level();
    return own <= DEBUG && is_enabled_for(DEBUG);
  }

  void set_propagate(bool p) { propagate_.store(p, std::memory_order_relaxed); }
  bool propagate() const { return propagate_.load(std::memory_order_relaxed); }

  void add_handler(std::shared_ptr<Handler> h);
  void remove_handler(const std::shared_ptr<Handler>& h);
  void clear_handlers();

  void log(int level, const std::string& msg);
  void debug(const std::string& msg) { log(DEBUG, msg); }
  void info(const std::string& msg) { log(INFO, msg); }
  void warning(const std::string& msg) { log(WARNING, msg); }
  void error(const std::string& msg) { log(ERROR, msg); }
  void critical(const std::string& msg) { log(CRITICAL, msg); }
  // Error with the type and text of the exception being handled (call inside a catch
  // block), or of `e`.
  void exception(const std::string& msg);
  void exception(const std::string& msg, const std::exception& e);
  // As exception(), at another level (a warning with the failure's details).
  void log_exception(int level, const std::string& msg);

 private:
  void emit(Record&& r);

  const std::string name_;
  Logger* const parent_;
  std::atomic<int> level_{NOTSET};
  std::atomic<bool> propagate_{true};
  std::mutex handlers_mu_;
  std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers_;
};

// The logger of that name, made on first use. "" (or "root") is the root logger, whose
// level starts at WARNING.
Logger& get_logger(const std::string& name = "");

// "Type: text" for the exception being handled (inside a catch block).
std::string current_exception_text();
// The readable (demangled) name of an exception's dynamic type.
std::string exception_type_name(const std::exception& e);

}  // namespace log
}  // namespace host

// Debug line whose text is built only when it would be written.
#define HOST_LOG_DEBUG(logger, text_expr)                 \
  do {                                                    \
    ::host::log::Logger& host_log_l_ = (logger);          \
    if (host_log_l_.debug_text_wanted()) host_log_l_.debug(text_expr); \
  } while (0)
