// The scheduler of meterd's main thread: grants poll cycles one at a time, driver after
// driver in list order, and after each pass writes or removes the external-system pause
// file (Start/StopExternalSystem) by whether all archives are up to date; a pass whose
// last driver is pause-exempt leaves the file alone.
//
// A driver still sleeping out its poll period is passed over, so it does not hold up the
// other meters; when no driver is waiting for a cycle the scheduler sleeps until one is
// (no spinning). A pass, once begun, is finished before `stop` is looked at again.
#pragma once

#include <functional>
#include <list>

#include "meterd/daemon/CHcdBaseDriver.h"

void RunScheduler(const std::list<CHcdBaseDriver*>& drivers, const std::function<bool()>& stop);
