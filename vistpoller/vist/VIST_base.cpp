/*
 * Creates one driver per uuid, gives each its settings and the shared port, then leaves the
 * polling to the bus loop.
 */
#include "vistpoller/vist/VIST_base.h"

#include <cstdio>

#include "vistpoller/ConfigFetch.h"
#include "vistpoller/SerialLine.h"

VIST_base::VIST_base(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    uuids.push_back(id);
    drivers.emplace_back(new HCD_VIST(id));
  }
}

VIST_base::~VIST_base() = default;

void VIST_base::open_tty() {
  printf("Open tty = %s\n", dev.c_str());
  fflush(stdout);
  // A reply ends after half a second of silence.
  openLine(vistLineSettings(tc_speed, tc_baud, tc_parity, 5));
}

// Pairs uuids and drivers by index, so both lists must keep the same order. The descriptor is
// handed over as it stands now.
void VIST_base::prepareDrivers() {
  for (size_t i = 0; i < drivers.size(); ++i) {
    HCD_VIST& d = *drivers[i];
    d.setUUID(uuids[i]);
    rpcGetConfig(d);
    d.setTtyFd(tty_fd);
  }
}

void VIST_base::runCycle() { loop.pass(busMeters(drivers)); }

void VIST_base::run_main() {
  prepareDrivers();
  loop.run(busMeters(drivers));
}

HCDBaseDriver* createVIST_base(const std::vector<std::string>& uuids) {
  // Callers must expect null for an empty list.
  if (uuids.empty()) return nullptr;
  return new VIST_base(uuids);
}
