/*
 * Formats log lines by level and sends them to stderr, syslog or a file, the console switch taking
 * precedence over syslog. Ordinary calls go through add(), which holds the mutex because all of
 * them format into one shared buffer. The emergency functions take no lock and use buffers of
 * their own, as they run in signal handlers. Lines a handler cannot pass to syslog wait in a ring
 * of slots until flushDeferred() or drainDeferredToStderr() takes them out.
 */
#include "meterd/daemon/logger.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "base/files.h"

logger* gl_pLog = nullptr;

namespace {

const char* const kLevelNames[8] = {"Emerg", "Alert", "Crit",  "Err",
                                    "Warning", "Notice", "Info", "Debug"};
const int kPriorities[8] = {LOG_EMERG,   LOG_ALERT,  LOG_CRIT, LOG_ERR,
                            LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

std::string prefix(const char* levelName) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const time_t secs = tv.tv_sec;
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  // The microseconds are split in two groups of three: 123456 prints as ".123.456".
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld.%03ld %s: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<long>(tv.tv_usec / 1000), static_cast<long>(tv.tv_usec % 1000), levelName);
  return buf;
}

// Async-signal-safe decimal with a minimum width.
char* put_num(char* p, unsigned long v, int width) {
  char tmp[24];
  int n = 0;
  // Digits come out lowest first and are reversed below; do-while gives 0 its one digit. For v = 7
  // and width 2 the result is "07", with no terminating zero.
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

}  // namespace

logger::logger(const char* name, bool useSyslog)
    : m_fileName(name ? name : "Unnamed"), m_useSyslog(useSyslog) {
  m_buffer[0] = '\0';
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // Kept for emergencyFormat(), which cannot call localtime_r in a signal handler. It is not
  // updated later, so emergency times keep the offset in force at construction.
  m_utcOffset = tm.tm_gmtoff;
  // openlog keeps the pointer: m_fileName lives as long as the logger.
  if (m_useSyslog) openlog(m_fileName.c_str(), LOG_CONS | LOG_PID, LOG_USER);
}

logger::~logger() {
  // Only the current global logger clears the pointer, so destroying another instance leaves it
  // alone.
  if (gl_pLog == this) gl_pLog = nullptr;
  if (m_useSyslog) closelog();
}

// The first call decides name and destination; while that logger exists, later calls return it and
// ignore their arguments.
logger* logger::createLogger(const char* name, bool useSyslog) {
  if (gl_pLog == nullptr) gl_pLog = new logger(name, useSyslog);
  return gl_pLog;
}

#define LOGGER_ADD(method, level)           \
  void logger::method(const char* fmt, ...) { \
    va_list ap;                             \
    va_start(ap, fmt);                      \
    add(level, fmt, ap);                    \
    va_end(ap);                             \
  }
LOGGER_ADD(addEmerg, 0)
LOGGER_ADD(addAlert, 1)
LOGGER_ADD(addCritical, 2)
LOGGER_ADD(addError, 3)
LOGGER_ADD(addWarning, 4)
LOGGER_ADD(addNotice, 5)
LOGGER_ADD(addInfo, 6)
LOGGER_ADD(addDebug, 7)
#undef LOGGER_ADD

void logger::add(int level, const char* fmt, va_list ap) {
  // Level 0 passes whatever the trim level. With a trim level of 4, levels 0..4 are logged and
  // 5..7 dropped.
  if (level > 0 && m_trimLevel < level) return;
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_consoleSwitch) {
    vsnprintf(m_buffer, kBufferSize, fmt, ap);
    saveToStdErr(kLevelNames[level]);
  } else if (m_useSyslog) {
    vsyslog(kPriorities[level], fmt, ap);
  } else {
    vsnprintf(m_buffer, kBufferSize, fmt, ap);
    saveToFile(kLevelNames[level]);
  }
}

void logger::saveToStdErr(const char* levelName) {
  std::cerr << prefix(levelName) << m_buffer << "\n";
  std::cerr.flush();
}

// Returns a descriptor the caller closes, or -1. `quiet` is for the emergency functions: it leaves
// out the printf and perror, which do not belong in a signal handler.
int logger::openFile(bool quiet) {
  // Only a regular file, without following a link and without blocking: a FIFO or link
  // planted at the log's name must neither stop the daemon nor send its lines elsewhere.
  const int fd = base::open_regular(m_fileName, O_WRONLY | O_CREAT | O_APPEND).release();
  if (fd >= 0) return fd;
  if (base::is_planted_file_error(errno)) {
    // exchange() lets just one caller print the refusal, even when several threads or a handler
    // meet it together. It uses plain writes because `quiet` callers reach it too.
    if (!m_refusedReported.exchange(true)) {
      static const char kTail[] = " is a link or not a regular file; not used.\n";
      base::write_all(2, m_fileName.data(), m_fileName.size());
      base::write_all(2, kTail, sizeof kTail - 1);
    }
  } else if (!quiet) {
    printf("Can't open file %s\n", m_fileName.c_str());
    perror("addError: ");
  }
  return -1;
}

// Opens the file anew for each line, so a log that was trimmed or moved away is simply created
// again.
void logger::saveToFile(const char* levelName) {
  int fd = openFile(false);
  if (fd < 0) return;
  const std::string line = prefix(levelName) + m_buffer + "\n";
  if (!base::write_all(fd, line.data(), line.size()))
    std::cerr << "[logger::saveToFile()] Can't write to file: " << strerror(errno) << "\n";
  // Pushes the line to disk now, so that it survives a crash of the machine right after.
  fsync(fd);
  closeAndTrim(fd);
}

void logger::dump(const char* title, unsigned char* data, int length) {
  // The dump is debug output: below trim level 7 it returns before building any text.
  if (m_trimLevel < 7) return;
  std::string text = title ? title : "";
  text += "\n";
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < length; ++i) {
    text += "0x";
    // High half first, then low half: byte 10 becomes "0x0a ".
    text += hex[data[i] >> 4];
    text += hex[data[i] & 0x0f];
    text += ' ';
  }
  text += "\n";
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_consoleSwitch) {
    std::cerr << text;
    std::cerr.flush();
  } else if (m_useSyslog) {
    // The text goes in as an argument, so a percent sign in the title is not read as a format.
    syslog(LOG_DEBUG, "%s", text.c_str());
  } else {
    int fd = openFile(false);
    if (fd < 0) return;
    if (!base::write_all(fd, text.data(), text.size()))
      std::cerr << "[logger::dump()] Can't write to file: " << strerror(errno) << "\n";
    fsync(fd);
    close(fd);
  }
}

// Takes over the descriptor and closes it. A file larger than the limit is removed whole, and the
// next openFile() starts an empty one; a size equal to the limit stays, and a limit below 1 turns
// trimming off.
void logger::closeAndTrim(int fd) {
  struct stat st;
  const int limit = m_maxFileSize;
  const bool over = limit >= 1 && fstat(fd, &st) == 0 && st.st_size > limit;
  close(fd);
  if (over) unlink(m_fileName.c_str());
}

void logger::emergencyBacktrace(void* const* frames, int count) {
  if (m_trimLevel < 2) return;
  if (m_consoleSwitch || m_useSyslog) {
    // Writes straight to the descriptor, whereas backtrace_symbols() would allocate memory.
    backtrace_symbols_fd(frames, count, 2);
    return;
  }
  int fd = openFile(true);
  if (fd < 0) return;
  backtrace_symbols_fd(frames, count, fd);
  closeAndTrim(fd);
}

// Writes one complete line into `line` without a terminating zero and returns its length. The
// stamp and level take 23 bytes, the text at most kBufferSize - 1 and the newline one, so the
// callers' 64 + kBufferSize bytes suffice.
size_t logger::emergencyFormat(char* line, const char* text) const {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Local seconds since midnight by arithmetic alone: 1710019800 with an offset of 10800 leaves
  // 1800, shown as 00:30:00.
  long day = static_cast<long>((ts.tv_sec + m_utcOffset) % 86400);
  // The remainder of a negative number is negative in C++, so it is moved back into 0..86399.
  if (day < 0) day += 86400;
  const long usec = ts.tv_nsec / 1000;
  char* p = line;
  p = put_num(p, static_cast<unsigned long>(day / 3600), 2);
  *p++ = ':';
  p = put_num(p, static_cast<unsigned long>(day / 60 % 60), 2);
  *p++ = ':';
  p = put_num(p, static_cast<unsigned long>(day % 60), 2);
  *p++ = '.';
  p = put_num(p, static_cast<unsigned long>(usec / 1000), 3);
  *p++ = '.';
  p = put_num(p, static_cast<unsigned long>(usec % 1000), 3);
  const char level[] = " Crit: ";
  memcpy(p, level, sizeof level - 1);
  p += sizeof level - 1;
  size_t n = strnlen(text, kBufferSize - 1);
  memcpy(p, text, n);
  p += n;
  *p++ = '\n';
  return static_cast<size_t>(p - line);
}

void logger::emergencyLine(const char* text, bool deferrable) {
  // No lock, no allocation, no stdio: this runs inside a signal handler. Otherwise a
  // "Crit" line like any other: trim level, 127-character cut, size limit.
  if (m_trimLevel < 2) return;
  if (m_useSyslog && !m_consoleSwitch && deferrable) {
    // syslog() may not be called here: keep the line for flushDeferred().
    unsigned slot = m_deferredTail.load();
    // Reserves a slot by moving the tail. A failed exchange reloads `slot` with the current tail,
    // so the test for a full ring is repeated before the next try.
    do {
      if (slot - m_deferredHead.load() >= kDeferredLines) return;  // full: the line is lost
    } while (!m_deferredTail.compare_exchange_weak(slot, slot + 1));
    char* dest = m_deferred[slot % kDeferredLines];
    const size_t n = strnlen(text, kBufferSize - 1);
    memcpy(dest, text, n);
    dest[n] = '\0';
    // Set after the copy: the tail has already moved, and this flag alone tells the reader that
    // the text is complete.
    m_deferredReady[slot % kDeferredLines].store(true);
    return;
  }
  char line[64 + kBufferSize];
  const size_t len = emergencyFormat(line, text);
  if (m_consoleSwitch || m_useSyslog) {
    base::write_all(2, line, len);
    return;
  }
  int fd = openFile(true);
  if (fd < 0) return;
  base::write_all(fd, line, len);
  closeAndTrim(fd);
}

// Hands the kept lines to `write`, oldest first, and stops at a slot that is reserved but not yet
// filled, even if later ones are ready, so the order holds. Call it from one thread at a time, as
// the head is moved by a plain store.
template <class Write>
void logger::takeDeferred(Write write) {
  for (;;) {
    const unsigned head = m_deferredHead.load();
    if (head == m_deferredTail.load() || !m_deferredReady[head % kDeferredLines].load()) return;
    write(m_deferred[head % kDeferredLines]);
    // Cleared before the head moves on. Once the head has moved, a handler may refill this slot,
    // and clearing the flag then would hide its new line.
    m_deferredReady[head % kDeferredLines].store(false);
    m_deferredHead.store(head + 1);
  }
}

// Goes through addCritical(), which locks and may call syslog, so it belongs in normal code and
// not in a signal handler. Each line is stamped when it is flushed.
void logger::flushDeferred() {
  takeDeferred([this](const char* text) { addCritical("%s", text); });
}

// Takes the lines out without the mutex or syslog and writes them to stderr; their time is that of
// the draining, since the slots hold only the text.
void logger::drainDeferredToStderr() {
  takeDeferred([this](const char* text) {
    char line[64 + kBufferSize];
    base::write_all(2, line, emergencyFormat(line, text));
  });
}
