/*
 * Chooses and constructs the port connector, and holds what the connector classes share: the speed
 * setting as a number, that number as a termios code, and the device path with its two LEDs.
 * ParseSpeed accepts any plausible number, and only SpeedCode tells whether the rate exists, so
 * using a configured speed takes both.
 */
#include "meterd/daemon/CConnector.h"

#include <termios.h>

#include <cerrno>
#include <cstdlib>

#include "meterd/daemon/CLed.h"
#include "meterd/daemon/CModBusConnectorItself.h"
#include "meterd/daemon/CRSConnector.h"
#include "meterd/daemon/logger.h"
#include "common/syspaths.h"

namespace {

std::map<int, int> get_boudrate() {
  return {{0, B0},           {50, B50},         {75, B75},         {110, B110},
          {134, B134},       {150, B150},       {200, B200},       {300, B300},
          {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},
          {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
          {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
          {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
          {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
          {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
}

}  // namespace

// Built during static initialization, so initializers in other source files must not rely on it
// being filled yet.
const std::map<int, int> boudrateMap = get_boudrate();

// Failure is -1 and not 0 because rate 0 is in the table, and its code B0 is 0 on Linux.
int CConnector::SpeedCode(int baud) {
  auto it = boudrateMap.find(baud);
  return it == boudrateMap.end() ? -1 : it->second;
}

bool CConnector::ParseSpeed(const std::map<std::string, std::string>& settings, int* baud) {
  auto it = settings.find("speed");
  if (it == settings.end()) {
    *baud = 9600;
    return true;
  }
  const char* text = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // The whole text must be a number: "9600" passes, while "" and "9600 baud" fail and leave *baud
  // untouched. The upper limit keeps the cast to int exact; 1234 passes here but has no speed
  // code.
  if (end == text || *end != '\0' || errno == ERANGE || v < 0 || v > 100000000) return false;
  *baud = static_cast<int>(v);
  return true;
}

CConnector* CConnector::init(std::map<std::string, std::string> settings, int protoType) {
  CConnector* port;
  auto it = settings.find("protocol");
  // The match is exact, so "Modbus" would select the serial connector.
  if (it != settings.end() && it->second == "modbus") {
    port = new CModbusConnectorItself(settings);
    METERD_LOG(addDebug, "The CConnector is created in the \"Modbus\" mode.");
  } else {
    port = new CRSConnector(settings);
    METERD_LOG(addDebug, "The CConnector is created in as simple UART.");
  }
  // Set only after construction, so the constructors run with type 0.
  port->setProtoType(protoType);
  return port;
}

std::string CConnector::TakeSettings(std::map<std::string, std::string> settings, CLed** send,
                                     CLed** receive) {
  m_settings = std::move(settings);
  // The lookup must use the member, since the argument has just been moved from. The map is not
  // changed afterwards, so the iterator still holds at the return.
  auto it = m_settings.find("name");
  *send = new CLed(syspaths::path("/proc/leds/kr_red").c_str(), 150000);
  *receive = new CLed(syspaths::path("/proc/leds/lan").c_str(), 150000);
  (*send)->Start(*send, "manager LED \"A\"");
  (*receive)->Start(*receive, "manager LED \"B\"");
  return it == m_settings.end() ? "/dev/ttyS1" : it->second;
}
