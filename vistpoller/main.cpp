// vistpoller: the second heat-meter daemon (see Startup.h for its command line).
#include "common/syspaths.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/Startup.h"
#include "vistpoller/UniLog.h"

int main(int argc, char** argv) {
  ledsOff();
  // Lives until the process ends, like the drivers that log through the same files.
  static UniLog general(UniLog::kToFile, syspaths::path("/tmp/uni_logs.general.txt"), "");
  vistfiles::setFilesLog(&general);
  VistPoller poller(general);
  return poller.main(argc, argv);
}
