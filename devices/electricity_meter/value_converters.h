// The converters of the value tables: functions of the whole list of command values (a
// JSON array of texts or nulls) that read its first item and return the value as a text.
// Pure: no state, no logging, no meter. A failure (an empty list, a first item that is
// null, the wrong number of fields, a seconds field that is no whole 64-bit number) is a
// ConvertError whose text the driver reports as "convert error: {name}, {text}".
//
//   convert_DATE_TIME  "WWDDMMYYhhmmss"          -> "hh:mm:ss Wd DD.MM.YY"  (CE303 "0001")
//   convert_WATCH      "time,W.date,season"      -> "time Wd date Summer|Winter|Un"
//   convert_LOG        "date,time,seconds,x"     -> "date time:ss"
//   convert_MAX        "day,time,value"          -> "value"
#pragma once

#include <json/value.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace emeter {

class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string convert_DATE_TIME(const Json::Value& data);
std::string convert_WATCH(const Json::Value& data);
std::string convert_LOG(const Json::Value& data);
std::string convert_MAX(const Json::Value& data);

namespace fields {
// The first item of `data` as a text; ConvertError when there is none or it is null.
std::string first_text(const Json::Value& data);
// `text` cut at every `sep`.
std::vector<std::string> split(const std::string& text, char sep);
// `text` cut at every `sep` into exactly `count` parts, else ConvertError.
std::vector<std::string> split_exactly(const std::string& text, char sep, size_t count);
// A decimal whole number (sign, leading zeros and surrounding blanks allowed) that fits
// 64 bits, else ConvertError.
int64_t to_int(const std::string& text);
// `v` in decimal, zero-padded to at least `width` characters (a minus sign counts).
std::string padded(int64_t v, size_t width = 2);
}  // namespace fields

}  // namespace emeter
