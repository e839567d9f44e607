#include "vistpoller/vist/VIST_base.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "vistpoller/ConfigFetch.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/VistClock.h"

namespace {

// The line speed: the configured one, else by the speed code (4800 baud for codes it does
// not name).
speed_t lineSpeed(unsigned configured, int code) {
  speed_t speed;
  if (termiosSpeed(configured, &speed)) return speed;
  switch (code) {
    case 1: return B2400;
    case 3: return B9600;
    case 4: return B19200;
    default: return B4800;
  }
}

}  // namespace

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
  tty_fd = openSerialPort(dev);
  if (tty_fd <= 0) return;
  struct termios t = {};
  t.c_cflag = CS8 | CREAD | CLOCAL;
  if (tc_parity == 1) t.c_cflag |= PARENB;
  const speed_t speed = lineSpeed(tc_speed, tc_baud);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = IEXTEN;
  // A reply ends after half a second of silence.
  t.c_cc[VTIME] = 5;
  t.c_cc[VMIN] = 0;
  tcflush(tty_fd, TCIFLUSH);
  tcsetattr(tty_fd, TCSAFLUSH, &t);
}

void VIST_base::prepareDrivers() {
  for (size_t i = 0; i < drivers.size(); ++i) {
    HCD_VIST& d = *drivers[i];
    d.setUUID(uuids[i]);
    rpcGetConfig(d);
    d.setTtyFd(tty_fd);
  }
}

void VIST_base::runCycle() {
  pauseDataServiceWhileBehind(allArchivesOk, "3600");
  for (auto& d : drivers)
    if (d->isTimeToRun()) d->run_main();
  bool ok = true;
  for (auto& d : drivers) ok = d->is_all_archives_ok() && ok;
  allArchivesOk = ok;
}

void VIST_base::run_main() {
  prepareDrivers();
  for (;;) {
    vist::sleepSeconds(kBusLoopSeconds);
    runCycle();
  }
}

HCDBaseDriver* createVIST_base(const std::vector<std::string>& uuids) {
  if (uuids.empty()) return nullptr;
  return new VIST_base(uuids);
}
