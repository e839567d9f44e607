// Single-bus mode: one process serves meters of different makes that hang on one serial
// line (vistpoller <word> -j uuid ...). Each meter gets the single-meter driver of the
// manufacturer the configuration service reports for it; all drivers share one port
// descriptor, and before each driver's turn the line is set to that meter's speed and
// parity.
//
// The pass (runPass, repeated for ever by runIterations; the bus loop of BusLoop.h):
//   - the extds rule: in an hour whose number since 1970 is divisible by 3, while some
//     archive was behind after the previous pass (or before the first), /tmp/extds_pause
//     holds "7200"; once a pass ends with every archive up to date the file is removed;
//   - each driver in command-line order: the line is set for it, and it runs when its
//     isTimeToRun grants it; a driver that still needs its description reads it first and
//     runs only when that succeeded. Every driver is asked is_all_archives_ok.
//   - then the pass sleeps kPassPauseSeconds, so every make keeps being polled when due
//     and the loop never spins.
//
// A meter whose manufacturer names no driver (or whose make has none in this build) gets
// none; the others are served. A port that cannot be opened, or cannot be set to a meter's
// speed, is reported (once per fault) and closed and tried again on the next turn;
// meanwhile the drivers get no descriptor (-1): their exchanges send nothing, so no meter is
// polled at another meter's speed, and their Connected items go to 0.
// Single-threaded: the daemon's one thread; times and sleeps through vist::now/sleepSeconds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/serial_line.h"
#include "vistpoller/BusLoop.h"
#include "vistpoller/ConfigFetch.h"
#include "vistpoller/HCDBaseDriver.h"

// The driver of one meter of the bus; null when it cannot be made.
typedef HCDBaseDriver* (*BusDriverFactory)(const std::string& uuid);

struct BusDriverRow {
  const char* manufacturer;
  // True: the manufacturer only has to begin with `manufacturer` (the "km-5" row).
  bool prefix;
  BusDriverFactory create;  // null while the make has no driver in this build
};

// The manufacturers of the bus and their drivers; the first matching row wins.
const std::vector<BusDriverRow>& busDrivers();
// The factory of the first row of `table` that matches `manufacturer` (exact and
// case-sensitive, or by prefix); null when none matches or the row has no driver.
BusDriverFactory busDriverFor(const std::vector<BusDriverRow>& table, const std::string& manufacturer);

// The line of one meter's turn: 8 data bits; parity code 1 even parity, 2 only PARODD (no
// parity bit on the line), others none; the configured speed (1200..115200 baud), else the
// record's speed code (1 2400, 2 4800, ... 7 115200 baud); raw input, a read returns after
// 0.6 s without data. False when the record gives no speed (the line is then not set).
bool busLineSettings(const BusConfig& record, base::LineSettings* line);

class SingleBus {
 public:
  static const unsigned kPassPauseSeconds = 5;

  using ConfigFetcher = std::function<void(const std::string& uuid, BusConfig& record)>;

  // `fetch` fills a meter's record (rpcGetBusConfig in the daemon); `table` chooses drivers.
  explicit SingleBus(ConfigFetcher fetch = rpcGetBusConfig,
                     const std::vector<BusDriverRow>& table = busDrivers());
  ~SingleBus();
  SingleBus(const SingleBus&) = delete;
  SingleBus& operator=(const SingleBus&) = delete;

  // Fetches each meter's configuration and creates its driver, in list order.
  void addDrivers(const std::vector<std::string>& uuids);
  // One pass over the drivers (see above), without the pause after it.
  void runPass();
  // Passes for ever, kPassPauseSeconds apart.
  [[noreturn]] void runIterations();

  // Where the line's faults are reported (standard error until set).
  void setReporter(std::function<void(const std::string&)> report);

  // Opens the record's port for reading and writing (not as controlling terminal) and
  // keeps the descriptor; true when it opened.
  bool openPort(const BusConfig& record);
  // Opens the port when needed and sets the line for the record; false when the port
  // cannot be opened or set so (it is then closed).
  bool configurePort(const BusConfig& record);

  const std::vector<std::unique_ptr<HCDBaseDriver>>& drivers() const { return drivers_; }
  const std::map<std::string, BusConfig>& configs() const { return configs_; }
  int ttyFd() const { return ttyFd_; }

 private:
  void closePort();
  void reportLine(const std::string& uuid, const std::string& error);

  ConfigFetcher fetch_;
  const std::vector<BusDriverRow>& table_;
  int ttyFd_ = -1;
  std::vector<std::unique_ptr<HCDBaseDriver>> drivers_;
  std::map<std::string, BusConfig> configs_;
  BusLoop loop_{"7200", kPassPauseSeconds, false};
  std::function<void(const std::string&)> report_;
  std::map<std::string, std::string> lastReport_;  // by meter
};
