// The value and command tables of the CE303 and CE304 drivers: constant data, read by
// every driver thread without a lock.
//
// A row maps a value name to the meter command that yields it and the rule that picks the
// value out of the command's values: an index, a converter (value_converters.h) or a
// journal search with its fixed leading arguments (journal_search.h). Rows whose commands
// have the same word and argument share one exchange per cycle.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emeter {

// A meter command: its word and, where the row gives one, its argument (null: none; the
// request then carries empty parentheses).
struct Command {
  const char* name;
  const char* arg;

  // The argument as sent ("" when there is none).
  std::string arg_text() const { return arg ? arg : ""; }
  // The printed form in log lines: ('VOLTA',) or ('4003', 'F').
  std::string repr() const;
  // The command as a group request takes it: ["4001"] or ["4003", "F"].
  Json::Value as_json() const;
  bool operator==(const Command& o) const;
};

struct Convert {
  enum Kind { kIndex, kDateTime, kWatch, kLog, kMax, kHistory, kMag, kLse };
  Kind kind;
  int index;        // kIndex
  int64_t bitmask;  // journal searches
  bool inv;         // kHistory

  bool is_index() const { return kind == kIndex; }
  // The value of a command's values under this rule; throws on a failure (an index
  // beyond the end: ConvertError "list index out of range").
  Json::Value apply(const Json::Value& values) const;
  // The printed form in log lines: 0, convert_DATE_TIME, find_record_in_MAG(2).
  std::string repr() const;
};

struct ValueRow {
  const char* value_name;
  Command cmd;
  Convert convert;
};

struct RowTable {
  const ValueRow* rows = nullptr;
  size_t size = 0;
  const ValueRow* begin() const { return rows; }
  const ValueRow* end() const { return rows + size; }
  // The row of `value_name`, or null.
  const ValueRow* find(const std::string& value_name) const;
};

// The 46 value names a CE30x driver offers for binding, in list order.
const std::vector<std::string>& available_value_names();
// CE303: the values read in group requests, and those read one command at a time.
RowTable ce303_group_value_cmds();
RowTable ce303_value_cmds();
// CE304: every value but the identification, one command at a time.
RowTable ce304_value_cmds();

}  // namespace emeter
