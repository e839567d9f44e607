// Texts from outside as a log line, a value file or a console shows them.
//
// Texts that others write (the configuration's names, a meter's identity, serial number,
// firmware or model) end up inside one-line files, log lines and menus; a line break
// there would forge lines, an escape sequence would drive the terminal that shows them, a
// zero byte would cut the text short. shown() turns every control character into a
// visible escape: "\t", "\n" and "\r" by name, the other C0 codes and DEL as "\xNN", the
// C1 codes (U+0080 to U+009F) as "\xNN" of the code point, and each byte that does not
// belong to a well-formed UTF-8 sequence as "\xNN" of the byte. Everything else, the
// backslash and '/' included, stays as it is, so shown(shown(t)) == shown(t) and
// well-formed texts without control characters come out unchanged.
//
// A pure function; any thread. It does not fail (std::bad_alloc aside).
#pragma once

#include <string>
#include <string_view>

namespace showntext {

std::string shown(std::string_view text);

}  // namespace showntext
