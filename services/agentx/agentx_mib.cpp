/*
 * Converts object identifiers between dotted text and number lists, and builds a MIB object's full
 * identifier by parsing the enterprise OID text with the object's suffix appended.
 */
#include "services/agentx/agentx_mib.h"

#include <stdexcept>

#include "host/snmp_oid.h"

namespace agentx {

Oid parse_oid(const std::string& dotted) {
  Oid out;
  size_t i = !dotted.empty() && dotted[0] == '.' ? 1 : 0;
  if (i >= dotted.size()) throw std::invalid_argument("empty object identifier");
  // The `<=` gives a trailing dot one more round with an empty part, which is refused: "1.3." has
  // size 4 and its third round starts at 4.
  while (i <= dotted.size()) {
    size_t end = dotted.find('.', i);
    if (end == std::string::npos) end = dotted.size();
    const std::string part = dotted.substr(i, end - i);
    // Ten digits hold 4294967295 and cannot overflow stoull.
    if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("bad object identifier '" + dotted + "'");
    const unsigned long long v = std::stoull(part);
    if (v > 0xFFFFFFFFull) throw std::invalid_argument("bad object identifier '" + dotted + "'");
    out.push_back(static_cast<std::uint32_t>(v));
    i = end + 1;
  }
  return out;
}

std::string oid_text(const Oid& oid) {
  std::string out;
  for (std::uint32_t n : oid) out += "." + std::to_string(n);
  return out;
}

Oid mib_oid(const MibObject& object) {
  return parse_oid(std::string(host::SNMP_ENTERPRISE_OID) + object.suffix);
}

}  // namespace agentx
