// VIST_base: the bus wrapper of normal mode for the meter name "VIST". It owns one HCD_VIST
// per uuid of the command line (in that order), opens the one serial port they share (the
// first meter's settings) and runs them in turn for the life of the process through the bus
// loop (BusLoop.h): every 5 s each driver whose poll is due (360 s, or its force-update
// file) makes one pass. While some archive is behind, every third hour (by the hour count
// since the epoch) it asks the outside data service to pause ("3600" in /tmp/extds_pause)
// and removes that request once all archives are up to date. A line that cannot be set to
// its speed is closed: the drivers' requests then fail without going out.
//
// Daemon thread only. It has no logger of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vistpoller/BusLoop.h"
#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/vist/HCD_VIST.h"

class VIST_base : public HCDBaseDriver {
 public:
  static const unsigned kBusLoopSeconds = 5;

  explicit VIST_base(const std::vector<std::string>& uuids);
  ~VIST_base() override;

  void open_tty() override;
  std::string getDriverType() override { return "VISThydralink"; }
  int getKindCode() override { return 768; }
  void setParam(int) override {}
  // Never returns: prepareDrivers(), then the bus loop's passes for ever.
  void run_main() override;
  std::string getUUID() override { return uuids.empty() ? uuid : uuids.front(); }

  // Each driver's own settings (its device number) and the bus's port.
  void prepareDrivers();
  // One turn of the bus loop after its 5 s sleep.
  void runCycle();

  std::vector<std::unique_ptr<HCD_VIST>> drivers;
  BusLoop loop{"3600", kBusLoopSeconds, true};
};

HCDBaseDriver* createVIST_base(const std::vector<std::string>& uuids);
