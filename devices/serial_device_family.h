// SerialDeviceManager: a device family of serial drivers (the host's stand-in of a serial
// device manager; the electricity-meter family is one).
//
// The family's device table lies at the CONF_PATH given to it; for each entry
// create_device() builds the driver through the family's DriverFactory, which constructs
// it with the configuration manager and the entry's settings (no tty) and then runs its
// second construction step, which obtains the transport from the driver's get_protocol
// (BaseDevDriver::make does both). Sensors bind by their value name: the base hooks of the
// manager call DriverDevice, for which a DriverBaseException of the driver (a value it does
// not deliver) is the refusal that the hooks log.
//
// A driver finds its tty in ['uart'] when it is built: the host's service rebuilds the
// family when a port record its devices use changes (port_record_changed).
//
// Threads: as BaseDeviceManager; drivers poll on their own threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "devices/device_manager.h"
#include "devices/driver_base.h"
#include "devices/serial_driver.h"

namespace host {

class DeviceManService;

// A driver as one device of a family.
class DriverDevice : public devices::Device {
 public:
  explicit DriverDevice(devices::DriverPtr driver) : driver_(std::move(driver)) {}
  void start() override { driver_->start(); }
  void stop() override { driver_->stop(); }
  std::string get_name() override { return driver_->get_name(); }
  bool register_sensor(const devices::DeviceSensorPtr& sensor,
                       const Json::Value& value_name) override;
  bool unregister_sensor(const devices::DeviceSensorPtr& sensor,
                         const Json::Value& value_name) override;
  const devices::DriverPtr& driver() const { return driver_; }

 private:
  devices::DriverPtr driver_;
};

class SerialDeviceManager : public devices::BaseDeviceManager {
 public:
  using DriverFactory = std::function<devices::DriverPtr(sentrel::ConfigAccess& confstore,
                                                         const Json::Value& conf)>;

  SerialDeviceManager(DeviceManService& deviceman, sentrel::ConfigPath conf_path,
                      DriverFactory factory);

  // A factory for driver class T (derived from BaseSerialDriver).
  template <class T>
  static DriverFactory factory_of() {
    return [](sentrel::ConfigAccess& confstore, const Json::Value& conf) -> devices::DriverPtr {
      return devices::BaseDevDriver::make<T>(confstore, conf);
    };
  }

  // The driver of a device, or null.
  devices::DriverPtr driver(const std::string& device_id) const;

  // Whether a configuration difference list touches the ['uart'] record of a port that a
  // device of the family's table uses (its port_alias, by default the base's), or the
  // node above it. Drivers look their tty up when they are built, so such a change takes
  // effect only through a rebuild; the host's service asks this on every change.
  bool port_record_changed(const Json::Value& diff_list);

 protected:
  devices::DevicePtr create_device(const std::string& _id, const Json::Value& conf) override;

 private:
  DriverFactory factory_;
};

}  // namespace host
