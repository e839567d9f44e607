#include "vistpoller/SingleBus.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5.h"

namespace {

HCDBaseDriver* km56iDriver(const std::string& uuid) { return createKM5(uuid, true, false); }
HCDBaseDriver* km5Driver(const std::string& uuid) { return createKM5(uuid, false, false); }

}  // namespace

const std::vector<BusDriverRow>& busDrivers() {
  // The drivers of the other makes join this table as they are built.
  static const std::vector<BusDriverRow> rows = {
      {"km-5-6i", false, km56iDriver},
      {"km-5", true, km5Driver},
      {"vis-t-modbus", false, nullptr},
      {"vis-t", false, nullptr},
      {"sa-94-2m", false, nullptr},
  };
  return rows;
}

HCDBaseDriver* createBusDriver(const std::string& manufacturer, const std::string& uuid) {
  for (const BusDriverRow& row : busDrivers()) {
    const bool match = row.prefix ? manufacturer.compare(0, std::strlen(row.manufacturer), row.manufacturer) == 0
                                  : manufacturer == row.manufacturer;
    if (match) return row.create ? row.create(uuid) : nullptr;
  }
  return nullptr;
}

unsigned busLineBaud(const BusConfig& record) {
  speed_t speed;
  if (record.baud != 0 && termiosSpeed(record.baud, &speed)) return record.baud;
  if (record.speed >= 1 && record.speed <= 7) return baudOfSpeedCode(record.speed);
  return 9600;
}

SingleBus::~SingleBus() = default;

void SingleBus::addDriver(std::unique_ptr<HCDBaseDriver> driver, const BusConfig& record) {
  configs[record.uuid] = record;
  driver->subsystem_count = record.subsystemCount;
  driver->tc_sernum = record.serial;
  driver->tc_baud = record.speed;
  driver->tc_speed = record.baud;
  driver->tc_parity = record.parity;
  driver->dev = record.portName;
  for (unsigned i = 0; i < 6; ++i) driver->setSystemType(i, record.systemTypes[i]);
  drivers.push_back(std::move(driver));
}

void SingleBus::addDrivers(const std::vector<std::string>& uuids) {
  for (const std::string& uuid : uuids) {
    BusConfig record;
    rpcGetBusConfig(uuid, record);
    record.uuid = uuid;
    configs[uuid] = record;
    std::unique_ptr<HCDBaseDriver> driver(createBusDriver(record.manufacturer, uuid));
    if (driver) addDriver(std::move(driver), record);
  }
}

bool SingleBus::openPort(const BusConfig& record) {
  tty_fd = openSerialPort(record.portName);
  return tty_fd > 0;
}

bool SingleBus::configurePort(const BusConfig& record) {
  if (tty_fd <= 0 && !openPort(record)) return false;
  struct termios t;
  std::memset(&t, 0, sizeof t);
  t.c_cflag = CS8 | CREAD | CLOCAL;
  // Parity code 2 sets only the odd flag: without PARENB the line still has no parity bit,
  // which is what the meters on such lines expect.
  if (record.parity == 1) t.c_cflag |= PARENB;
  if (record.parity == 2) t.c_cflag |= PARODD;
  speed_t speed = B9600;
  termiosSpeed(busLineBaud(record), &speed);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_lflag = IEXTEN;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 6;
  tcflush(tty_fd, TCIFLUSH);
  tcsetattr(tty_fd, TCSAFLUSH, &t);
  return true;
}

void SingleBus::runPass() {
  const int64_t h = (vist::now() / 3600) % 3;
  if (h == 0 && !all_ok)
    setExtDsPause(0, "7200");
  else if (all_ok)
    setExtDsPause(1, "1800");
  bool ok = true;
  for (auto& driver : drivers) {
    const auto it = configs.find(driver->getUUID());
    if (it != configs.end()) configurePort(it->second);
    driver->setTtyFd(tty_fd);
    if (driver->isTimeToRun()) {
      if (driver->needDescription()) driver->getDescription();
      if (!driver->needDescription()) driver->run_main();
    }
    ok = driver->is_all_archives_ok() && ok;
  }
  all_ok = ok;
}

void SingleBus::runIterations() {
  for (;;) {
    runPass();
    vist::sleepSeconds(kPassPauseSeconds);
  }
}
