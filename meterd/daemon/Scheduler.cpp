#include "meterd/daemon/Scheduler.h"

#include "meterd/daemon/CycleSignal.h"

namespace {
// How often an idle scheduler looks at the stop flag (a signal handler cannot notify).
const int kIdleCheckMs = 250;
}  // namespace

void RunScheduler(const std::list<CHcdBaseDriver*>& drivers, const std::function<bool()>& stop) {
  CycleSignal& signal = CycleSignal::Instance();
  if (drivers.empty()) {
    // Nothing to poll: the archives of no meter lag.
    CJSONRPCConnector::StartExternalSystem();
    while (!stop()) signal.WaitChange(signal.Generation(), kIdleCheckMs);
    return;
  }
  while (!stop()) {
    const uint64_t seen = signal.Generation();
    bool served = false;
    bool allActual = true;
    for (CHcdBaseDriver* d : drivers) {
      if (stop()) return;
      if (d->ReadyForCycle()) {
        d->GrantCycle();
        while (!signal.WaitFor([d] { return !d->CycleRequested(); }, kIdleCheckMs)) {
          if (stop()) return;
        }
        served = true;
      }
      allActual = allActual && d->ArchivesAreActual();
    }
    if (!served) {
      signal.WaitChange(seen, kIdleCheckMs);
      continue;
    }
    if (drivers.back()->m_pauseExempt) continue;
    if (allActual)
      CJSONRPCConnector::StartExternalSystem();
    else
      CJSONRPCConnector::StopExternalSystem();
  }
}
