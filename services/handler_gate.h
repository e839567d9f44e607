// The gate moved to the host (the host's sender base uses it too); this name stays for the
// services that include it from here.
#pragma once

#include "host/handler_gate.h"

namespace services {
using host::HandlerGate;
}  // namespace services
