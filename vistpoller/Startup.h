// The daemon's start-up: command line, general log, the meters' folder trees, and the run
// modes (normal: one driver chosen by the meter name, polled for ever; single-bus; version;
// bad syntax).
//
//   vistpoller <meter-name> -r uuid [uuid ...]   normal mode
//   vistpoller <word> -j uuid [uuid ...]         single-bus mode
//   vistpoller -v                                version
// Options are read by getopt("rvij") with its GNU reordering: the meter name is argv[1]
// when -r is handled, and the identifiers are taken from argv[3] on after the scan (so
// "-j a b" serves only b). A meter identifier names folders, so only letters, digits, '-'
// and '_' are taken; another is left out with a line in the general log.
//
// Bad syntax and an unknown meter name end with exit status 0 (what the launcher expects);
// configuration failures and a staging folder that cannot be opened end with 1
// (ConfigFetch.h, ArchiveHolder::copyTmpArchives). Every such end is an ExitRequest that
// unwinds to main (ExitRequest.h), which removes the drivers' lock files and returns the
// status; an error no handler took ends the same way with 1. SIGTERM and SIGINT ask for a
// stop: the wait in progress ends (stopreq::Stopped), the drivers' lock files are removed
// and main returns 0. The program has one thread.
#pragma once

#include <string>
#include <vector>

#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/UniLog.h"

enum RunMode {
  INIT_FALSE = -2,
  INIT_HELP = -1,
  INIT_NORMAL = 0,
  INIT_VERSION = 2,
  INIT_SINGLEBUS = 3,
};

// A driver of normal mode for the meters of the command line (in order); null when the
// make has no driver.
typedef HCDBaseDriver* (*NormalDriverFactory)(const std::vector<std::string>& uuids);

struct NormalDriverRow {
  const char* meterName;
  const char* logLine;
  NormalDriverFactory create;
};

class VistPoller {
 public:
  explicit VistPoller(UniLog& log) : log_(log) {}

  // The whole program; returns main's exit status.
  int main(int argc, char** argv);

  // getopt over argv (reordering it); sets meterName for -r.
  int parseOptions(int argc, char** argv);
  void addUuids(int argc, char** argv);
  static bool isValidMeterId(const std::string& id);
  void initDirectories();
  [[noreturn]] void runNormal(const std::string& name);
  [[noreturn]] void runSingleBus();
  static void printVersion();
  [[noreturn]] static void badSyntax();

  std::vector<std::string> g_uuid_list;
  std::string meterName = "none";

 private:
  void logLine(const std::string& text) { log_.text(text); }
  // Removes the driver lock file (DRV_LCK_) of every meter of the command line.
  void releaseDriverLocks();

  UniLog& log_;
};

// The meter names of normal mode, with the driver each one makes.
const std::vector<NormalDriverRow>& normalDrivers();

// Both board LEDs off ("0" and a newline); failures ignored.
void ledsOff();
