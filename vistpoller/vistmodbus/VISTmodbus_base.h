// VISTmodbus_base: the bus wrapper of the VIST-Modbus meters of one serial line. It opens
// the port once, gives every meter's driver its configuration and the port, and then runs
// the drivers in turn for ever through the bus loop (BusLoop.h): every 5 s each due driver
// gets one pass. While some
// archive is more than four hours behind, /tmp/extds_pause holds "3600" during every hour
// whose number since the epoch is divisible by 3; once all are up to date it is removed.
//
// Made by main in normal mode ("VISTmodbus"); daemon thread only; run_main never returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vistpoller/BusLoop.h"
#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"

class VISTmodbus_base : public HCDBaseDriver {
 public:
  static const unsigned kTickSeconds = 5;

  explicit VISTmodbus_base(const std::vector<std::string>& ids);
  ~VISTmodbus_base() override;

  // Opens `dev` (8 data bits, one stop bit, even parity when tc_parity is 1, reads that
  // give up after 3 s). The line runs at the configured speed; without one, at the speed
  // of the code tc_baud (1 2400, 2 4800, 3 9600, 4 19200, any other 4800). A port that
  // does not open, or cannot be set so, leaves tty_fd at -1 and every request then fails.
  void open_tty() override;
  std::string getDriverType() override { return "VISTmodbus"; }
  int getKindCode() override { return 768; }
  void setParam(int) override {}
  std::string getUUID() override { return uuids.empty() ? std::string() : uuids.front(); }
  // The bus loop (never returns).
  void run_main() override;

  // Configuration and port for every driver (the loop's first step).
  void prepareDrivers();
  // One tick of the loop after its sleep: the pause flag, then every due driver.
  void tick();

  std::vector<std::unique_ptr<HCD_VISTmodbus>> drivers;
  // A VIST-Modbus meter's archives are up to date when archivesActual says so.
  BusLoop loop{"3600", kTickSeconds, true,
               [](HCDBaseDriver& d) { return static_cast<HCD_VISTmodbus&>(d).archivesActual(); }};
};

HCDBaseDriver* createVISTmodbus_base(const std::vector<std::string>& ids);
