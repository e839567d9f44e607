/*
 * Applies Python's rules for equality, order, truth, conversion and printing to jsoncpp values.
 * Equality and order share one numeric comparison, which works on exact integers and reals without
 * rounding either, and both recurse through lists and maps. The conversions from a Json::Value
 * dispatch on its type and pass texts to the string overloads, which check the syntax themselves.
 * py_str() handles texts and reals and leaves the rest to py_repr(), which recurses and quotes
 * nested texts. No state is kept between calls.
 */
#include "base/pyvalue.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/json_text.h"

namespace host {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;   // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

bool is_number(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue: case Json::uintValue: case Json::realValue: case Json::booleanValue:
      return true;
    default:
      return false;
  }
}

// An integral value that may exceed int64 (jsoncpp keeps such values as uint64).
struct Integral {
  // When false, i holds the value and u is 0.
  bool big;         // value > INT64_MAX, held in u
  std::int64_t i;
  std::uint64_t u;
};

// Takes only integers and booleans; a real would lose its fraction here. Unsigned values up to
// INT64_MAX are moved to i, so the same number compares equal whichever jsoncpp type it has.
Integral integral_of(const Json::Value& v) {
  if (v.type() == Json::booleanValue) return {false, v.asBool() ? 1 : 0, 0};
  if (v.type() == Json::uintValue && v.asLargestUInt() > std::uint64_t(INT64_MAX))
    return {true, 0, v.asLargestUInt()};
  return {false, v.asLargestInt(), 0};
}

template <typename T>
int three_way(T a, T b) { return a < b ? -1 : (b < a ? 1 : 0); }

int compare_integral(const Integral& a, const Integral& b) {
  // A big value exceeds any value held in i, so one flag alone decides unless both are set.
  if (a.big || b.big) {
    if (a.big && b.big) return three_way(a.u, b.u);
    return a.big ? 1 : -1;
  }
  return three_way(a.i, b.i);
}

// Exact comparison of a finite or infinite real with an integral value (no rounding of
// the integer to double, which would make 2^53 + 1 equal 2^53).
int compare_real_integral(double d, const Integral& n) {
  if (d >= kTwo63) {
    if (!n.big) return 1;
    if (d >= kTwo64) return 1;
    // Doubles from 2^63 up to 2^64 have no fraction, so the cast is exact.
    return three_way(static_cast<std::uint64_t>(d), n.u);
  }
  // -2^63 itself fits int64 and goes on to the cast.
  if (d < -kTwo63) return -1;
  if (n.big) return -1;
  double t = std::trunc(d);
  int c = three_way(static_cast<std::int64_t>(t), n.i);
  if (c != 0) return c;
  // Whole parts are equal, so the fraction decides. 2.5 against 2 leaves 0.5 and gives 1; -2.5
  // against -2 leaves -0.5 and gives -1.
  return three_way(d - t, 0.0);
}

// Numbers, NaN first so the order stays total.
int compare_numbers(const Json::Value& a, const Json::Value& b) {
  bool ar = a.type() == Json::realValue, br = b.type() == Json::realValue;
  if (ar && br) {
    double x = a.asDouble(), y = b.asDouble();
    // NaN maps to false and a number to true, so NaN sorts first and two NaNs tie.
    if (std::isnan(x) || std::isnan(y)) return three_way(!std::isnan(x), !std::isnan(y));
    return three_way(x, y);
  }
  if (ar) {
    double x = a.asDouble();
    return std::isnan(x) ? -1 : compare_real_integral(x, integral_of(b));
  }
  if (br) {
    double y = b.asDouble();
    // The helper takes the real first, so the arguments are swapped and the sign is turned back.
    return std::isnan(y) ? 1 : -compare_real_integral(y, integral_of(a));
  }
  return compare_integral(integral_of(a), integral_of(b));
}

bool is_nan(const Json::Value& v) {
  return v.type() == Json::realValue && std::isnan(v.asDouble());
}

// The ranks are the sort order between kinds. Numbers and booleans share one, so that they are
// compared by value.
int kind_rank(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return 0;
    case Json::objectValue: return 2;
    case Json::arrayValue: return 3;
    case Json::stringValue: return 4;
    default: return 1;  // numbers and booleans
  }
}

// Both values must be strings, or the pointers stay unset. Explicit lengths let zero bytes count,
// and memcmp compares bytes as unsigned; a text that is a prefix of the other sorts first.
int compare_strings(const Json::Value& a, const Json::Value& b) {
  const char *ab, *ae, *bb, *be;
  a.getString(&ab, &ae);
  b.getString(&bb, &be);
  std::size_t al = std::size_t(ae - ab), bl = std::size_t(be - bb);
  int c = std::memcmp(ab, bb, std::min(al, bl));
  if (c != 0) return c < 0 ? -1 : 1;
  return three_way(al, bl);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Text made up only of white space gives an empty string, which the callers then reject.
std::string strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Only `a` is folded, and only in ASCII, so `b` must be given in lower case.
bool iequals(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::string quote(const std::string& s, bool escape_high = false) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's". If both kinds occur,
  // single quotes surround the text and the inner single ones are escaped.
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  // Unsigned, so that bytes from 0x80 up don't count as negative and fall under the control-byte
  // test. Without escape_high they pass through, which keeps UTF-8 readable.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == q) {
          out += '\\';
          out += char(c);
        } else if (c < 0x20 || c == 0x7f || (escape_high && c >= 0x80)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += q;
  return out;
}

bool looks_whole(const std::string& s) {
  return s.find_first_of(".eEna") == std::string::npos;  // no fraction, exponent, nan, inf
}

// Expects a NaN or an infinity; any finite value would come out as an infinity.
std::string special_real(double d) {
  if (std::isnan(d)) return "nan";
  return d < 0 ? "-inf" : "inf";
}

}  // namespace

bool py_equal(const Json::Value& a, const Json::Value& b) {
  // Numbers come before the type check, since 1, 1.0 and true have different jsoncpp types. NaN is
  // ruled out first because compare_numbers() calls two NaNs equal.
  if (is_number(a) && is_number(b)) {
    if (is_nan(a) || is_nan(b)) return false;
    return compare_numbers(a, b) == 0;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::nullValue:
      return true;
    case Json::stringValue:
      return compare_strings(a, b) == 0;
    case Json::arrayValue: {
      if (a.size() != b.size()) return false;
      for (Json::ArrayIndex i = 0; i < a.size(); ++i)
        if (!py_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::objectValue: {
      // With equal sizes, finding each key of `a` in `b` proves that the key sets are the same.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const std::string key = it.name();
        const Json::Value* other = b.find(key.data(), key.data() + key.size());
        if (!other || !py_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

int py_compare(const Json::Value& a, const Json::Value& b) {
  int ra = kind_rank(a), rb = kind_rank(b);
  // Past this point both values have one rank. For rank 1 the types may still differ, and each of
  // them reaches the default case.
  if (ra != rb) return three_way(ra, rb);
  switch (a.type()) {
    case Json::nullValue:
      return 0;
    case Json::stringValue:
      return compare_strings(a, b);
    case Json::arrayValue: {
      Json::ArrayIndex n = std::min(a.size(), b.size());
      for (Json::ArrayIndex i = 0; i < n; ++i) {
        int c = py_compare(a[i], b[i]);
        if (c != 0) return c;
      }
      // The shared prefix is equal, so the shorter list comes first: [1, 2] before [1, 2, 0].
      return three_way(a.size(), b.size());
    }
    case Json::objectValue: {
      if (a.size() != b.size()) return three_way(a.size(), b.size());
      // jsoncpp iterates members in key order, so the pairs come sorted already.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        int c = compare_strings(Json::Value(ia.name()), Json::Value(ib.name()));
        if (c == 0) c = py_compare(*ia, *ib);
        if (c != 0) return c;
      }
      return 0;
    }
    default:
      return compare_numbers(a, b);
  }
}

bool py_truth(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return false;
    case Json::booleanValue: return v.asBool();
    case Json::intValue: return v.asLargestInt() != 0;
    case Json::uintValue: return v.asLargestUInt() != 0;
    case Json::realValue: return v.asDouble() != 0.0;  // NaN is true
    case Json::stringValue: {
      const char *b, *e;
      v.getString(&b, &e);
      return b != e;
    }
    // Lists and maps are true when they have members.
    default: return v.size() != 0;
  }
}

std::int64_t py_int(const std::string& text) {
  std::string s = strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Catches empty text and a lone sign. Messages quote the text as given, before stripping.
  if (i == s.size()) throw ValueError("invalid literal for int(): '" + text + "'");
  std::uint64_t magnitude = 0;
  // The negative range reaches one further, to 2^63.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') throw ValueError("invalid literal for int(): '" + text + "'");
    unsigned digit = unsigned(s[i] - '0');
    // Tested before multiplying, so the magnitude can't overflow. For 9223372036854775808 the last
    // digit is 8: unsigned, (limit - 8) / 10 is 922337203685477579, below the 922337203685477580
    // read so far, so it throws. With a minus sign the quotient is 922337203685477580 and the
    // digit is accepted.
    if (magnitude > (limit - digit) / 10) throw ValueError("int() out of range: '" + text + "'");
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 does not fit int64 before negation, so INT64_MIN is returned directly.
  if (negative) return magnitude == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -std::int64_t(magnitude);
  return std::int64_t(magnitude);
}

std::int64_t py_int(const Json::Value& v) {
  switch (v.type()) {
    case Json::booleanValue: return v.asBool() ? 1 : 0;
    case Json::intValue: return v.asLargestInt();
    case Json::uintValue:
      if (v.asLargestUInt() > std::uint64_t(INT64_MAX)) throw ValueError("int() out of range");
      return std::int64_t(v.asLargestUInt());
    case Json::realValue: {
      double d = v.asDouble();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      double t = std::trunc(d);
      // The upper bound is exclusive because 2^63 is a double but not an int64. Infinities fail
      // the test as well.
      if (!(t >= -kTwo63 && t < kTwo63)) throw ValueError("int() out of range: " + py_str(v));
      return static_cast<std::int64_t>(t);
    }
    case Json::stringValue: return py_int(v.asString());
    default: throw ValueError("int() argument must be a string or a number, not " + py_repr(v));
  }
}

double py_float(const std::string& text) {
  std::string s = strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string rest = s.substr(i);
  // The words are matched after the sign, which matters only for infinity; "-nan" is simply NaN.
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then an optional exponent; strtod alone would also take
  // hexadecimal and "nan(...)" forms.
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  bool ok = int_digits + frac_digits > 0;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits, so "1e" and "1e+" throw.
    ok = exp_digits > 0;
  }
  // Anything left over, including an embedded zero byte, is refused, so strtod reads the whole of
  // `s`, sign included.
  if (!ok || i != s.size()) throw ValueError("could not convert string to float: '" + text + "'");
  // The process keeps the "C" numeric locale, so strtod reads '.' as the decimal point.
  // Out of range gives +-HUGE_VAL (an infinity) or a zero, as Python's float() does.
  return std::strtod(s.c_str(), nullptr);
}

double py_float(const Json::Value& v) {
  switch (v.type()) {
    case Json::booleanValue: return v.asBool() ? 1.0 : 0.0;
    // Integers beyond 2^53 may be rounded to the nearest double.
    case Json::intValue: case Json::uintValue: case Json::realValue: return v.asDouble();
    case Json::stringValue: return py_float(v.asString());
    default: throw ValueError("float() argument must be a string or a number, not " + py_repr(v));
  }
}

std::string py_str(const Json::Value& v) {
  switch (v.type()) {
    // Unquoted only at the top level; texts inside lists and maps go through py_repr() and get
    // quotes.
    case Json::stringValue: return v.asString();
    case Json::realValue: {
      double d = v.asDouble();
      if (!std::isfinite(d)) return special_real(d);
      char buf[40];
      // Twelve significant digits hide binary noise: 0.1 + 0.2 prints as 0.3.
      std::snprintf(buf, sizeof buf, "%.12g", d);
      std::string s = buf;
      // "2" becomes "2.0", while "1e+20" has an exponent and stays as it is.
      if (looks_whole(s)) s += ".0";
      return s;
    }
    default: return py_repr(v);
  }
}

std::string py_repr(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return "None";
    case Json::booleanValue: return v.asBool() ? "True" : "False";
    case Json::intValue: return std::to_string(v.asLargestInt());
    case Json::uintValue: return std::to_string(v.asLargestUInt());
    case Json::realValue: return jsontext::real_repr(v.asDouble());
    case Json::stringValue: return quote(v.asString());
    case Json::arrayValue: {
      std::string out = "[";
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(v[i]);
      }
      return out + "]";
    }
    case Json::objectValue: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted like texts, and members recurse, so nesting can be of any shape.
        out += quote(it.name()) + ": " + py_repr(*it);
      }
      return out + "}";
    }
  }
  return "None";
}

// Bytes need not be UTF-8, so high ones are escaped: 0xb5 is written as \xb5.
std::string py_bytes_repr(const std::string& bytes) { return quote(bytes, true); }

}  // namespace host
