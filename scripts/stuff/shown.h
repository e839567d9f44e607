// Texts from the configuration as the operator's console shows them.
//
// Names, aliases, contacts, message texts and the like are stored by whoever writes the
// configuration and reach the operator's terminal inside menus and listings; a line break
// there would forge menu lines, an escape sequence would drive the terminal. shown() turns
// every control character into a visible escape: "\t", "\n" and "\r" by name, the other
// C0 codes and DEL as "\xNN", the C1 codes (U+0080 to U+009F) as "\xNN" of the code point,
// and each byte that does not belong to a well-formed UTF-8 sequence as "\xNN" of the byte.
// Everything else, the backslash included, stays as it is, so shown(shown(t)) == shown(t).
//
// Pure functions; any thread.
#pragma once

#include <json/value.h>

#include <string>

namespace alerttool {

std::string shown(const std::string& text);
inline std::string shown(const char* text) { return shown(std::string(text)); }
// shown() of the value's plain text form (host::py_str).
std::string shown(const Json::Value& value);

}  // namespace alerttool
