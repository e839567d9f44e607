#include "vistpoller/SingleBus.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "vistpoller/SerialLine.h"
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

bool busLineSettings(const BusConfig& record, base::LineSettings* line) {
  // The configured speed; without one, the record's speed code (1 2400 ... 7 115200 baud).
  line->baud = meterLineBaud(record.baud, record.speed, 1, 7, 0);
  line->data_bits = 8;
  line->parity = base::LineParity::None;
  // Odd parity sets only PARODD, which adds no parity bit without PARENB: the meters of
  // such a bus are run without one.
  if (record.parity == 1) line->parity = base::LineParity::Even;
  if (record.parity == 2) line->parity = base::LineParity::OddFlagOnly;
  line->two_stop_bits = false;
  line->extended_input = true;
  line->read_timeout_tenths = 6;
  return line->baud != 0;
}

SingleBus::SingleBus(ConfigFetcher fetch, const std::vector<BusDriverRow>& table)
    : fetch_(std::move(fetch)), table_(table) {
  loop_.beforeTurn = [this](HCDBaseDriver& driver) {
    const auto record = configs_.find(driver.getUUID());
    const bool ready = record != configs_.end() && configurePort(record->second);
    driver.setTtyFd(ready ? ttyFd_ : -1);
  };
  report_ = [](const std::string& text) { std::cerr << text << std::endl; };
}

SingleBus::~SingleBus() {
  drivers_.clear();
  closePort();
}

void SingleBus::setReporter(std::function<void(const std::string&)> report) { report_ = std::move(report); }

void SingleBus::closePort() {
  if (ttyFd_ >= 0) ::close(ttyFd_);
  ttyFd_ = -1;
}

void SingleBus::reportLine(const std::string& uuid, const std::string& error) {
  // Once per fault, not at every pass: the same fault of the same meter is not repeated.
  std::string& last = lastReport_[uuid];
  if (error == last) return;
  last = error;
  if (!error.empty() && report_) report_("Line for " + uuid + " not set up, not polled: " + error);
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
    driver->pacedByCaller = true;
    for (unsigned i = 0; i < 6; ++i) driver->setSystemType(i, record.systemTypes[i]);
    drivers_.push_back(std::move(driver));
  }
}

bool SingleBus::openPort(const BusConfig& record) {
  std::string error;
  ttyFd_ = base::open_serial_line(record.portName, &error);
  if (ttyFd_ < 0) reportLine(record.uuid, error);
  return ttyFd_ >= 0;
}

bool SingleBus::configurePort(const BusConfig& record) {
  if (ttyFd_ < 0 && !openPort(record)) return false;
  base::LineSettings line;
  std::string error = "no line speed configured";
  if (!busLineSettings(record, &line) || !base::set_serial_line(ttyFd_, line, &error)) {
    // Closed, so that nothing is sent at the previous meter's settings; the next turn
    // opens it again.
    closePort();
    reportLine(record.uuid, error);
    return false;
  }
  reportLine(record.uuid, std::string());
  return true;
}

void SingleBus::runPass() { loop_.pass(busMeters(drivers_)); }

void SingleBus::runIterations() { loop_.run(busMeters(drivers_)); }
