// The device-helper bases of the sensor manager, in the host stand-in.
//
// SensorHub derives from ten helpers: seven for lines of devices (HelperDeviceA to
// HelperDeviceG), one for network cameras, one for sensors fed by SNMP devices and one for
// electricity meters. Each is initialised with the sensor manager and the configuration
// manager; four of them (A, B, C, D) also learn the host's device manager through a
// class-wide set_device_man(). The stand-in keeps what it is given and nothing more: the
// device lines themselves live outside this system.
//
// Thread-safe: the class-wide device manager is an atomic pointer.
#pragma once

#include <atomic>

#include "sentrel/config_access.h"

namespace sentrel {
class SensorHub;
}

namespace host {

// The host's device manager (devices and their drivers); opaque to the sensor manager.
class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
};

template <class Self>
class DeviceHelper {
 public:
  void init_helper(sentrel::SensorHub* hub, sentrel::ConfigAccess* confstore) {
    helper_hub_ = hub;
    helper_confstore_ = confstore;
  }
  sentrel::ConfigAccess* helper_confstore() const { return helper_confstore_; }

 private:
  sentrel::SensorHub* helper_hub_ = nullptr;
  sentrel::ConfigAccess* helper_confstore_ = nullptr;
};

// A helper that also serves a line of devices: it knows the device manager, class-wide.
template <class Self>
class DeviceLineHelper : public DeviceHelper<Self> {
 public:
  static void set_device_man(DeviceManager* deviceman) { device_man_.store(deviceman); }
  static DeviceManager* device_man() { return device_man_.load(); }

 private:
  static inline std::atomic<DeviceManager*> device_man_{nullptr};
};

class HelperDeviceA : public DeviceLineHelper<HelperDeviceA> {};
class HelperDeviceB : public DeviceLineHelper<HelperDeviceB> {};
class HelperNetCamera : public DeviceHelper<HelperNetCamera> {};
class HelperSnmpSource : public DeviceHelper<HelperSnmpSource> {};
class HelperEnergyMeter : public DeviceHelper<HelperEnergyMeter> {};
class HelperDeviceC : public DeviceLineHelper<HelperDeviceC> {};
class HelperDeviceD : public DeviceLineHelper<HelperDeviceD> {};
class HelperDeviceE : public DeviceHelper<HelperDeviceE> {};
class HelperDeviceF : public DeviceHelper<HelperDeviceF> {};
class HelperDeviceG : public DeviceHelper<HelperDeviceG> {};

// The host's heat-metering interface object, as get_Sig asks it.
class TeploApi {
 public:
  virtual ~TeploApi() = default;
  virtual bool check_serial_numbers() = 0;
};

}  // namespace host
