// The `monitor` program: our stand-in for the monitor host process. Runs until SIGINT or
// SIGTERM, then stops every thread it started and exits 0.
//
// Environment: CTL_ROOT relocates the system's fixed paths (see syspaths.h);
// CTL_LOG_LEVEL sets the root logger's level (DEBUG, INFO, ...; default INFO).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/heap_release.h"
#include "base/logging.h"
#include "monitor/monitor.h"

namespace {
// The board has little memory: threads get small stacks unless they ask for more.
constexpr size_t kThreadStackBytes = 256 * 1024;

void use_small_thread_stacks() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}
}  // namespace

int main() {
  // Two malloc arenas for all of the monitor's threads, set before the first thread starts.
  // Left to itself glibc gives each of its ~35 threads (the JSON-RPC servers' workers, the
  // queue consumers, sensor and service threads) an arena of its own, and the large
  // transient values a configuration write or a sensor change makes (a copy of the whole
  // tree, the views of every sensor) are built and freed on whichever thread serves the
  // request: each arena they pass through keeps pages that one small live block pins,
  // which malloc_trim cannot give back. With two arenas the next copy reuses those pages.
  // On the whole site this took the highest Anonymous figure during 10,000 sensor
  // load/delete cycles from 7.6-8.3 MB to 6.5-6.8 MB (runs side by side). It costs
  // nothing measurable on one JSON-RPC connection (per-thread caches serve most small
  // blocks without an arena's lock) and about a tenth of the requests a second of eight
  // kept-alive clients of a trivial method; one arena would cost a quarter. See
  // bench/README.md.
  host::limit_malloc_arenas(2);
  use_small_thread_stacks();
  // Block the stop signals in every thread; the main thread takes them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  host::log::Logger& root = host::log::get_logger();
  root.add_handler(std::make_shared<host::log::StderrHandler>());
  int level = host::log::INFO;
  if (const char* env = std::getenv("CTL_LOG_LEVEL")) {
    int l = host::log::level_from_name(env);
    if (l >= 0) level = l;
  }
  root.set_level(level);

  host::Monitor monitor;
  try {
    monitor.start();
  } catch (const std::exception& e) {
    root.exception("monitor failed to start", e);
    return 1;
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  root.info(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  monitor.stop();
  return 0;
}
