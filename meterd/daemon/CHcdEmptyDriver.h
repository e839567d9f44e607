// CHcdEmptyDriver: the driver of a meter that no driver class claims. It talks to no
// meter: no values, no archives, no clock; its meter shows "Connected" 1 after its first
// cycle and its archives count as up to date.
#pragma once

#include "meterd/daemon/CHcdBaseDriver.h"

class CHcdEmptyDriver : public CHcdBaseDriver {
 public:
  CHcdEmptyDriver() = default;

  void SaveConnector(CConnector*) override {}
  void init() override {}
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override { return {}; }
  std::list<OneParameterFromHCD> get_all_system_values() override { return {}; }
  bool GetTimestamps(Timestamps*) override { return false; }
  int get_arch_values(JSONRPCParameterType, long, long, std::list<OneParameterFromHCD>*) override { return -1; }
};
