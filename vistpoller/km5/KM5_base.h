// KM5_base: the bus wrapper of the normal run mode for the meter names "KM5", "KM56i" and
// "ATT": one KM5 driver per uuid of the command line, all on one serial port that the
// wrapper opens once, polled in turn for the rest of the process.
//
// The passes are the bus loop's (BusLoop.h): the outside data service is paused
// (/tmp/extds_pause "7200") in the first hour of every three while some meter's archives
// lagged behind after the previous pass, and released as soon as all are up to date; each
// meter whose isTimeToRun grants it is polled (its description first, until that has been
// read); every meter's archive health is taken; then the loop sleeps 10 s.
//
// Daemon thread only. Nothing is thrown; a port that does not open, or cannot be set to
// its speed, leaves every request failing (the meters' Connected items go to 0, nothing
// goes out on the line) while the loop goes on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vistpoller/BusLoop.h"
#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/km5/KM5.h"

class KM5_base : public HCDBaseDriver {
 public:
  static const unsigned kPassSleepSeconds = 10;

  KM5_base(const std::vector<std::string>& uuidList, bool km56i, bool att);
  ~KM5_base() override;

  void open_tty() override;
  std::string getDriverType() override { return "KM5"; }
  int getKindCode() override { return 768; }
  void setParam(int) override {}
  // Never returns.
  [[noreturn]] void run_main() override;
  std::string getUUID() override { return uuids.empty() ? std::string() : uuids.front(); }

  // run_main's pieces: each driver's configuration and the shared port; one pass.
  void configureDrivers();
  void pollPass();

  std::vector<std::unique_ptr<KM5>> drivers;
  int count = 0;
  BusLoop loop{"7200", kPassSleepSeconds, false};
  // 0 when the line was opened and set, -1 when not (lineError says why).
  int ttyResult = -1;
};

KM5_base* createKM5_base(const std::vector<std::string>& uuidList, bool km56i, bool att);

// The baud rate a KM-5 line opens at: the configured speed when the daemon knows it, else
// by the speed code (1 2400, 2 4800, 3 9600, 4 19200, 5 38400, 6 57600, 7 115200; any
// other 9600). A configured speed outside the daemon's table has code 1: 2400 baud.
unsigned km5LineBaud(unsigned configuredBaud, int speedCode);
