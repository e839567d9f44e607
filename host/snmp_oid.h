// The controller's SNMP enterprise object identifier. The sub-agent's MIB objects, the
// SNMP service and the notification traps all live under it.
#pragma once

namespace host {

constexpr const char* SNMP_ENTERPRISE_OID = "1.3.6.1.4.1.32473";

}  // namespace host
