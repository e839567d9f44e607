// logger: the one process logger of meterd, reached through gl_pLog.
//
// Eight syslog-style levels (0 "Emerg" ... 7 "Debug"); a message of level L is written
// when the trim level is at least L (level 0 always). Output goes to standard error when
// the console switch is on, else to the system log or to a log file that is opened and
// closed per message and deleted once it grows past the size limit (below 1: no limit).
// File and standard-error lines start with "HH:MM:SS.mmm.uuu <Level>: " and carry at most
// 127 characters of message. dump() writes a frame as a hex dump at level 7.
//
// Any thread may log at any time: each message is written whole under one lock.
// emergencyLine() is the one entry that is safe inside a signal handler.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

class logger {
 public:
  logger(const char* name, bool useSyslog);
  virtual ~logger();
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // Creates the process logger once; later calls return it and ignore their arguments.
  static logger* createLogger(const char* name, bool useSyslog);

  void setTrimLevel(int level) { m_trimLevel = level; }
  void setConsoleSwitch(bool on) { m_consoleSwitch = on; }
  void setMaxFileSize(int bytes) { m_maxFileSize = bytes; }
  bool isAvailable(int level) const { return m_trimLevel >= level; }

  void addEmerg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void addAlert(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void addCritical(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void addError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void addWarning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void addNotice(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void addInfo(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void addDebug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  void dump(const char* title, unsigned char* data, int length);

  // Writes one "Crit" line (prefix, text cut to 127 characters, newline) with
  // async-signal-safe calls only, when the trim level admits Crit: to standard error with
  // the console switch, else to the file (size limit checked). The system log cannot be
  // written from a signal handler: there a `deferrable` line is kept for flushDeferred(),
  // any other goes to standard error.
  void emergencyLine(const char* text, bool deferrable = false);
  // Writes the lines kept back by emergencyLine as Crit messages of the logger's target.
  // For an ordinary thread (the daemon's main thread), not for a signal handler.
  void flushDeferred();
  // Writes the kept-back lines to standard error at once; async-signal-safe. For a
  // handler that is about to end the process.
  void drainDeferredToStderr();
  // Writes the symbols of `frames` (backtrace_symbols_fd) to the same target as
  // emergencyLine, one per line; also async-signal-safe once backtrace() has run once.
  void emergencyBacktrace(void* const* frames, int count);

 private:
  static const int kBufferSize = 128;
  void add(int level, const char* fmt, va_list ap);
  // Both run with m_mutex held and write m_buffer.
  void saveToFile(const char* levelName);
  void saveToStdErr(const char* levelName);
  // Opens the log file for appending; -1 when it cannot be opened. A link or a file that is
  // not regular at its name is refused and reported once on standard error; other failures
  // are printed unless `quiet`. Async-signal-safe when `quiet`.
  int openFile(bool quiet);
  // Closes a log file just written and deletes it when it has passed the size limit.
  // Async-signal-safe.
  void closeAndTrim(int fd);
  // Prefix, text (at most 127 characters) and newline into `line`; async-signal-safe.
  size_t emergencyFormat(char* line, const char* text) const;
  // Hands each kept-back line, oldest first, to `write` and frees its slot.
  template <class Write>
  void takeDeferred(Write write);

  std::mutex m_mutex;
  std::string m_fileName;
  bool m_useSyslog;
  char m_buffer[kBufferSize];
  std::atomic<int> m_trimLevel{6};
  std::atomic<bool> m_consoleSwitch{false};
  std::atomic<int> m_maxFileSize{0};
  std::atomic<bool> m_refusedReported{false};
  long m_utcOffset = 0;  // for emergencyLine, which cannot call localtime_r
  // Lines of signal handlers kept back for the system log: a small ring, filled by
  // handlers, emptied by one ordinary thread.
  static const unsigned kDeferredLines = 8;
  char m_deferred[kDeferredLines][kBufferSize];
  std::atomic<bool> m_deferredReady[kDeferredLines] = {};
  std::atomic<unsigned> m_deferredHead{0};
  std::atomic<unsigned> m_deferredTail{0};
};

extern logger* gl_pLog;

// One line through the process logger, when there is one: METERD_LOG(addDebug, "...", ...).
// Without a logger nothing is written and the caller goes on unchanged.
#define METERD_LOG(level, ...)                \
  do {                                        \
    if (gl_pLog) gl_pLog->level(__VA_ARGS__); \
  } while (0)
