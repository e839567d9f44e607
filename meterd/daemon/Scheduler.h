// The scheduler of meterd's main thread: grants poll cycles one at a time, driver after
// driver in list order, and after each pass writes or removes the external-system pause
// file (Start/StopExternalSystem) by whether all archives are up to date; a pass whose
// last driver is pause-exempt leaves the file alone.
//
// A driver still sleeping out its poll period is passed over, so it does not hold up the
// other meters; when no driver is waiting for a cycle the scheduler sleeps until one is
// (no spinning). A stop ends the pass at once: the driver that holds its cycle ends its
// exchange at the stop on its own (the caller then stops the drivers), no other driver is
// served, and a pass cut short leaves the pause file as it was.
#pragma once

#include <functional>
#include <list>

#include "meterd/daemon/CHcdBaseDriver.h"

void RunScheduler(const std::list<CHcdBaseDriver*>& drivers, const std::function<bool()>& stop);
