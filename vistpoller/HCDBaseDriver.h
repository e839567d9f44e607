// HCDBaseDriver: the base of every meter driver and every bus wrapper of the daemon.
// main and the single-bus runner know a meter only through it: they fill its settings
// from the configuration service (ConfigFetch.h), give it the port, and call its named
// operations. It is an ArchiveHolder (the meter's archive writer) with the port, the
// configuration and the polling clock of one meter (or, for a bus wrapper, of the first
// of its meters).
//
// Drivers override what their make needs; the base behaviour of each operation is given
// below. Single-threaded: the daemon's one thread. Times come from vist::now().
#pragma once

#include <cstdint>
#include <string>

#include "base/serial_line.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/SerialTransfer.h"

// The request engine's empty base.
class UniScript {};

class HCDBaseDriver : public UniScript, public ArchiveHolder {
 public:
  static const int kPollPeriodSeconds = 360;

  HCDBaseDriver();
  ~HCDBaseDriver() override;

  // --- the operations drivers override
  virtual void open_tty() {}
  virtual std::string getDisplayName() { return driverName; }
  virtual std::string getDriverType() = 0;
  virtual int getKindCode() { return 0; }
  virtual bool isReady() { return true; }
  virtual bool is_all_archives_ok() { return true; }
  // One polling pass (a bus wrapper: its endless loop).
  virtual void run_main() {}
  virtual void setUUID(const std::string& id) { uuid = id; }
  virtual std::string getUUID() { return uuid; }
  virtual bool needDescription() { return false; }
  virtual void getDescription() {}
  // Due when the poll period has passed since the last granted run (or the board's clock was
  // set back past it, base/due_timer.h), or, within the period, when the meter's force-update
  // file was there (it is consumed). Never due after a configuration error.
  virtual bool isTimeToRun();
  // Whether the make can have `serial` as its address (all 32-bit numbers here).
  virtual bool acceptsAddress(uint32_t) const { return true; }
  virtual int getPollPeriod() { return kPollPeriodSeconds; }
  virtual bool checkForceUpdate(int kind);
  virtual void setParam(int) {}
  // No one listens for these yet.
  virtual void notifyBusy(bool) {}
  virtual void notifyEvent(int, int, int, bool) {}

  // --- exchanges on tty_fd (SerialTransfer.h); always 1, a failure is an empty reply
  int transfer(int requestLength, const uint8_t* request, ExchangeReply& reply, int bufferSize, bool pause);
  int transferChunked(int requestLength, const uint8_t* request, ExchangeReply& reply, int bufferSize);

  // The configured "serial" (common/address_text.h): `usable` false (a text or a number
  // that is no address) or an address the make cannot have is a configuration error: one
  // line on standard error that shows `text`, and the meter is never polled. tc_sernum
  // takes `serial` either way.
  void setConfiguredSerial(uint32_t serial, bool usable, const std::string& text);

  // The first serial a driver sees is remembered; later ones must equal it.
  bool matchSerial(int32_t serial);
  bool isOffline() const { return status == "offline"; }
  void setTtyFd(int fd) { tty_fd = fd; }
  // Opens `dev` into tty_fd and sets the line (base/serial_line.h). A line that cannot be
  // set is closed again and tty_fd is -1, so no exchange goes out at a wrong speed: the
  // meters' requests fail and their Connected items go to 0. lineError says why (empty
  // after a success); the caller reports it.
  bool openLine(const base::LineSettings& settings);
  // Index 0..5; a larger index changes nothing.
  void setSystemType(unsigned index, const std::string& type);
  // When <prefix>_<identifier> exists (CTL_ROOT first) it is removed and the result is
  // true; a file that cannot be removed still counts as consumed.
  bool consumeFlagFile(const std::string& prefix, const std::string& identifier);

  std::string status = "offline";
  int32_t matchedSerial = -1;
  bool km56iFlag = false;
  std::string driverName = "NO_DRIVER_NAME";
  // The line's descriptor; -1 alone means none (0 is a descriptor like any other).
  int tty_fd = -1;
  std::string lineError;
  bool pauseFlag = false;
  uint32_t tc_sernum = 0xFFFFFFFFu;
  int32_t tc_baud = -1;
  // The configured line speed in baud (0: none); the line is opened at this speed.
  unsigned tc_speed = 0;
  int32_t tc_parity = -1;
  std::string dev;
  int32_t subsystem_count = 0;
  std::string systemTypes[6];
  bool connectedFlag = false;
  // Set by the single-bus runner, which grants every pass through isTimeToRun (the poll
  // period or the force-update file): a driver's run_main then does not wait out the
  // period itself, which would hold the whole line and take the force-update file that
  // the next isTimeToRun must see.
  bool pacedByCaller = false;
  int64_t lastRunTime = 0;
  // The configuration names no meter of this make: nothing is sent to the line for it.
  bool configurationError = false;
};
