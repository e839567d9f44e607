#include "vistpoller/vistmodbus/VISTmodbus_base.h"

#include <termios.h>

#include "vistpoller/ConfigFetch.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/VistClock.h"

HCDBaseDriver* createVISTmodbus_base(const std::vector<std::string>& ids) { return new VISTmodbus_base(ids); }

VISTmodbus_base::VISTmodbus_base(const std::vector<std::string>& ids) {
  driverName = "VISTmodbus";
  for (const std::string& id : ids) {
    uuids.push_back(id);
    drivers.emplace_back(new HCD_VISTmodbus(id));
  }
}

VISTmodbus_base::~VISTmodbus_base() = default;

namespace {

speed_t speedOfCode(int code) {
  switch (code) {
    case 1: return B2400;
    case 3: return B9600;
    case 4: return B19200;
    default: return B4800;
  }
}

}  // namespace

void VISTmodbus_base::open_tty() {
  tty_fd = openSerialPort(dev);
  if (tty_fd <= 0) return;
  struct termios t = {};
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = IEXTEN;
  t.c_cflag = CLOCAL | CREAD | CS8;
  if (tc_parity == 1) t.c_cflag |= PARENB;
  speed_t speed = speedOfCode(tc_baud);
  if (tc_speed != 0) termiosSpeed(tc_speed, &speed);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 30;
  tcflush(tty_fd, TCIFLUSH);
  tcsetattr(tty_fd, TCSAFLUSH, &t);
}

void VISTmodbus_base::prepareDrivers() {
  for (size_t i = 0; i < drivers.size(); ++i) {
    HCD_VISTmodbus& d = *drivers[i];
    d.setUUID(uuids[i]);
    rpcGetConfig(d);
    d.set_tty(tty_fd);
  }
}

void VISTmodbus_base::tick() {
  pauseDataServiceWhileBehind(all_ok, "3600");
  for (auto& d : drivers)
    if (d->isTimeToRun()) d->run_main();
  all_ok = true;
  for (auto& d : drivers) all_ok = all_ok && d->archivesActual();
}

void VISTmodbus_base::run_main() {
  prepareDrivers();
  all_ok = false;
  for (;;) {
    vist::sleepSeconds(kTickSeconds);
    tick();
  }
}
