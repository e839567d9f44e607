// The objects of the MIB module "TARNIX-QRV-MIB" that the sub-agent serves: their names
// and their object identifiers under the enterprise OID (host::SNMP_ENTERPRISE_OID). The
// module file (services/agentx/mibs/TARNIX-QRV-MIB.mib) defines the same names at the same
// identifiers; an integration test holds the two together.
#pragma once

#include <string>

#include "services/agentx/agentx_library.h"

namespace agentx {

struct MibObject {
  const char* name;    // the module's textual form, "TARNIX-QRV-MIB::parent.object"
  const char* suffix;  // below the enterprise OID, ".1.1.1"
};

// The controller scalars, in the module's order.
constexpr MibObject kControllerID{"TARNIX-QRV-MIB::qrvController.qrvControllerID", ".1.1.1"};
constexpr MibObject kControllerAddress{"TARNIX-QRV-MIB::qrvController.qrvControllerAddress", ".1.1.2"};
constexpr MibObject kControllerOwner{"TARNIX-QRV-MIB::qrvController.qrvControllerOwner", ".1.1.3"};
constexpr MibObject kControllerInstaller{"TARNIX-QRV-MIB::qrvController.qrvControllerInstaller", ".1.1.4"};
constexpr MibObject kControllerResponsible{"TARNIX-QRV-MIB::qrvController.qrvControllerResponsible", ".1.1.5"};
constexpr MibObject kControllerComments{"TARNIX-QRV-MIB::qrvController.qrvControllerComments", ".1.1.6"};
constexpr MibObject kControllerSVNRevision{"TARNIX-QRV-MIB::qrvController.qrvControllerSVNRevision", ".1.1.7"};
constexpr MibObject kControllerFW{"TARNIX-QRV-MIB::qrvController.qrvControllerFW", ".1.1.8"};
constexpr MibObject kControllerCryptoID{"TARNIX-QRV-MIB::qrvController.qrvControllerCryptoID", ".1.1.9"};
constexpr MibObject kControllerState{"TARNIX-QRV-MIB::qrvController.qrvControllerState", ".1.1.10"};
// The sensor table; its columns are 2 to 8 (1 is the not-accessible index).
constexpr MibObject kAllSensorTable{"TARNIX-QRV-MIB::qrvMIBCObjects.qrvAllSensorTable", ".1.2"};

// The enterprise OID followed by the object's suffix.
Oid mib_oid(const MibObject& object);

}  // namespace agentx
