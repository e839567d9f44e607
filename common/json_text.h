// JSON text as the monitor's peers and stored files expect it.
//
// The monitor's peers (the JSON-RPC clients, the central server, the notification texts,
// the history and job files) read what a Python JSON encoder writes. jsoncpp's own writer
// differs in one point that matters: it writes reals with 17 significant digits, so 42.4234
// leaves as 42.423400000000001. This writer keeps everything else exactly as jsoncpp's
// compact writer (StreamWriterBuilder with indentation "") lays it out, byte for byte:
//   - no white space: {"a":1,"b":[true,null]}; members in the value's own (sorted) key order;
//   - strings escaped as jsoncpp does: \" \\ \b \f \n \r \t, other bytes below 0x20 as
//     \u00XX (lowercase hex), '/' and 0x7f as they are; non-ASCII as \uXXXX (a surrogate
//     pair past U+FFFF, U+FFFD for a malformed sequence), or copied as they are when
//     `emit_utf8` is set;
//   - integers in decimal, true, false, null.
// Reals are written as Python's repr() writes a float (see real_repr()), and NaN and the
// infinities as NaN, Infinity and -Infinity, the tokens a Python JSON reader accepts (and
// jsoncpp's reader with allowSpecialFloats).
//
// Pure functions; safe from any thread. They do not fail (std::bad_alloc aside).
#pragma once

#include <json/value.h>

#include <string>

namespace jsontext {

struct Options {
  // Copy non-ASCII bytes into strings as they are instead of escaping them as \uXXXX.
  bool emit_utf8 = false;
};

// The compact JSON text of `v`.
std::string write(const Json::Value& v, const Options& options = Options());

// Python's repr() of a float: the fewest significant digits that read back as the same
// double, in fixed notation when the decimal exponent lies in -4..15 ("42.4234", "0.0001",
// "100000.0", "-0.0") and in exponent notation outside ("1e-05", "1e+16", "1.5e+300");
// a whole value keeps ".0". NaN and the infinities give "nan", "inf" and "-inf".
std::string real_repr(double d);

// A real as a JSON number: real_repr() for finite values, NaN, Infinity or -Infinity
// otherwise.
std::string real_json(double d);

}  // namespace jsontext
