#include "tunnel/program.h"

#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tunnel/connection_manager.h"

namespace {
uint8_t g_mac[6];
bool g_macGiven = false;
volatile sig_atomic_t g_terminate = 0;
sigset_t g_waitMask;

void onTerminate(int) { g_terminate = 1; }
}  // namespace

bool parseMac(const char* text, uint8_t mac[6]) {
  unsigned v[6];
  if (!text || sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 0xff) return false;
    mac[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

bool parseMacOption(char**& position) {
  if (strncmp(*position, "-M", 2) != 0) return false;
  ++position;
  if (!*position || !parseMac(*position, g_mac)) return false;
  g_macGiven = true;
  return true;
}

bool macOptionValue(uint8_t mac[6]) {
  if (g_macGiven) memcpy(mac, g_mac, 6);
  return g_macGiven;
}

bool hasMacOption(char** argv) {
  for (char** arg = argv + 1; *arg; ++arg) {
    const char* a = *arg;
    if (a[0] != '-') continue;
    if (a[1] == 'M') return true;
    // Options that take an argument consume it.
    if ((a[1] == 'c' || a[1] == 'l' || a[1] == 'p') && arg[1]) ++arg;
  }
  return false;
}

bool readInterfaceMac(const char* interface, uint8_t mac[6]) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq req;
  memset(&req, 0, sizeof req);
  strncpy(req.ifr_name, interface, IFNAMSIZ - 1);
  const bool ok = ioctl(s, SIOCGIFHWADDR, &req) == 0;
  close(s);
  if (ok) memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return ok;
}

void prepareTerminationSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerminate;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &g_waitMask);
}

void waitForTermination() {
  printf("Press ^C to quit\n");
  fflush(stdout);
  // The signals stay blocked except inside sigsuspend, so none can slip in between the
  // check and the wait. SIGHUP has no handler: it keeps its default action here.
  sigset_t wait = g_waitMask;
  sigdelset(&wait, SIGINT);
  sigdelset(&wait, SIGTERM);
  sigdelset(&wait, SIGHUP);
  while (!g_terminate) sigsuspend(&wait);
}

int runUntilTerminated(KTLConnectionManager& manager) {
  const std::string error = manager.start();
  if (!error.empty()) {
    fprintf(stderr, "Error starting connection manager: %s\n", error.c_str());
    return 1;
  }
  waitForTermination();
  manager.stop();
  return 0;
}
