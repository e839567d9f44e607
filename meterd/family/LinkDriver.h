// LinkDriver: the base of a driver that talks to its meter through a link layer of the
// connector family (CVKT9LowLevelConnector and the like).
//
// SaveConnector (called once by the factory, before the driver thread starts) builds the
// link on the process's port and reads the meter's network address from the "serial"
// setting, once: a decimal number from 0 to the make's highest address. Anything else is
// a configuration error: an Error line, and every connection attempt of the driver fails
// without a byte on the line, rather than polling whatever meter the cut-down number
// would name. Without "serial" the address is 0.
//
// The link is owned here and lives as long as the driver; the driver thread is stopped
// before the driver goes by the factory's DriverInstance. Everything else runs on the
// driver thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/daemon/logger.h"

// How a make's driver sets up its link.
struct LinkSetup {
  const char* logName;  // the class name of the SaveConnector lines
  bool logCreate;       // first the line "<logName>::SaveConnector: create new Connector"
  bool readsAddress;    // false: the make's frames carry no address of ours
  int highestAddress;
};

template <class Link>
class LinkDriver : public CHcdBaseDriver {
 public:
  explicit LinkDriver(const LinkSetup& setup) : m_setup(setup) {}

  void SaveConnector(CConnector* port) override {
    if (m_setup.logCreate) METERD_LOG(addInfo, "%s::SaveConnector: create new Connector\r", m_setup.logName);
    m_pLowLevelConnector.reset(new Link(port, m_ledIndication));
    if (!m_setup.readsAddress) return;
    const std::string where = std::string(m_setup.logName) + "::SaveConnector";
    const int address =
        static_cast<int>(SerialAddress(where.c_str(), 0, static_cast<uint32_t>(m_setup.highestAddress), 0));
    m_pLowLevelConnector->m_ucNetAddr = static_cast<unsigned char>(address);
    METERD_LOG(addInfo, "%s::SaveConnector: net_addr = %d\r\n", m_setup.logName, address);
  }

  Link* LowLevelConnector() const { return m_pLowLevelConnector.get(); }

 protected:
  std::unique_ptr<Link> m_pLowLevelConnector;
  // The unit table: unit key to the text of a value's unit.
  std::map<int, std::string> m_mapPropertiesString;

 private:
  const LinkSetup m_setup;
};
