#include "vistpoller/SingleBus.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5.h"
#include "vistpoller/vist/HCD_VIST.h"
#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"
#include "vistpoller/sa94/SA94.h"

namespace {

HCDBaseDriver* km56iDriver(const std::string& uuid) { return createKM5(uuid, true, false); }
HCDBaseDriver* km5Driver(const std::string& uuid) { return createKM5(uuid, false, false); }

const std::vector<BusDriverRow> kBusDrivers = {
    // A make whose driver is not in this build has a null factory: its meters get none.
    {"km-5-6i", false, km56iDriver},
    {"km-5", true, km5Driver},
    {"vis-t-modbus", false, createHCD_VISTmodbus},
    {"vis-t", false, createHCD_VIST},
    {"sa-94-2m", false, createSA94},
};

}  // namespace

const std::vector<BusDriverRow>& busDrivers() { return kBusDrivers; }

BusDriverFactory busDriverFor(const std::vector<BusDriverRow>& table, const std::string& manufacturer) {
  for (const BusDriverRow& row : table) {
    const bool match = row.prefix ? manufacturer.compare(0, std::strlen(row.manufacturer), row.manufacturer) == 0
                                  : manufacturer == row.manufacturer;
    if (match) return row.create;
  }
  return nullptr;
}

struct termios busLineSettings(const BusConfig& record) {
  struct termios tio;
  std::memset(&tio, 0, sizeof tio);
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  // Odd parity sets only PARODD, which adds no parity bit without PARENB: the meters of
  // such a bus are run without one.
  if (record.parity == 1) tio.c_cflag |= PARENB;
  if (record.parity == 2) tio.c_cflag |= PARODD;
  // The configured speed; without one, the record's speed code (1 2400 ... 7 115200 baud).
  speed_t speed;
  const bool codeKnown = record.speed >= 1 && record.speed <= 7;
  if (termiosSpeed(record.baud, &speed) || (codeKnown && termiosSpeed(baudOfSpeedCode(record.speed), &speed))) {
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
  }
  tio.c_lflag = IEXTEN;
  tio.c_cc[VTIME] = 6;
  tio.c_cc[VMIN] = 0;
  return tio;
}

SingleBus::SingleBus(ConfigFetcher fetch, const std::vector<BusDriverRow>& table)
    : fetch_(std::move(fetch)), table_(table) {}

SingleBus::~SingleBus() {
  drivers_.clear();
  if (ttyFd_ > 0) ::close(ttyFd_);
}

void SingleBus::addDrivers(const std::vector<std::string>& uuids) {
  for (const std::string& uuid : uuids) {
    BusConfig& record = configs_[uuid];
    record = BusConfig();
    fetch_(uuid, record);
    const BusDriverFactory create = busDriverFor(table_, record.manufacturer);
    if (!create) continue;
    std::unique_ptr<HCDBaseDriver> driver(create(uuid));
    if (!driver) continue;
    driver->subsystem_count = record.subsystemCount;
    driver->setConfiguredSerial(record.serial, record.serialUsable, record.serialText);
    driver->tc_baud = record.speed;
    driver->tc_speed = record.baud;
    driver->tc_parity = record.parity;
    driver->dev = record.portName;
    for (unsigned i = 0; i < 6; ++i) driver->setSystemType(i, record.systemTypes[i]);
    drivers_.push_back(std::move(driver));
  }
}

bool SingleBus::openPort(const BusConfig& record) {
  ttyFd_ = openSerialPort(record.portName);
  return ttyFd_ > 0;
}

bool SingleBus::configurePort(const BusConfig& record) {
  if (ttyFd_ <= 0 && !openPort(record)) return false;
  const struct termios tio = busLineSettings(record);
  ::tcflush(ttyFd_, TCIFLUSH);
  ::tcsetattr(ttyFd_, TCSAFLUSH, &tio);
  return true;
}

void SingleBus::runPass() {
  pauseDataServiceWhileBehind(allArchivesOk_, "7200");
  bool ok = true;
  for (const std::unique_ptr<HCDBaseDriver>& driver : drivers_) {
    const auto record = configs_.find(driver->getUUID());
    if (record != configs_.end()) configurePort(record->second);
    driver->setTtyFd(ttyFd_);
    if (driver->isTimeToRun()) {
      if (driver->needDescription()) driver->getDescription();
      if (!driver->needDescription()) driver->run_main();
    }
    ok = driver->is_all_archives_ok() && ok;
  }
  allArchivesOk_ = ok;
}

void SingleBus::runIterations() {
  for (;;) {
    runPass();
    vist::sleepSeconds(kPassPauseSeconds);
  }
}
