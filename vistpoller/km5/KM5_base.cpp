#include "vistpoller/km5/KM5_base.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "vistpoller/ConfigFetch.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/VistClock.h"

KM5_base* createKM5_base(const std::vector<std::string>& uuidList, bool km56i, bool att) {
  return new KM5_base(uuidList, km56i, att);
}

unsigned km5LineBaud(unsigned configuredBaud) {
  speed_t speed;
  return termiosSpeed(configuredBaud, &speed) ? configuredBaud : 9600;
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
  tty_fd = openSerialPort(dev);
  if (tty_fd <= 0) {
    ttyResult = tty_fd;
    return;
  }
  struct termios t;
  std::memset(&t, 0, sizeof t);
  t.c_lflag = IEXTEN;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  speed_t speed = B9600;
  termiosSpeed(km5LineBaud(tc_speed), &speed);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 6;
  tcflush(tty_fd, TCIFLUSH);
  ttyResult = tcsetattr(tty_fd, TCSAFLUSH, &t);
}

void KM5_base::configureDrivers() {
  for (auto& d : drivers) {
    rpcGetConfig(*d);
    d->set_tty(tty_fd);
  }
}

void KM5_base::pollPass() {
  pauseDataServiceWhileBehind(all_ok, "7200");
  for (auto& d : drivers) {
    if (!d->isTimeToRun()) continue;
    if (d->descriptionRead || d->readDescription()) d->run_main();
  }
  all_ok = true;
  for (auto& d : drivers) all_ok = d->is_all_archives_ok() && all_ok;
}

void KM5_base::run_main() {
  configureDrivers();
  all_ok = false;
  for (;;) {
    pollPass();
    vist::sleepSeconds(kPassSleepSeconds);
  }
}
