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
  // the console switch or the system log, else to the file (size limit checked).
  void emergencyLine(const char* text);
  // Writes the symbols of `frames` (backtrace_symbols_fd) to the same target as
  // emergencyLine, one per line; also async-signal-safe once backtrace() has run once.
  void emergencyBacktrace(void* const* frames, int count);

 private:
  static const int kBufferSize = 128;
  void add(int level, const char* fmt, va_list ap);
  // Both run with m_mutex held and write m_buffer.
  void saveToFile(const char* levelName);
  void saveToStdErr(const char* levelName);
  // Closes a log file just written and deletes it when it has passed the size limit.
  // Async-signal-safe.
  void closeAndTrim(int fd);

  std::mutex m_mutex;
  std::string m_fileName;
  bool m_useSyslog;
  char m_buffer[kBufferSize];
  std::atomic<int> m_trimLevel{6};
  std::atomic<bool> m_consoleSwitch{false};
  std::atomic<int> m_maxFileSize{0};
  long m_utcOffset = 0;  // for emergencyLine, which cannot call localtime_r
};

extern logger* gl_pLog;
