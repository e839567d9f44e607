// The loop of a bus: the meters of one serial line polled in turn for the life of the
// process. The bus wrappers of normal mode (KM5_base, VIST_base, VISTmodbus_base) and
// single-bus mode (SingleBus) all run their meters through it.
//
// A pass:
//   - the outside data service's pause: in an hour whose number since 1970 is divisible
//     by 3, while some meter's archives were behind after the previous pass (or before the
//     first), /tmp/extds_pause holds the bus's text; once a pass ended with every archive
//     up to date the file is removed, whatever the hour;
//   - each meter in order: beforeTurn (single-bus mode sets the line for it); when its
//     isTimeToRun grants it (the poll period, or its force-update file), its description
//     when it still needs one and, once it has one, its run_main; then its archive health
//     (every meter is asked, polled or not).
// run() repeats passes for ever, `pauseSeconds` apart (the first pass after one pause or
// at once): this is where every bus waits between passes.
//
// Daemon thread only; times and waits through vist::now/sleepSeconds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vistpoller/HCDBaseDriver.h"

class BusLoop {
 public:
  // A meter's archives are up to date; is_all_archives_ok unless a bus says otherwise.
  typedef std::function<bool(HCDBaseDriver&)> ArchiveHealth;

  BusLoop(const std::string& pauseText, unsigned pauseSeconds, bool pauseFirst, ArchiveHealth health = nullptr);

  void pass(const std::vector<HCDBaseDriver*>& meters);
  [[noreturn]] void run(const std::vector<HCDBaseDriver*>& meters);

  std::function<void(HCDBaseDriver&)> beforeTurn;
  // Every archive was up to date after the last pass (false before the first).
  bool allArchivesOk = false;

 private:
  std::string pauseText_;
  unsigned pauseSeconds_;
  bool pauseFirst_;
  ArchiveHealth health_;
};

// The meters of a bus's own driver list, in its order.
template <class Driver>
std::vector<HCDBaseDriver*> busMeters(const std::vector<std::unique_ptr<Driver>>& drivers) {
  std::vector<HCDBaseDriver*> out;
  for (const auto& d : drivers) out.push_back(d.get());
  return out;
}
