// What the TEM-104 and TEM-106 drivers share besides their link and records: the meter's
// link address from the "serial" setting, the value records they hand over, the text of
// their numbers, and the bounded connection rounds of `init`.
//
// Called on the driver's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "meterd/daemon/JSONRPCParameterMap.h"

namespace temdriver {

// Rounds of identification and configuration before `init` gives up.
const int kInitRounds = 3;

// The link address of a configured number: its low 8 bits (300 addresses meter 44).
inline unsigned char LinkAddress(uint32_t serial) { return static_cast<unsigned char>(serial & 0xFF); }

// A number in fixed notation with six decimals ("12.500000").
std::string Fixed(double v);

// A good value (quality 192, error flag 0).
OneParameterFromHCD Value(int param, JSONRPCParameterType type, const std::string& value, const char* unit,
                          int system, long time);

// Runs `round` until it succeeds, at most kInitRounds times, with `pause` between rounds
// (false: the daemon is stopping). A round that fails the last time, or a stop, ends in
// CDisconnectException after an Error line naming `driver`.
void ConnectRounds(const char* driver, const std::function<bool()>& round, const std::function<bool()>& pause);

}  // namespace temdriver
