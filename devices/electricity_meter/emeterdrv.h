// The CE303/CE304 electricity-meter drivers (module emeterdrv).
//
// A driver polls one meter (one address) on one serial line through its Protocol and
// hands every value it reads to the sensors bound to that value name; a value that cannot
// be read reaches them as "n/a". The tables of value_tables.h drive the polling:
//  - CE30XMeterDriver: the common base (all 46 value names, an empty command table; it
//    polls nothing by itself): get_id(), get_values() (one request per distinct command
//    of the registered values), update_values().
//  - CE304Driver ("ce304"): each cycle the identification, then every registered value.
//  - CE303Driver ("ce303", ce303_driver.h): adds the group requests.
//
// Settings (besides the serial base's): "device_name" (default the model name) and, for
// the CE303, "max_group_size".
//
// A meter that sends no byte at all in any try of the identification and of the next
// request of a cycle is taken as absent for the rest of that cycle: its further requests
// are not sent and their values go out as "n/a", so a dead meter does not hold a shared
// line for minutes every cycle. A meter that answers anything is polled in full.
//
// Build with devices::BaseDevDriver::make<CE304Driver>(confstore, conf). Construction on
// the managing thread; everything else on the driver's polling thread.
#pragma once

#include <utility>
#include <vector>

#include "devices/electricity_meter/ce30x_protocol.h"
#include "devices/serial_driver.h"
#include "devices/electricity_meter/value_tables.h"

namespace emeter {

// Value name -> value (a text, or null for a missing value), in the order of the names.
using NamedValues = std::vector<std::pair<std::string, Json::Value>>;

class CE30XMeterDriver : public devices::BaseSerialDriver {
 public:
  CE30XMeterDriver(sentrel::ConfigAccess& confstore, Json::Value conf);

  std::string class_name() const override { return "CE30XMeterDriver"; }
  std::vector<std::string> available_value_names() const override;
  // VALUE_CMDS of the class: empty in the base.
  virtual RowTable value_cmds() const { return RowTable(); }

  devices::ProtocolPtr get_protocol(devices::SerialProtocolBase::SerialFunc serial_func,
                                    std::shared_ptr<std::mutex> lock, const std::string& address,
                                    bool echo, int retries, bool log_errors,
                                    double read_timeout) override;

  // The meter's identification, or null ("Can't get id" logged) when it cannot be read.
  Json::Value get_id();
  // The registered values that value_cmds() covers.
  NamedValues get_values();
  void update_values();

 protected:
  void init() override;
  Protocol& meter_protocol() const;

  // The first step of a cycle: starts the absent-meter rule afresh (see above) and
  // delivers the identification.
  void update_id();
  // Hands every value to its sensors; a failure for one name is logged as a warning.
  void deliver(const NamedValues& values);
  // The distinct commands of the rows of `registered` names, in their order.
  static std::vector<Command> commands_of(const RowTable& table, const std::vector<std::string>& registered);
  bool meter_lost() const { return lost_; }
  // After every request but the identification.
  void note_request_done();

 private:
  bool id_silent_ = false;  // the identification of this cycle got no byte
  bool lost_ = false;       // ... and neither did the next request
};

class CE304Driver : public CE30XMeterDriver {
 public:
  using CE30XMeterDriver::CE30XMeterDriver;
  std::string class_name() const override { return "CE304Driver"; }
  std::string NAME() const override { return "ce304"; }
  RowTable value_cmds() const override { return ce304_value_cmds(); }
  void update() override;
};

}  // namespace emeter
