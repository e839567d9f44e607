#pragma once

namespace host {

// The enterprise root of the controller's MIB (RFC 5612's documentation number): a dotted
// OID without a trailing dot. The notification service and the trap sender build their
// variable-binding OIDs under it.
constexpr const char* SNMP_ENTERPRISE_OID = "1.3.6.1.4.1.32473";

}  // namespace host
