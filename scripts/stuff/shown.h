// Texts from the configuration as the operator's console shows them.
//
// Names, aliases, contacts, message texts and the like are stored by whoever writes the
// configuration and reach the operator's terminal inside menus and listings; a line break
// there would forge menu lines, an escape sequence would drive the terminal. shown() is
// the system's one escaping of such texts (common/shown_text.h): control characters and
// malformed UTF-8 bytes become visible escapes, everything else stays as it is.
//
// Pure functions; any thread.
#pragma once

#include <json/value.h>

#include <string>

#include "common/shown_text.h"

namespace alerttool {

inline std::string shown(const std::string& text) { return showntext::shown(text); }
inline std::string shown(const char* text) { return showntext::shown(text); }
// shown() of the value's plain text form (host::py_str).
std::string shown(const Json::Value& value);

}  // namespace alerttool
