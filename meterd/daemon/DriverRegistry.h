// DriverRegistry: the driver classes the factory (CHcdBaseDriver::create_and_init) can
// build, each registered by the file that defines it.
//
// A driver file adds one entry at namespace scope:
//
//   const RegisterDriver kRegistration({"Chcd_VKT9", {{2, "vkt-9", KeyMatch::Whole}}, &NewDriver<Chcd_VKT9>});
//
// An entry names the driver class, its factory keys and the function that builds it. A key
// carries its place in the factory's order: the factory tests the keys of all entries by
// place, smallest first, and the first that matches the "manufacturer" setting decides
// (Whole: the setting equals the key; Contained: the setting holds the key). Keys of
// makes whose driver is not built yet stand in DriverFactory.cpp with no constructor;
// their meters get the empty driver until a driver file registers a constructor for the
// same class, which then takes their place.
//
// The drivers the factory builds stop their thread before any part of them is destroyed
// (DriverInstance), so no driver has to remember to stop it in its own destructor.
//
// Entries are added during static initialisation and only read afterwards (any thread).
#pragma once

#include <string>
#include <vector>

class CHcdBaseDriver;

enum class KeyMatch { Whole, Contained };

struct FactoryKey {
  int place;  // the key's place in the factory's order
  const char* key;
  KeyMatch match;
};

struct DriverEntry {
  const char* driverClass;
  std::vector<FactoryKey> keys;
  // Builds the driver for the key that matched; null: the empty driver serves the meter.
  CHcdBaseDriver* (*create)(const std::string& key);
};

class DriverRegistry {
 public:
  static void Add(const DriverEntry& entry);

  struct Match {
    const DriverEntry* entry = nullptr;  // null: no key matches
    std::string key;
  };
  // The entry of the first key, by place, that matches `manufacturer`.
  static Match Find(const std::string& manufacturer);
};

struct RegisterDriver {
  explicit RegisterDriver(const DriverEntry& entry) { DriverRegistry::Add(entry); }
};

// The driver as the factory builds it: its thread ends before the driver's own members go.
template <class Driver>
class DriverInstance final : public Driver {
 public:
  using Driver::Driver;
  ~DriverInstance() override { this->Stop(); }
};

template <class Driver>
CHcdBaseDriver* NewDriver(const std::string&) {
  return new DriverInstance<Driver>();
}

// For driver classes that serve several keys and are told which one matched.
template <class Driver>
CHcdBaseDriver* NewDriverForKey(const std::string& key) {
  return new DriverInstance<Driver>(key);
}
