/*
 * Polls the meters of one line in turn. Each pass folds their archive health into allArchivesOk,
 * and the next pass hands that flag to the data-service pause before it turns to a meter.
 */
#include "vistpoller/BusLoop.h"

#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/VistClock.h"

BusLoop::BusLoop(const std::string& pauseText, unsigned pauseSeconds, bool pauseFirst, ArchiveHealth health)
    : pauseText_(pauseText), pauseSeconds_(pauseSeconds), pauseFirst_(pauseFirst), health_(std::move(health)) {}

void BusLoop::pass(const std::vector<HCDBaseDriver*>& meters) {
  pauseDataServiceWhileBehind(allArchivesOk, pauseText_);
  bool ok = true;
  for (HCDBaseDriver* meter : meters) {
    if (beforeTurn) beforeTurn(*meter);
    if (meter->isTimeToRun()) {
      if (meter->needDescription()) meter->getDescription();
      if (!meter->needDescription()) meter->run_main();
    }
    // The health call stands left of && so that it still runs after an earlier meter reported
    // false.
    ok = (health_ ? health_(*meter) : meter->is_all_archives_ok()) && ok;
  }
  allArchivesOk = ok;
}

void BusLoop::run(const std::vector<HCDBaseDriver*>& meters) {
  for (bool first = true;; first = false) {
    if (pauseFirst_ || !first) vist::sleepSeconds(pauseSeconds_);
    pass(meters);
  }
}
