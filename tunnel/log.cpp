#include "tunnel/log.h"

#include <clocale>
#include <csignal>
#include <ctime>
#include <mutex>

#include <pthread.h>

namespace {
std::mutex g_lock;
int g_verbosity = 3;
FILE* g_output = nullptr;
uint64_t g_counters[256];
}  // namespace

void logInit(int verbosity, FILE* output) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_verbosity = verbosity;
  g_output = output;
  setlocale(LC_ALL, "");
}

int logVerbosity() { return g_verbosity; }

void logDetach(FILE* output) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_output == output) g_output = nullptr;
}

void logv(int level, const char* format, va_list args) {
  if (level > g_verbosity) return;
  std::lock_guard<std::mutex> hold(g_lock);
  FILE* out = g_output;
  if (!out) return;
  if (out != stderr) {
    char stamp[1024];
    time_t t = time(nullptr);
    struct tm local;
    if (localtime_r(&t, &local) && strftime(stamp, sizeof stamp, "%x %X", &local) > 0)
      fprintf(out, "[%s] ", stamp);
  }
  vfprintf(out, format, args);
  fputc('\n', out);
  fflush(out);
  // Levels outside the table are printed but not counted.
  if (level >= 0 && level < 256) ++g_counters[level];
}

void logMessage(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logv(level, format, args);
  va_end(args);
}

void logDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logv(4, format, args);
  va_end(args);
}

uint64_t logCount(int level) {
  if (level < 0 || level >= 256) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  return g_counters[level];
}

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void logThreadEscape(const char* what) {
  if (what != nullptr)
    logMessage(1, "KTL thread ended by an error: %s", what);
  else
    logMessage(1, "KTL thread ended by an unknown error");
}
