// SingleBus: the single-bus run mode (-j): meters of different makes on one serial line,
// one driver per meter identifier, chosen by the manufacturer the configuration service
// reports for it. All drivers share one port, opened on the first turn and kept; before
// each driver's turn the line is set to that meter's speed and parity.
//
// A pass: the outside data service's pause rule (/tmp/extds_pause "7200" in the first hour
// of every three while some archive lagged behind after the previous pass, removed once
// all are up to date); then for each driver in order: line set-up, and, when its
// isTimeToRun grants it, its description when it needs one and then its polling pass (a
// driver that needs a description is polled only once the description has been read);
// the AND of the drivers' archive health; then a sleep of 5 s (vist::sleepSeconds), so the
// loop never spins and every meter keeps being polled when due.
//
// A manufacturer whose driver is not part of this build gets none; the other meters are
// served. Daemon thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vistpoller/ConfigFetch.h"
#include "vistpoller/HCDBaseDriver.h"

typedef HCDBaseDriver* (*BusDriverFactory)(const std::string& uuid);

struct BusDriverRow {
  const char* manufacturer;
  bool prefix;  // the manufacturer text only has to begin with it
  BusDriverFactory create;  // null: no driver in this build
};

// The manufacturers of single-bus mode in the order they are tried.
const std::vector<BusDriverRow>& busDrivers();
// The driver for a manufacturer, or null (no row, or no driver for it).
HCDBaseDriver* createBusDriver(const std::string& manufacturer, const std::string& uuid);

class SingleBus {
 public:
  static const unsigned kPassPauseSeconds = 5;

  SingleBus() = default;
  ~SingleBus();
  SingleBus(const SingleBus&) = delete;
  SingleBus& operator=(const SingleBus&) = delete;

  // Fetches each meter's settings (rpcGetBusConfig) and makes its driver.
  void addDrivers(const std::vector<std::string>& uuids);
  // Takes a driver made elsewhere, set up from `record` as addDrivers does (tests).
  void addDriver(std::unique_ptr<HCDBaseDriver> driver, const BusConfig& record);
  [[noreturn]] void runIterations();
  void runPass();

  bool openPort(const BusConfig& record);
  // Opens the port when it is not open, then sets the line for `record`; false only when
  // the port cannot be opened.
  bool configurePort(const BusConfig& record);

  int tty_fd = -1;
  std::vector<std::unique_ptr<HCDBaseDriver>> drivers;
  std::map<std::string, BusConfig> configs;
  bool all_ok = false;
};

// The baud rate a meter's line is set to: the configured speed when the daemon knows it,
// else the speed of the bus speed code (1 2400 ... 7 115200), else 9600.
unsigned busLineBaud(const BusConfig& record);
