#include "meterd/daemon/DriverRegistry.h"

#include <algorithm>
#include <map>
#include <memory>

#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/daemon/CHcdEmptyDriver.h"

namespace {

std::vector<DriverEntry>& Entries() {
  static std::vector<DriverEntry> entries;
  return entries;
}

// Every make of the factory's order has its driver now, each registered in its own file. A
// make added before its driver would wait here as RegisterDriver({class, keys, nullptr}),
// its meters served by the empty driver until the make's file registers the class.

bool Matches(const FactoryKey& k, const std::string& manufacturer) {
  return k.match == KeyMatch::Contained ? manufacturer.find(k.key) != std::string::npos : manufacturer == k.key;
}

}  // namespace

void DriverRegistry::Add(const DriverEntry& entry) {
  std::vector<DriverEntry>& entries = Entries();
  // A built driver takes the place of its class's waiting entry, whichever came first.
  for (DriverEntry& e : entries) {
    if (std::string(e.driverClass) != entry.driverClass) continue;
    if (entry.create) e = entry;
    return;
  }
  entries.push_back(entry);
}

DriverRegistry::Match DriverRegistry::Find(const std::string& manufacturer) {
  Match best;
  int bestPlace = 0;
  for (const DriverEntry& e : Entries())
    for (const FactoryKey& k : e.keys)
      if ((!best.entry || k.place < bestPlace) && Matches(k, manufacturer)) {
        best.entry = &e;
        best.key = k.key;
        bestPlace = k.place;
      }
  return best;
}

std::string CHcdBaseDriver::DriverClassFor(const std::string& manufacturer) {
  const DriverRegistry::Match m = DriverRegistry::Find(manufacturer);
  return m.entry ? m.entry->driverClass : "CHcdEmptyDriver";
}

CHcdBaseDriver* CHcdBaseDriver::create_and_init(std::map<std::string, std::string> settings, CConnector* port,
                                                CJSONRPCConnector* rpc) {
  const std::string manufacturer = settings["manufacturer"];
  const DriverRegistry::Match m = DriverRegistry::Find(manufacturer);
  CHcdBaseDriver* driver =
      m.entry && m.entry->create ? m.entry->create(m.key) : NewDriver<CHcdEmptyDriver>(manufacturer);
  driver->m_pJSONRPCConnector = rpc;
  driver->save_init_params(settings);
  driver->SaveConnector(port);
  driver->Start(driver, manufacturer);
  return driver;
}
