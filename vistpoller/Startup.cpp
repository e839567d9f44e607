/*
 * Turns the command line into a run mode and a list of meter identifiers, prepares each meter's
 * folders, then hands control to a driver loop. The option scan has to come first because it
 * reorders argv, and the identifier list it leads to is shared by the folder set-up, the driver
 * factories and the final lock removal. Both polling modes run until an exception unwinds them, so
 * main's handlers are where a polling run gets its exit status and drops its locks.
 */
#include "vistpoller/Startup.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

#include "base/files.h"
#include "base/output_files.h"
#include "common/stop_request.h"
#include "common/syspaths.h"
#include "vistpoller/ConfigFetch.h"
#include "vistpoller/ExitRequest.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/LockFiles.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/SingleBus.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5_base.h"
#include "vistpoller/sa94/SA94.h"
#include "vistpoller/vist/VIST_base.h"
#include "vistpoller/vistmodbus/VISTmodbus_base.h"

namespace {

// Counted from the end of one pass to the start of the next: a pass that takes 40 seconds starts
// again after 45.
const unsigned kNormalPassPauseSeconds = 5;

// Takes the first identifier only; the list must not be empty, which main checks before runNormal.
HCDBaseDriver* createSA94ForList(const std::vector<std::string>& uuids) { return createSA94(uuids.front()); }
HCDBaseDriver* createKM56iBus(const std::vector<std::string>& uuids) { return createKM5_base(uuids, true, false); }
HCDBaseDriver* createKM5Bus(const std::vector<std::string>& uuids) { return createKM5_base(uuids, false, false); }
HCDBaseDriver* createATTBus(const std::vector<std::string>& uuids) { return createKM5_base(uuids, false, true); }

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. runNormal compares the first column exactly, case included, and logs the second before
// calling the factory.
const std::vector<NormalDriverRow>& normalDrivers() {
  // The drivers of each make join this table as they are built.
  static const std::vector<NormalDriverRow> rows = {
      {"SA94", "Create SA94", createSA94ForList},
      {"VIST", "Create VIST", createVIST_base},
      {"KM56i", "Create KM5-6i", createKM56iBus},
      {"KM5", "Create KM5", createKM5Bus},
      {"ATT", "Create ATT (really KM5)", createATTBus},
      {"VISTmodbus", "Create VIST modbus", createVISTmodbus_base},
  };
  return rows;
}

void ledsOff() {
  // The paths go through syspaths::path; a LED file that cannot be opened is passed over and the
  // other is still tried.
  for (const char* led : {"/proc/leds/kr_red", "/proc/leds/lan"}) {
    base::UniqueFd fd(::open(syspaths::path(led).c_str(), O_WRONLY | O_CLOEXEC));
    if (fd) base::write_all(fd.get(), "0\n", 2);
  }
}

int VistPoller::parseOptions(int argc, char** argv) {
  // Stays INIT_FALSE when no option is given or only -i, which main then treats as bad syntax.
  // When several options set a mode the last one wins: "-r -v" gives INIT_VERSION.
  int mode = INIT_FALSE;
  // Silences getopt's own message; an unknown option comes back as '?' and takes the default
  // branch.
  opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "rvij")) != -1) {
    switch (c) {
      case 'r':
        mode = INIT_NORMAL;
        // Must be read here, during the scan: a later getopt call moves the name behind the
        // option, so "KM5 -r u1" becomes "-r KM5 u1".
        meterName = argv[1];
        logLine("Heat meter name = " + meterName);
        break;
      case 'j':
        mode = INIT_SINGLEBUS;
        break;
      case 'v':
        mode = INIT_VERSION;
        break;
      case 'i':
        break;
      default:
        mode = INIT_HELP;
        break;
    }
  }
  return mode;
}

bool VistPoller::isValidMeterId(const std::string& id) {
  // The loop below would accept an empty string, and an empty name would not give the meter a
  // folder of its own.
  if (id.empty()) return false;
  for (char c : id) {
    // Neither '.' nor '/' is in the set, so "..", "a/b" and "a.b" are all refused and an
    // identifier is one plain path component.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

void VistPoller::addUuids(int argc, char** argv) {
  // Relies on parseOptions having reordered argv: "KM5 -r u1 u2" is by now "-r KM5 u1 u2", so
  // index 3 is u1.
  for (int i = 3; i < argc; ++i) {
    const std::string id = argv[i];
    if (!isValidMeterId(id)) {
      logLine("Skip uuid (not a folder name): " + id);
      continue;
    }
    g_uuid_list.push_back(id);
    logLine("Add uuid: " + id);
  }
}

void VistPoller::initDirectories() {
  static const char* const kArchiveDirs[] = {"tc_archives", "tmp_archives", "tc_tmp_archives"};
  // The roots themselves are trusted (/mnt/storage may be missing); below them every folder
  // is made and opened without following a link: a link or a file planted in place of a
  // meter's folder is logged once and nothing is made or written through it.
  if (g_uuid_list.empty()) return;
  outfiles::MakeDirs(vistfiles::tmpRoot());
  outfiles::MakeDirs(syspaths::path("/mnt/storage/"));
  for (const std::string& u : g_uuid_list) {
    outfiles::MeterTree& tree = vistfiles::tree(u);
    // Six heat systems per meter, giving relative paths such as "3/tmp_archives". The folders are
    // wanted, not the descriptors, so each one opened is closed at once.
    for (int n = 1; n <= 6; ++n) {
      const std::string system = std::to_string(n) + "/";
      for (const char* d : kArchiveDirs) {
        const int fd = tree.OpenDir(outfiles::MeterTree::kArchive, system + d, true);
        if (fd >= 0) ::close(fd);
      }
      const int fd = tree.OpenDir(outfiles::MeterTree::kCurrent, system + "tc_items", true);
      if (fd >= 0) ::close(fd);
    }
    // "default" names heat system 1; an existing entry is kept as it is.
    for (outfiles::MeterTree::Tree t : {outfiles::MeterTree::kArchive, outfiles::MeterTree::kCurrent}) {
      // Opened without creating: if the top folder could not be made above, this tree gets no
      // "default" link.
      const int top = tree.OpenDir(t, "", false);
      if (top < 0) continue;
      ::symlinkat(tree.Path(t, "1").c_str(), top, "default");
      ::close(top);
    }
    // Each meter starts as not connected and without a driver lock, before any driver exists, so a
    // lock file left by an earlier run does not carry over.
    setConnected(false, u);
    LockFiles::instance().unlock(u, 0);
  }
}

void VistPoller::printVersion() {
  std::cout << "2.1.14_26592" << std::endl;
  std::cout << "iteration delay = 0 minutes, off" << std::endl;
}

void VistPoller::badSyntax() {
  std::cout << "Error: bad syntax" << std::endl;
  // Leaves by an ExitRequest that main catches, which is why callers need no return after it.
  requestExit(0);
}

void VistPoller::runNormal(const std::string& name) {
  logLine("Run init... ");
  std::unique_ptr<HCDBaseDriver> driver;
  for (const NormalDriverRow& row : normalDrivers()) {
    // A row without a factory counts as no match, so it ends in the same "not defined" exit as an
    // unknown name.
    if (name != row.meterName || !row.create) continue;
    if (name == "SA94") {
      std::cout << "g_uuid_list.size() = " << g_uuid_list.size() << std::endl;
      std::cout << "g_uuid_list[0].c_str() = " << g_uuid_list.front() << std::endl;
    }
    logLine(row.logLine);
    // The unique_ptr owns the driver, so an exception leaving this method destroys it before
    // main's handler runs.
    driver.reset(row.create(g_uuid_list));
    break;
  }
  if (!driver) {
    std::cout << "ups.." << std::endl;
    logLine("Heat meter not definded. Exit.");
    // Does not return; everything below dereferences driver.
    requestExit(0);
  }
  logLine("Read configs from rpc");
  // The configuration is fetched into the driver before open_tty is called on it.
  rpcGetConfig(*driver);
  logLine("Open tty");
  driver->open_tty();
  logLine("open_tty = " + driver->dev + ", fd = " + std::to_string(driver->tty_fd));
  // A line error is reported but does not end the process; the loop below still runs.
  if (!driver->lineError.empty()) {
    logLine("Line not set up, its meters are not polled: " + driver->lineError);
    std::cerr << "Line not set up, its meters are not polled: " << driver->lineError << std::endl;
  }
  logLine("Start \"run_main\" driver iterations");
  for (;;) {
    driver->run_main();
    // A stop request ends this wait with stopreq::Stopped, one of the ways out of the endless
    // loop.
    vist::sleepSeconds(kNormalPassPauseSeconds);
  }
}

void VistPoller::runSingleBus() {
  logLine("Run SingleBus");
  SingleBus bus;
  // Set before addDrivers so that a report made while drivers are added also reaches the log. The
  // lambda keeps this, which outlives the local bus.
  bus.setReporter([this](const std::string& text) {
    logLine(text);
    std::cerr << text << std::endl;
  });
  logLine("Add Drivers");
  bus.addDrivers(g_uuid_list);
  logLine("Run drivers iterations");
  bus.runIterations();
}

int VistPoller::main(int argc, char** argv) {
  const int mode = parseOptions(argc, argv);
  log_.line(0).put("Run = ").put(mode).line(1);
  // A legend for the number just logged. These lines skip line(0), so they carry no time prefix.
  for (const char* define : {"#define INIT_FALSE: -2", "#define INIT_HELP: -1", "#define INIT_NORMAL: 0",
                             "#define INIT_VERSION: 2", "#define INIT_SINGLEBUS: 3"})
    log_.put(define).line(1);
  logLine("Parse uuid...");
  addUuids(argc, argv);
  logLine("Parse uuid success");
  logLine("Init directories...");
  // Runs in every mode, the version one included; with no identifiers it returns before making
  // anything.
  initDirectories();
  logLine("Init directories success");
  try {
    switch (mode) {
      case INIT_NORMAL:
        if (g_uuid_list.empty()) badSyntax();
        // No break is needed: runNormal is noreturn, so control cannot reach the version case.
        // runSingleBus ends its case the same way.
        runNormal(meterName);
      case INIT_VERSION:
        printVersion();
        return 0;
      case INIT_SINGLEBUS:
        if (g_uuid_list.empty()) badSyntax();
        runSingleBus();
      default:
        // INIT_FALSE and INIT_HELP arrive here; the ExitRequest is caught below and main returns
        // 0.
        badSyntax();
    }
  } catch (const stopreq::Stopped&) {
    // Thrown only from waits, never while a file is written: what was written is whole.
    releaseDriverLocks();
    logLine("Stop requested: exit");
    return 0;
  } catch (const ExitRequest& e) {
    // The driver or bus was a local of the run method, so it is already destroyed when the locks
    // are removed.
    releaseDriverLocks();
    return e.status;
  } catch (const std::exception& e) {
    // Past every handler of the drivers: the process ends, but not with a lock left behind.
    releaseDriverLocks();
    logLine(std::string("Unexpected error, exit: ") + e.what());
    std::cerr << "Unexpected error, exit: " << e.what() << std::endl;
    return 1;
  }
}

void VistPoller::releaseDriverLocks() {
  // The unwinding removed the lock of the download it ended; this covers every other way
  // a lock of this process's meters could be left.
  for (const std::string& u : g_uuid_list) LockFiles::instance().unlock(u, 0);
}
