/*
 * Reduces a JSON value to its plain text first, so the string overload does the escaping.
 */
#include "scripts/stuff/shown.h"

#include "base/pyvalue.h"

namespace alerttool {

std::string shown(const Json::Value& value) { return shown(host::py_str(value)); }

}  // namespace alerttool
