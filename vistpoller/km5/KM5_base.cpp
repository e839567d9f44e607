/*
 * Runs several meter drivers on one serial line. The constructor builds one driver per uuid, and
 * run_main gives each its configuration and the shared port before the bus loop polls them in
 * turn. open_tty has to come before run_main, because tty_fd is handed to the drivers once, ahead
 * of the loop.
 */
#include "vistpoller/km5/KM5_base.h"

#include "vistpoller/ConfigFetch.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/VistClock.h"

KM5_base* createKM5_base(const std::vector<std::string>& uuidList, bool km56i, bool att) {
  return new KM5_base(uuidList, km56i, att);
}

unsigned km5LineBaud(unsigned configuredBaud, int speedCode) {
  return meterLineBaud(configuredBaud, speedCode, 1, 7, 9600);
}

KM5_base::KM5_base(const std::vector<std::string>& uuidList, bool km56i, bool att) {
  count = static_cast<int>(uuidList.size());
  for (const std::string& id : uuidList) {
    uuids.push_back(id);
    drivers.emplace_back(createKM5(id, km56i, att));
  }
  if (!uuids.empty()) uuid = uuids.front();
}

KM5_base::~KM5_base() = default;

void KM5_base::open_tty() {
  base::LineSettings line;
  line.baud = km5LineBaud(tc_speed, tc_baud);
  line.extended_input = true;
  // In tenths of a second, so 0.6 s.
  line.read_timeout_tenths = 6;
  ttyResult = openLine(line) ? 0 : -1;
}

void KM5_base::configureDrivers() {
  for (auto& d : drivers) {
    rpcGetConfig(*d);
    d->set_tty(tty_fd);
  }
}

void KM5_base::pollPass() { loop.pass(busMeters(drivers)); }

void KM5_base::run_main() {
  configureDrivers();
  loop.allArchivesOk = false;
  loop.run(busMeters(drivers));
}
