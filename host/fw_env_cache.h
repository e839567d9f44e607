// fw_printenv(name, use_cache): the boot-loader reader (fw_env.h) with a process-wide cache.
// With use_cache a value read once is handed out again without running the tool; without
// it the tool runs and the cache takes the new value. Failures are not cached and pass to
// the caller (FwEnvError). Any thread may call it.
#pragma once

#include <string>

#include "base/fw_env.h"

namespace host {

std::string fw_printenv(const std::string& variable, bool use_cache);
// Empties the cache (tests).
void fw_printenv_clear_cache();

}  // namespace host
