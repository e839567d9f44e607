// meterd: the heat-meter polling daemon.
//
// Reads its options, fetches the settings of every meter id (-i) from the local
// configuration service, opens the one port of the process, starts one driver thread per
// meter and runs the scheduler on the main thread until SIGINT, SIGQUIT or SIGTERM. The
// stop is prompt in any state: every wait of the drivers and of the configuration fetch
// ends on it (common/stop_request.h), the exchange in progress is dropped, and what was
// written before stays whole. A second SIGINT, or one during start-up, exits at once with
// status 1. SIGQUIT or SIGTERM during start-up ends the configuration fetch at once, and
// the daemon stops as after a pass.
#include <execinfo.h>
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <fcntl.h>
#include <malloc.h>

#include <cstring>
#include <iostream>
#include <list>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "common/stop_request.h"
#include "meterd/daemon/CConnector.h"
#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/daemon/CJSONRPCConnector.h"
#include "base/files.h"
#include "meterd/daemon/Scheduler.h"
#include "meterd/daemon/logger.h"

namespace {

// Set during start-up and once a stop was asked for: a SIGINT then exits at once.
volatile sig_atomic_t gStopFlag = 1;
// Set by the first stop signal: the configuration fetch and the scheduler end on it.
volatile sig_atomic_t gStopRequested = 0;
int gVerboseLevel = 7;
int gMaxLogSize = 0;
bool gDaemonMode = false;
bool erToStderr = false;
std::string logFileName;
const std::string version = "version 1.3.35 (2017.06.05)";

const struct option long_options[] = {
    {"release", no_argument, nullptr, 'r'},  {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'}, {"daemon", no_argument, nullptr, 'd'},
    {"stderr", no_argument, nullptr, 'e'},   {"logname", required_argument, nullptr, 'l'},
    {"id", required_argument, nullptr, 'i'}, {"logsize", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0}};

void print_help(const char* progName) {
  std::cout << "Usage: " << progName << " [options]" << std::endl
            << "    -r  --release               Version of the program." << std::endl
            << "    -h  --help                  Display this usage." << std::endl
            << "    -d  --daemon                Daemon mode." << std::endl
            << "    -v  --verbose <level>       Verbose logs level." << std::endl
            << "        logs levels:" << std::endl
            << "             0 (TL_EMERG)   system is unusable;" << std::endl
            << "             1 (TL_ALERT)   action must be taken immediately;" << std::endl
            << "             2 (TL_CRIT)    critical conditions;" << std::endl
            << "             3 (TL_ERR)     error conditions;" << std::endl
            << "             4 (TL_WARNING) warning conditions;" << std::endl
            << "             5 (TL_NOTICE)  normal, but significant, condition;" << std::endl
            << "             6 (TL_INFO)    informational message (default);" << std::endl
            << "             7 (TL_DEBUG)   debug-level message." << std::endl
            << "    -e  --stderr                Redirect the log messages to stderr." << std::endl
            << "    -i  --id                    ID of HeatMeter." << std::endl
            << "    -l  --logname               Full name (with the path) to the log file. Does not make sense "
               "if there \"-e\"."
            << std::endl
            << "    -s  --logsize               Max size of log file (in bytes). After reach log file erase. 0 - "
               "unlimit"
            << std::endl;
}

// An int read to the end of the text in the classic locale; an empty text reads as
// nothing and leaves `value` as it was.
bool read_int(const char* text, int* value) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  if (in.peek() == std::char_traits<char>::eof()) return true;
  int v = 0;
  in >> v;
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return false;
  *value = v;
  return true;
}

[[noreturn]] void bad_option(const char* message, const char* progName) {
  std::cerr << message << std::endl;
  print_help(progName);
  exit(1);
}

// ---------------------------------------------------------------- signal handler
// Only async-signal-safe calls below: fixed texts, hand-made numbers, write(2).

const char kSeparator[] = "---------------------------------------------------------";
const char kRed[] = "\033[1;31m";
const char kReset[] = "\033[0m";

struct SafeText {
  char buf[400];
  size_t len = 0;
  SafeText& add(const char* s) {
    while (*s && len < sizeof buf - 1) buf[len++] = *s++;
    buf[len] = '\0';
    return *this;
  }
  SafeText& dec(long v) {
    char tmp[24];
    int n = 0;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) tmp[n++] = '-';
    while (n > 0 && len < sizeof buf - 1) buf[len++] = tmp[--n];
    buf[len] = '\0';
    return *this;
  }
  SafeText& hex(unsigned long v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v % 16];
      v /= 16;
    } while (v);
    while (n > 0 && len < sizeof buf - 1) buf[len++] = tmp[--n];
    buf[len] = '\0';
    return *this;
  }
};

// `later`: the line may wait for the main thread (the system log cannot be written here).
void safe_log(const char* text, bool open_colour = true, bool close_colour = true, bool later = false) {
  if (!gl_pLog) return;
  SafeText t;
  if (open_colour) t.add(kRed);
  t.add(text);
  if (close_colour) t.add(kReset);
  gl_pLog->emergencyLine(t.buf, later);
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGINT: return "Interrupt";
    case SIGQUIT: return "Quit";
    case SIGTERM: return "Terminated";
    case SIGSEGV: return "Segmentation fault";
    default: return "Unknown signal";
  }
}

unsigned long interrupted_pc(void* context) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__arm__)
  return static_cast<unsigned long>(uc->uc_mcontext.arm_pc);
#elif defined(__aarch64__)
  return static_cast<unsigned long>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

void signal_handler(int sig, siginfo_t*, void* context) {
  const unsigned long pc = interrupted_pc(context);
  // The lines of a stop signal may wait for the main thread; a signal that ends the
  // process here writes its own at once, after those of an earlier one still waiting.
  const bool ends_here = sig == SIGSEGV || (sig == SIGINT && gStopFlag);
  if (ends_here && gl_pLog) gl_pLog->drainDeferredToStderr();
  const bool later = !ends_here;
  safe_log(kSeparator, true, true, later);
  SafeText t;
  t.add("System signal number ").dec(sig).add(" (").add(signal_text(sig)).add(") is received from address ").hex(pc).add(".");
  safe_log(t.buf, true, true, later);
  if (sig == SIGSEGV) {
    safe_log("Application done due to SIGSEGV.");
    void* frames[100];
    const int n = backtrace(frames, 100);
    if (n > 1) frames[1] = reinterpret_cast<void*>(pc);
    safe_log("backtrace:");
    if (gl_pLog && n > 1) {
      // backtrace_symbols() allocates; the _fd form writes straight to the log's target.
      gl_pLog->emergencyBacktrace(frames + 1, n - 1);
    }
    safe_log(kSeparator);
    abort();
  }
  if (sig == SIGINT && ends_here) {
    safe_log("Application done due to SIGINT. Immediate exit!", true, false);
    safe_log(kSeparator);
    _exit(1);
  }
  // The separator is handed on before the flag is set, so that the main thread, which
  // writes waiting lines when it sees the flag, finds all three.
  safe_log(kSeparator, true, true, later);
  gStopFlag = 1;
  gStopRequested = 1;
  stopreq::request();
}

void install_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = signal_handler;
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGSEGV}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // backtrace() loads its unwinder on first use; do that now, not inside the handler.
  void* warm[1];
  backtrace(warm, 1);
}

void daemonize() {
  if (getpid() != 1) {
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::cerr << "\nCan't fork for daemon mode.\n" << std::endl;
    exit(-1);
  }
  if (pid > 0) exit(0);
  umask(0);
  if (setsid() < 0) exit(-1);
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0)
#endif
    for (rlim_t fd = 0; fd < rl.rlim_max && fd < 1048576; ++fd) close(static_cast<int>(fd));
  int fd = open("/dev/null", O_RDWR);
  if (fd == 0) {
    if (dup(0) < 0 || dup(0) < 0) {
      // Standard output and error stay closed; nothing is written there in daemon mode.
    }
  }
}

void stop_drivers(std::list<CHcdBaseDriver*>& drivers) {
  for (CHcdBaseDriver* d : drivers) {
    d->Stop();
    delete d;
  }
  drivers.clear();
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for all threads: the driver threads allocate little, and a private
  // arena per thread would cost more memory than the whole daemon needs.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> ids;
  int c;
  while ((c = getopt_long(argc, argv, "rhv:del:i:s:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'r':
        std::cout << version << std::endl;
        return 0;
      case 'h':
        print_help(argv[0]);
        return 0;
      case 'v': {
        int level = gVerboseLevel;
        if (!read_int(optarg, &level) || level < 0 || level > 7)
          bad_option("\nmain: Unacceptable logs level!\n", argv[0]);
        gVerboseLevel = level;
        break;
      }
      case 'd':
        gDaemonMode = true;
        break;
      case 'e':
        erToStderr = true;
        break;
      case 'l':
        if (*optarg == '\0') bad_option("\nmain: Error logs file name!\n", argv[0]);
        logFileName = optarg;
        break;
      case 'i':
        // The id names folders of the output trees: one path component only.
        if (!CJSONRPCConnector::IsValidMeterId(optarg)) bad_option("\nmain: Unacceptable ID of HeatMeter!\n", argv[0]);
        ids.push_back(optarg);
        break;
      case 's':
        if (!read_int(optarg, &gMaxLogSize)) bad_option("\nmain: Unacceptable max logfile size!\n", argv[0]);
        break;
      default:
        break;
    }
  }
  if (ids.empty()) {
    std::cerr << "\nmain: Do not set any ID of HeatMeter!\n" << std::endl;
    return 1;
  }
  if (gDaemonMode) daemonize();

  logger* log = logFileName.empty() ? logger::createLogger("hcd_main", true)
                                    : logger::createLogger(logFileName.c_str(), false);
  log->setTrimLevel(gVerboseLevel);
  log->setConsoleSwitch(erToStderr);
  log->setMaxFileSize(gMaxLogSize);
  // After the descriptors of daemon mode were closed, before a signal can come.
  stopreq::install();
  install_signals();
  // Lines of stop signals kept back by the handler are written here, on the main thread.
  const auto stop_requested = [] {
    gl_pLog->flushDeferred();
    return gStopRequested != 0;
  };
  CJSONRPCConnector::SetStopCheck(stop_requested);

  std::list<CJSONRPCConnector*> connectors;
  std::list<CHcdBaseDriver*> drivers;
  CConnector* port = nullptr;
  for (const std::string& id : ids) {
    if (stop_requested()) break;
    CJSONRPCConnector* rpc = new CJSONRPCConnector(id, 0);
    connectors.push_back(rpc);
    for (const ConfigOnePortSettings& entry : rpc->GetInitParameters1()) {
      if (entry.portParams.find("name") == entry.portParams.end()) continue;
      if (!port) port = CConnector::init(entry.portParams, 0);
      for (const auto& settings : entry.drivers) {
        CHcdBaseDriver* d = CHcdBaseDriver::create_and_init(settings, port, rpc);
        drivers.push_back(d);
        if (!d->IsRunning()) {
          // The scheduler would wait for this driver for ever.
          gl_pLog->addCritical("main: the thread of the driver of meter %s cannot be started.", id.c_str());
          stop_drivers(drivers);
          return 1;
        }
      }
    }
  }

  // Start-up garbage (replies, transfer buffers) goes back to the system before the long run.
  malloc_trim(0);
  gStopFlag = 0;
  if (gStopRequested) gStopFlag = 1;  // a stop asked for during start-up stays asked for
  if (!stop_requested()) RunScheduler(drivers, stop_requested);

  stop_drivers(drivers);
  gl_pLog->flushDeferred();
  for (CJSONRPCConnector* rpc : connectors) delete rpc;
  // The port's LED threads end with it; the logger lives on to the end of the process.
  delete port;
  return 0;
}
