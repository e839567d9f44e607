// Python's rules over Json::Value, the one dynamic value type of the monitor.
//
// The monitor's modules were written against a dynamic language whose values compare,
// sort, test for truth and print differently from jsoncpp's own rules: 1 == 1.0 == true,
// "1" != 1, key order of maps never matters, and a whole float prints as "2.0". Every
// module that needs one of these rules calls this module instead of jsoncpp's operators.
//
// Pure functions; safe from any thread. Conversions that fail throw ValueError.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace host {

// Raised by py_int() and py_float() for a value they cannot convert (the caller's
// counterpart of both ValueError and TypeError of Python's int() and float()).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Equality: numbers by numeric value (true == 1, false == 0, 1 == 1.0, NaN equals nothing),
// texts byte for byte, null only null, lists element by element in order, maps by the same
// keys with equal members in any order. Values of any other pair of kinds are unequal.
bool py_equal(const Json::Value& a, const Json::Value& b);

// Three-way order (<0, 0, >0) for sorting mixed lists: null < bool and numbers (by value)
// < maps < lists < texts (by bytes). Lists compare element-wise, then by length; maps by
// size, then by their sorted (key, member) pairs. NaN sorts before every other number so
// that sorting stays a strict weak order; py_compare() == 0 does not imply py_equal() for NaN.
int py_compare(const Json::Value& a, const Json::Value& b);
inline bool py_less(const Json::Value& a, const Json::Value& b) { return py_compare(a, b) < 0; }

// Truth: null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool py_truth(const Json::Value& v);

// int(v): integers as they are, reals cut toward zero, true/false as 1/0, texts as a
// decimal integer with an optional sign and surrounding white space ("12", " -3 ").
// "1.5", "0x10", "", NaN, infinities, values outside int64 and non-scalars throw.
std::int64_t py_int(const Json::Value& v);
std::int64_t py_int(const std::string& text);

// float(v): numbers and true/false as they are; texts as a decimal real with optional sign,
// fraction and exponent, or "inf", "infinity", "nan" in any case, surrounding white space
// allowed ("1e3", " .5 ", "-Infinity"). Anything else throws. Too large gives an infinity.
double py_float(const Json::Value& v);
double py_float(const std::string& text);

// str(v): integers in decimal; reals as "%.12g" with ".0" added when that looks whole
// (2.0 -> "2.0", 1e20 -> "1e+20"); "True"/"False"; "None"; texts unchanged; lists and maps
// as py_repr().
std::string py_str(const Json::Value& v);

// repr(v), as log lines show lists and maps: ['a', 1, None], {'k': 2.5}. Texts in quotes
// (single unless the text holds a single quote and no double one) with \\, \n, \r, \t and
// other control bytes escaped; reals in their shortest round-trip form. Map members come
// in jsoncpp's key order (sorted).
std::string py_repr(const Json::Value& v);

// repr() of a byte string (serial frames in log lines): as a text's, with the bytes 0x80
// and above escaped too ('\x01AB\xff\r\n').
std::string py_bytes_repr(const std::string& bytes);

}  // namespace host
