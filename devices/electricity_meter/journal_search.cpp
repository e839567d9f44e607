/*
 * Finds the time of one journal record by testing each line's bit field against a mask. The three
 * searches share the checks that turn a non-array or a non-text line into a ConvertError, and they
 * split each line they reach into a fixed number of fields. The history search compares all lines
 * for the latest time, while the other two trust the order of the list and stop at the first
 * match.
 */
#include "devices/electricity_meter/journal_search.h"

#include <array>
#include <optional>

#include "devices/electricity_meter/value_converters.h"

namespace emeter {

namespace {

std::string line_text(const Json::Value& line) {
  if (!line.isString()) throw ConvertError("no journal record to read");
  return line.asString();
}

const Json::Value& lines_of(const Json::Value& data) {
  if (!data.isArray()) throw ConvertError("no journal records to read");
  return data;
}

}  // namespace

Json::Value find_record_in_history(int64_t bitmask, bool inv, const Json::Value& data) {
  // (year, month, day, hours, minutes) of the latest qualifying record.
  std::optional<std::array<int64_t, 5>> latest;
  for (const Json::Value& line : lines_of(data)) {
    const std::vector<std::string> parts = fields::split_exactly(line_text(line), '-', 6);
    std::array<int64_t, 6> n;
    for (size_t i = 0; i < 6; ++i) n[i] = fields::to_int(parts[i]);
    // Inverted, a record qualifies when a mask bit is clear: with mask 64, bits 1 pass and bits 64
    // do not.
    const int64_t flags = inv ? ~n[5] : n[5];
    if ((flags & bitmask) == 0) continue;
    // Year first makes the array comparison chronological: "15-06-24-10-30-9" becomes {24, 6, 15,
    // 10, 30}.
    const std::array<int64_t, 5> key = {n[2], n[1], n[0], n[3], n[4]};
    if (!latest || *latest < key) latest = key;
  }
  if (!latest) return Json::Value();
  const auto& k = *latest;
  return fields::padded(k[3]) + ":" + fields::padded(k[4]) + ":00 " + fields::padded(k[2]) + "." +
         fields::padded(k[1]) + "." + std::to_string(k[0]);
}

Json::Value find_record_in_MAG(int64_t bitmask, const Json::Value& data) {
  for (const Json::Value& line : lines_of(data)) {
    const std::vector<std::string> parts = fields::split_exactly(line_text(line), ',', 4);
    // The seconds are parsed only for a matching record, so a bad seconds field in a skipped line
    // goes unnoticed.
    if ((fields::to_int(parts[2]) & bitmask) != 0)
      return parts[0] + " " + parts[1] + ":" + fields::padded(fields::to_int(parts[3]));
  }
  return Json::Value();
}

Json::Value find_record_in_LSE(int64_t bitmask, const Json::Value& data) {
  for (const Json::Value& line : lines_of(data)) {
    const std::vector<std::string> parts = fields::split_exactly(line_text(line), ',', 4);
    // The fourth field is counted by the split but not parsed, so it may hold any text.
    if ((fields::to_int(parts[2]) & bitmask) != 0) return parts[0] + " " + parts[1] + ":00";
  }
  return Json::Value();
}

}  // namespace emeter
