/*
 * Builds one driver per meter id and lets them share one serial line; open_tty has to come before
 * run_main, because prepareDrivers hands tty_fd to the drivers as it stands then.
 */
#include "vistpoller/vistmodbus/VISTmodbus_base.h"

#include "vistpoller/ConfigFetch.h"
#include "vistpoller/SerialLine.h"

HCDBaseDriver* createVISTmodbus_base(const std::vector<std::string>& ids) { return new VISTmodbus_base(ids); }

VISTmodbus_base::VISTmodbus_base(const std::vector<std::string>& ids) {
  driverName = "VISTmodbus";
  // Both lists grow together, so index i means the same meter in each, as prepareDrivers needs.
  for (const std::string& id : ids) {
    uuids.push_back(id);
    drivers.emplace_back(new HCD_VISTmodbus(id));
  }
}

VISTmodbus_base::~VISTmodbus_base() = default;

void VISTmodbus_base::open_tty() {
  openLine(vistLineSettings(tc_speed, tc_baud, tc_parity, 30));
}

void VISTmodbus_base::prepareDrivers() {
  for (size_t i = 0; i < drivers.size(); ++i) {
    HCD_VISTmodbus& d = *drivers[i];
    d.setUUID(uuids[i]);
    rpcGetConfig(d);
    d.set_tty(tty_fd);
  }
}

void VISTmodbus_base::tick() { loop.pass(busMeters(drivers)); }

void VISTmodbus_base::run_main() {
  prepareDrivers();
  loop.allArchivesOk = false;
  loop.run(busMeters(drivers));
}
