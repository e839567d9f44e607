// What the operator's command-line program offers the notification tools, besides the
// configuration helper (config_helper.h): its command error, the action helper, its
// constants and the SNMP helper. E-mail is in email.h.
#pragma once

#include <json/value.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace opcli {

// A command of the operator's program failed; its text is shown to the operator.
class CLICommandException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Queues an action in the monitor through the sensor manager's create_action
// (127.0.0.1, CTL_PORT_SENSORHUB, 4665): `name` with no sender and `args` in order, for
// example ("EventGSM_SendSMS", {number, text}). Throws RpcError when it is not queued.
void create_action(const std::string& name, const Json::Value& args);

// One phone number (put into "^{phone}$" by its users).
extern const char* const PHONE_NUMBER_REGEX;

// Patterns of the execution units' aliases (only the keys are used): the buzzer and the
// 1-Wire relays that the bus monitor creates.
const std::vector<std::string>& RELAYS_DESCRIPTION_KEYS();

// The SNMP helper: get_user_oids() gives the OIDs offered to the operator, the list at
// ['snmp', 'user_oids'] (empty when absent).
class SNMP {
 public:
  Json::Value get_user_oids() const;
};

}  // namespace opcli
