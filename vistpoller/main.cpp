// vistpoller: the second heat-meter daemon (see Startup.h for its command line).
#include <signal.h>

#include <cstring>

#include "common/stop_request.h"
#include "common/syspaths.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/Startup.h"
#include "vistpoller/UniLog.h"

namespace {

void onStopSignal(int) { stopreq::request(); }

// SIGTERM (the service manager) and SIGINT alike ask for a stop; the waits of the daemon
// end on it, and main ends the process at the next record boundary.
void installStopSignals() {
  stopreq::install();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  installStopSignals();
  ledsOff();
  // Lives until the process ends, like the drivers that log through the same files.
  static UniLog general(UniLog::kToFile, syspaths::path("/tmp/uni_logs.general.txt"), "");
  vistfiles::setFilesLog(&general);
  VistPoller poller(general);
  return poller.main(argc, argv);
}
