/*
 * Implements what meter drivers share: taking the configured serial, deciding when a pass is due,
 * opening the line and handing exchanges to the transfer functions. The serial must be set before
 * isTimeToRun is asked, or a refused address would not hold the pass back. The transfers use
 * tty_fd, so openLine or setTtyFd comes first.
 */
#include "vistpoller/HCDBaseDriver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "base/due_timer.h"
#include "common/shown_text.h"
#include "common/syspaths.h"
#include "vistpoller/VistClock.h"

HCDBaseDriver::HCDBaseDriver() { uuid = "na"; }

HCDBaseDriver::~HCDBaseDriver() = default;

void HCDBaseDriver::setConfiguredSerial(uint32_t serial, bool usable, const std::string& text) {
  tc_sernum = serial;
  configurationError = !usable || !acceptsAddress(serial);
  // The text comes from the configuration and may be long, so at most 40 bytes of it are shown.
  if (configurationError)
    std::cerr << "serial " << showntext::shown(text.substr(0, 40)) << " of " << showntext::shown(uuid)
              << " is no address of a " << getDriverType() << " meter; the meter is not polled" << std::endl;
}

bool HCDBaseDriver::isTimeToRun() {
  // Returns before the force-update check, so the file of a refused meter stays in place.
  if (configurationError) return false;
  const int64_t now = vist::now();
  // The force-update file is looked at only within the period; taking it restarts the period.
  // A board clock set back past the last run ends the period (base/due_timer.h).
  if (base::SecondsSince(now, lastRunTime) < getPollPeriod() && !checkForceUpdate(0)) return false;
  // Moves only when a run is granted; if refused calls moved it too, frequent asking would
  // postpone the next run without end.
  lastRunTime = now;
  return true;
}

bool HCDBaseDriver::checkForceUpdate(int kind) {
  switch (kind) {
    case 0: return consumeFlagFile("/tmp/hmd_force_update", uuid);
    case 1: return consumeFlagFile("/tmp/hmd_force_update_archives", uuid);
    default: return false;
  }
}

bool HCDBaseDriver::consumeFlagFile(const std::string& prefix, const std::string& identifier) {
  const std::string path = syspaths::path(prefix + "_" + identifier);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  ::unlink(path.c_str());
  return true;
}

bool HCDBaseDriver::openLine(const base::LineSettings& settings) {
  tty_fd = base::open_serial_line(dev, &lineError);
  if (tty_fd < 0) return false;
  if (!base::set_serial_line(tty_fd, settings, &lineError)) {
    ::close(tty_fd);
    // The closed number may be given to another file, so it must not stay here for a later
    // transfer.
    tty_fd = -1;
    return false;
  }
  lineError.clear();
  return true;
}

int HCDBaseDriver::transfer(int requestLength, const uint8_t* request, ExchangeReply& reply, int bufferSize,
                            bool pause) {
  exchangeBytes(tty_fd, 10, requestLength, request, reply, bufferSize, pause);
  return 1;
}

int HCDBaseDriver::transferChunked(int requestLength, const uint8_t* request, ExchangeReply& reply,
                                   int bufferSize) {
  exchangeChunks(tty_fd, 10, requestLength, request, reply, bufferSize, pauseFlag);
  return 1;
}

bool HCDBaseDriver::matchSerial(int32_t serial) {
  if (matchedSerial == -1) {
    matchedSerial = serial;
    return true;
  }
  return serial == matchedSerial;
}

void HCDBaseDriver::setSystemType(unsigned index, const std::string& type) {
  // A negative argument converts to a large unsigned number and is dropped as well.
  if (index <= 5) systemTypes[index] = type;
}
