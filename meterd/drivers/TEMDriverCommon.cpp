/*
 * Formats numbers, builds good-quality value records and drives the bounded connection loop, in
 * which the caller's callbacks do the reading and waiting.
 */
#include "meterd/drivers/TEMDriverCommon.h"

#include <cstdio>
#include <cstdlib>

#include "meterd/daemon/logger.h"

namespace temdriver {

std::string Fixed(double v) {
  char text[64];
  // Output is cut at 63 characters, so a huge value cannot overrun the buffer.
  snprintf(text, sizeof text, "%f", v);
  return text;
}

OneParameterFromHCD Value(int param, JSONRPCParameterType type, const std::string& value, const char* unit,
                          int system, long time) {
  return OneParameterFromHCD(static_cast<JSONRPCparameter>(param), type, value, unit, OPC_GOOD, 0,
                             static_cast<unsigned char>(system), time);
}

void ConnectRounds(const char* driver, const std::function<bool()>& round, const std::function<bool()>& pause) {
  for (int n = 1;; ++n) {
    if (round()) return;
    // Tested before the pause, so the last failed round throws at once: three rounds have two
    // pauses.
    if (n == kInitRounds) {
      METERD_LOG(addError, "%s::init - The meter was not identified and configured in %d rounds.", driver, n);
      throw CDisconnectException();
    }
    if (!pause()) {
      METERD_LOG(addError, "%s::init - Stopped while connecting.", driver);
      throw CDisconnectException();
    }
  }
}

}  // namespace temdriver
