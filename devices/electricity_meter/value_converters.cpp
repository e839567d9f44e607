/*
 * Reformats the first text of a reply into a readable value. Each converter fetches that text
 * through first_text, cuts it by fixed offsets or by commas, and joins the pieces in a new order.
 * The helpers in fields report bad input as ConvertError, so callers have one exception type to
 * handle; journal_search uses the same helpers for its lines.
 */
#include "devices/electricity_meter/value_converters.h"

#include "base/pyvalue.h"

namespace emeter {

namespace fields {

std::string first_text(const Json::Value& data) {
  if (!data.isArray() || data.empty()) throw ConvertError("list index out of range");
  if (!data[0].isString()) throw ConvertError("no value to convert");
  return data[0].asString();
}

// Empty parts are kept, so n separators give n + 1 parts and an empty text gives one empty part;
// split_exactly relies on this count.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::vector<std::string> split_exactly(const std::string& text, char sep, size_t count) {
  std::vector<std::string> parts = split(text, sep);
  if (parts.size() != count)
    throw ConvertError("expected " + std::to_string(count) + " fields separated by '" +
                       std::string(1, sep) + "', got " + std::to_string(parts.size()));
  return parts;
}

int64_t to_int(const std::string& text) {
  try {
    // Any failure of the parser, overflow included, is turned into a ConvertError by the catch
    // below.
    return host::py_int(text);
  } catch (const std::exception&) {
    throw ConvertError("invalid literal for int() with base 10: " + host::py_bytes_repr(text));
  }
}

std::string padded(int64_t v, size_t width) {
  const bool negative = v < 0;
  // Unsigned subtraction also gives the right magnitude for the smallest int64_t, where negating v
  // itself would overflow.
  const uint64_t magnitude = negative ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(magnitude);
  // The minus sign uses one place of the width: -5 gives "-5" at width 2 and "-05" at width 3.
  const size_t room = negative ? (width > 0 ? width - 1 : 0) : width;
  if (digits.size() < room) digits.insert(0, room - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

}  // namespace fields

namespace {

// A code that is no known day is returned unchanged: "03" gives "We", but "07" stays "07".
std::string day_name(const std::string& code, bool two_chars) {
  static const char* const names[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
  const size_t want = two_chars ? 2 : 1;
  if (code.size() != want) return code;
  if (two_chars && code[0] != '0') return code;
  const char d = code.back();
  if (d < '0' || d > '6') return code;
  return names[d - '0'];
}

// Characters [at, at + 2) of `text`, shorter or empty past its end.
std::string field2(const std::string& text, size_t at) { return at < text.size() ? text.substr(at, 2) : ""; }

}  // namespace

// The length is not checked, and missing fields come out empty: "0315" gives ":: We 15..".
std::string convert_DATE_TIME(const Json::Value& data) {
  const std::string v = fields::first_text(data);
  const std::string week_day = day_name(field2(v, 0), true);
  return field2(v, 8) + ":" + field2(v, 10) + ":" + field2(v, 12) + " " + week_day + " " + field2(v, 2) + "." +
         field2(v, 4) + "." + field2(v, 6);
}

std::string convert_WATCH(const Json::Value& data) {
  const std::vector<std::string> parts = fields::split_exactly(fields::first_text(data), ',', 3);
  const size_t dot = parts[1].find('.');
  if (dot == std::string::npos) throw ConvertError("no '.' after the week day in " + host::py_bytes_repr(parts[1]));
  const std::string week = day_name(parts[1].substr(0, dot), false);
  const std::string season = parts[2] == "1" ? "Summer" : parts[2] == "0" ? "Winter" : "Un";
  return parts[0] + " " + week + " " + parts[1].substr(dot + 1) + " " + season;
}

std::string convert_LOG(const Json::Value& data) {
  const std::vector<std::string> parts = fields::split_exactly(fields::first_text(data), ',', 4);
  // Going through a number normalises the seconds: " 07 " becomes "07" and "5" becomes "05", while
  // "5.0" is refused.
  return parts[0] + " " + parts[1] + ":" + fields::padded(fields::to_int(parts[2]));
}

std::string convert_MAX(const Json::Value& data) {
  return fields::split_exactly(fields::first_text(data), ',', 3)[2];
}

}  // namespace emeter
