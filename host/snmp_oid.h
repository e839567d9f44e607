// The enterprise OID of the controller's SNMP objects, traps and informs.
#pragma once

namespace host {

constexpr const char* SNMP_ENTERPRISE_OID = "1.3.6.1.4.1.32473";

}  // namespace host
