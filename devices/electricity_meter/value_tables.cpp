/*
 * Tells for each meter model which command fetches a named value and how to pick that value out of
 * the reply. A row joins a value name, a Command and a Convert: find gets the row by name, the
 * command yields a list of values, and Convert::apply turns that list into one result. Several
 * rows often share a command and differ only in the conversion, so one reply can serve them all.
 * The rows are constant static arrays, and the RowTable objects handed out refer to them.
 */
#include "devices/electricity_meter/value_tables.h"

#include <cstring>

#include "devices/electricity_meter/journal_search.h"
#include "base/pyvalue.h"
#include "devices/electricity_meter/value_converters.h"

namespace emeter {

// --- rows ---

std::string Command::repr() const {
  // Without an argument the trailing comma stays, as in a one-element Python tuple.
  return "(" + host::py_bytes_repr(name) + (arg ? ", " + host::py_bytes_repr(arg) + ")" : ",)");
}

Json::Value Command::as_json() const {
  Json::Value v(Json::arrayValue);
  v.append(name);
  // The element is left out and not added as null, because GroupCommandRequest throws on a second
  // element that is not a text. ["4001"] is sent as "4001()" and ["4003", "F"] as "4003(F)".
  if (arg) v.append(arg);
  return v;
}

// Compares the characters and not the pointers. A missing argument differs from an empty one,
// although a group request would write "()" for both.
bool Command::operator==(const Command& o) const {
  if (std::strcmp(name, o.name) != 0 || (arg == nullptr) != (o.arg == nullptr)) return false;
  // The line above has made sure that both arguments are null or both are set, so strcmp gets no
  // null pointer.
  return arg == nullptr || std::strcmp(arg, o.arg) == 0;
}

// A null result is not a failure: it is an item the meter answered with an error value, or a
// journal without a matching record. Failures are thrown as ConvertError.
Json::Value Convert::apply(const Json::Value& values) const {
  switch (kind) {
    case kIndex:
      // A reply with too few values is an error: idx(2) on a list of two items throws and does not
      // return null.
      if (!values.isArray() || index < 0 || static_cast<Json::ArrayIndex>(index) >= values.size())
        throw ConvertError("list index out of range");
      // A null item is passed on as it is, unlike in the text converters below, which throw on a
      // null first item.
      return values[index];
    case kDateTime: return convert_DATE_TIME(values);
    case kWatch: return convert_WATCH(values);
    case kLog: return convert_LOG(values);
    case kMax: return convert_MAX(values);
    // The three searches use the whole list, one item per journal record, while the converters
    // above read just the first item.
    case kHistory: return find_record_in_history(bitmask, inv, values);
    case kMag: return find_record_in_MAG(bitmask, values);
    case kLse: return find_record_in_LSE(bitmask, values);
  }
  // Each case above returns or throws, so this is reached only by a kind that none of them lists.
  throw ConvertError("unknown conversion");
}

std::string Convert::repr() const {
  switch (kind) {
    case kIndex: return std::to_string(index);
    case kDateTime: return "convert_DATE_TIME";
    case kWatch: return "convert_WATCH";
    case kLog: return "convert_LOG";
    case kMax: return "convert_MAX";
    case kHistory:
      // The flag is written as a Python literal, so history(64, true) reads
      // "find_record_in_history(64, True)".
      return "find_record_in_history(" + std::to_string(bitmask) + ", " + (inv ? "True" : "False") + ")";
    case kMag: return "find_record_in_MAG(" + std::to_string(bitmask) + ")";
    case kLse: return "find_record_in_LSE(" + std::to_string(bitmask) + ")";
  }
  return "?";
}

// Scans the rows in order and compares whole names, case included. The result is null when the
// model has no such value, for example POWER_A_REACTIVE in the CE303 tables, so callers must check
// it.
const ValueRow* RowTable::find(const std::string& value_name) const {
  for (const ValueRow& r : *this)
    if (value_name == r.value_name) return &r;
  return nullptr;
}

namespace {

// Positions count from zero within the reply of the row's command: VOLTAGE_A to VOLTAGE_C take
// items 0 to 2, and POWER takes item 3, after its three phases.
constexpr Convert idx(int i) { return {Convert::kIndex, i, 0, false}; }
// One record can serve several rows, as a single common bit is enough: PHASE bits 5, which is 4 +
// 1, match both the phase A and the phase C row. Only SHUTDOWN_TIME sets inv, so it looks for
// records with bit 64 clear.
constexpr Convert history(int64_t bitmask, bool inv) { return {Convert::kHistory, 0, bitmask, inv}; }
// What a bit stands for depends on the command word: mask 2 selects the schedule correction in
// MAG02 but phase B in MAG03. Masks cannot be copied from the CE303 rows either, where the phase A
// high limit is 8 and not 64.
constexpr Convert mag(int64_t bitmask) { return {Convert::kMag, 0, bitmask, false}; }
// The mask -35 is ~34, so a record qualifies through any bit other than 2 and 32: bits 6 match
// because of the 4, bits 34 do not.
constexpr Convert lse(int64_t bitmask) { return {Convert::kLse, 0, bitmask, false}; }
// This and the next three constants share their names with enumerators of Convert. The rows below
// get the constants, because an enumerator needs the Convert:: prefix here.
constexpr Convert kDateTime = {Convert::kDateTime, 0, 0, false};
constexpr Convert kWatch = {Convert::kWatch, 0, 0, false};
constexpr Convert kLog = {Convert::kLog, 0, 0, false};
constexpr Convert kMax = {Convert::kMax, 0, 0, false};
// Null marks a command without an argument; an empty text would count as an argument in repr,
// as_json and the comparison.
constexpr const char* kNoArg = nullptr;

// Every value name, in list order.
const char* const kAvailableValueNames[] = {
    "VOLTAGE_A", "VOLTAGE_B", "VOLTAGE_C",
    "CURRENT_A", "CURRENT_B", "CURRENT_C",
    "POWER_A", "POWER_B", "POWER_C", "POWER",
    "COS_A", "COS_B", "COS_C", "COS",
    "ENERGY", "ENERGY_T1", "ENERGY_T2", "ENERGY_T3", "ENERGY_T4",
    "FREQUENCY", "SERIAL", "DATE_TIME", "ID",
    "SHEDULE_CORRECTION_TIME", "SHUTDOWN_TIME",
    "PHASE_A_DISCONNECTION_TIME", "PHASE_B_DISCONNECTION_TIME", "PHASE_C_DISCONNECTION_TIME",
    "VOLTAGE_A_HIGH_LIMIT_TIME", "VOLTAGE_B_HIGH_LIMIT_TIME", "VOLTAGE_C_HIGH_LIMIT_TIME",
    "VOLTAGE_A_LOW_LIMIT_TIME", "VOLTAGE_B_LOW_LIMIT_TIME", "VOLTAGE_C_LOW_LIMIT_TIME",
    "FREQUENCY_LIMIT_TIME",
    "POWER_A_REACTIVE", "POWER_B_REACTIVE", "POWER_C_REACTIVE", "POWER_REACTIVE",
    "POWER_A_FULL", "POWER_B_FULL", "POWER_C_FULL", "POWER_FULL",
    "POWER_MAX", "POWER_MAX_N", "TAMPER_TIME",
};

// CE303, read in group requests.
const ValueRow kCE303GroupValueCmds[] = {
    // value name         word    arg     convert
    {"VOLTAGE_A",  {"4001", kNoArg}, idx(0)},
    {"VOLTAGE_B",  {"4001", kNoArg}, idx(1)},
    {"VOLTAGE_C",  {"4001", kNoArg}, idx(2)},
    {"CURRENT_A",  {"4002", kNoArg}, idx(0)},
    {"CURRENT_B",  {"4002", kNoArg}, idx(1)},
    {"CURRENT_C",  {"4002", kNoArg}, idx(2)},
    {"POWER_A",    {"4003", "F"},    idx(0)},
    {"POWER_B",    {"4003", "F"},    idx(1)},
    {"POWER_C",    {"4003", "F"},    idx(2)},
    {"POWER",      {"4003", "F"},    idx(3)},
    {"COS_A",      {"4007", "F"},    idx(0)},
    {"COS_B",      {"4007", "F"},    idx(1)},
    {"COS_C",      {"4007", "F"},    idx(2)},
    {"COS",        {"4007", "F"},    idx(3)},
    {"ENERGY",     {"1001", "1F"},   idx(0)},
    {"ENERGY_T1",  {"1001", "1F"},   idx(1)},
    {"ENERGY_T2",  {"1001", "1F"},   idx(2)},
    {"ENERGY_T3",  {"1001", "1F"},   idx(3)},
    {"ENERGY_T4",  {"1001", "1F"},   idx(4)},
    {"FREQUENCY",  {"400D", kNoArg}, idx(0)},
    {"DATE_TIME",  {"0001", kNoArg}, kDateTime},
    {"SERIAL",     {"5003", kNoArg}, idx(0)},
};

// CE303, read one command at a time: the journals and the maximum power.
const ValueRow kCE303ValueCmds[] = {
    {"SHEDULE_CORRECTION_TIME",    {"ACCES", kNoArg}, history(8, false)},
    {"SHUTDOWN_TIME",              {"PHASE", kNoArg}, history(64, true)},
    {"PHASE_A_DISCONNECTION_TIME", {"PHASE", kNoArg}, history(1, false)},
    {"PHASE_B_DISCONNECTION_TIME", {"PHASE", kNoArg}, history(2, false)},
    {"PHASE_C_DISCONNECTION_TIME", {"PHASE", kNoArg}, history(4, false)},
    {"VOLTAGE_A_HIGH_LIMIT_TIME",  {"JOVER", kNoArg}, history(8, false)},
    {"VOLTAGE_B_HIGH_LIMIT_TIME",  {"JOVER", kNoArg}, history(16, false)},
    {"VOLTAGE_C_HIGH_LIMIT_TIME",  {"JOVER", kNoArg}, history(32, false)},
    {"VOLTAGE_A_LOW_LIMIT_TIME",   {"JOVER", kNoArg}, history(1, false)},
    {"VOLTAGE_B_LOW_LIMIT_TIME",   {"JOVER", kNoArg}, history(2, false)},
    {"VOLTAGE_C_LOW_LIMIT_TIME",   {"JOVER", kNoArg}, history(4, false)},
    {"POWER_MAX",                  {"MAXPE", kNoArg}, idx(0)},
    {"POWER_MAX_N",                {"MAXPE", kNoArg}, idx(1)},
};

// CE304, read one command at a time.
const ValueRow kCE304ValueCmds[] = {
    {"VOLTAGE_A",                  {"VOLTA", kNoArg}, idx(0)},
    {"VOLTAGE_B",                  {"VOLTA", kNoArg}, idx(1)},
    {"VOLTAGE_C",                  {"VOLTA", kNoArg}, idx(2)},
    {"CURRENT_A",                  {"CURRE", kNoArg}, idx(0)},
    {"CURRENT_B",                  {"CURRE", kNoArg}, idx(1)},
    {"CURRENT_C",                  {"CURRE", kNoArg}, idx(2)},
    {"POWER_A",                    {"POWEP", kNoArg}, idx(0)},
    {"POWER_B",                    {"POWEP", kNoArg}, idx(1)},
    {"POWER_C",                    {"POWEP", kNoArg}, idx(2)},
    {"POWER",                      {"POWEP", kNoArg}, idx(3)},
    {"POWER_A_REACTIVE",           {"POWEQ", kNoArg}, idx(0)},
    {"POWER_B_REACTIVE",           {"POWEQ", kNoArg}, idx(1)},
    {"POWER_C_REACTIVE",           {"POWEQ", kNoArg}, idx(2)},
    {"POWER_REACTIVE",             {"POWEQ", kNoArg}, idx(3)},
    {"POWER_A_FULL",               {"POWES", kNoArg}, idx(0)},
    {"POWER_B_FULL",               {"POWES", kNoArg}, idx(1)},
    {"POWER_C_FULL",               {"POWES", kNoArg}, idx(2)},
    {"POWER_FULL",                 {"POWES", kNoArg}, idx(3)},
    {"COS_A",                      {"COS_f", kNoArg}, idx(0)},
    {"COS_B",                      {"COS_f", kNoArg}, idx(1)},
    {"COS_C",                      {"COS_f", kNoArg}, idx(2)},
    {"COS",                        {"COS_f", kNoArg}, idx(3)},
    {"ENERGY",                     {"ENT01", kNoArg}, idx(0)},
    {"ENERGY_T1",                  {"ENT01", kNoArg}, idx(1)},
    {"ENERGY_T2",                  {"ENT01", kNoArg}, idx(2)},
    {"ENERGY_T3",                  {"ENT01", kNoArg}, idx(3)},
    {"ENERGY_T4",                  {"ENT01", kNoArg}, idx(4)},
    {"FREQUENCY",                  {"FREQU", kNoArg}, idx(0)},
    {"DATE_TIME",                  {"WATCH", kNoArg}, kWatch},
    {"SERIAL",                     {"SNUMB", kNoArg}, idx(0)},
    {"SHEDULE_CORRECTION_TIME",    {"MAG02", kNoArg}, mag(2)},
    {"SHUTDOWN_TIME",              {"LOG16", kNoArg}, kLog},
    {"PHASE_A_DISCONNECTION_TIME", {"MAG03", kNoArg}, mag(1)},
    {"PHASE_B_DISCONNECTION_TIME", {"MAG03", kNoArg}, mag(2)},
    {"PHASE_C_DISCONNECTION_TIME", {"MAG03", kNoArg}, mag(4)},
    {"VOLTAGE_A_HIGH_LIMIT_TIME",  {"MAG03", kNoArg}, mag(64)},
    {"VOLTAGE_B_HIGH_LIMIT_TIME",  {"MAG03", kNoArg}, mag(128)},
    {"VOLTAGE_C_HIGH_LIMIT_TIME",  {"MAG03", kNoArg}, mag(256)},
    {"VOLTAGE_A_LOW_LIMIT_TIME",   {"MAG03", kNoArg}, mag(8)},
    {"VOLTAGE_B_LOW_LIMIT_TIME",   {"MAG03", kNoArg}, mag(16)},
    {"VOLTAGE_C_LOW_LIMIT_TIME",   {"MAG03", kNoArg}, mag(32)},
    {"FREQUENCY_LIMIT_TIME",       {"MAG03", kNoArg}, mag(512)},
    {"TAMPER_TIME",                {"LSE02", kNoArg}, lse(-35)},
    {"POWER_MAX",                  {"MAX01", kNoArg}, kMax},
};

// N is deduced from the array, so the row count follows the table when rows are added or removed.
template <size_t N>
RowTable table(const ValueRow (&rows)[N]) {
  return RowTable{rows, N};
}

}  // namespace

// A name in this list need not have a row for each model: FREQUENCY_LIMIT_TIME is found only for
// the CE304 and POWER_MAX_N only for the CE303.
const std::vector<std::string>& available_value_names() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const std::vector<std::string> names(std::begin(kAvailableValueNames), std::end(kAvailableValueNames));
  return names;
}

// Group replies are filed by the word alone, so a word must keep a single argument throughout this
// table. A second argument for "4003" would put both replies into one array and shift the idx
// positions.
RowTable ce303_group_value_cmds() { return table(kCE303GroupValueCmds); }
// No name here also appears in the group table, so a CE303 value has one row at most across the
// two.
RowTable ce303_value_cmds() { return table(kCE303ValueCmds); }
// DATE_TIME uses kWatch here and not kDateTime, because the WATCH reply is split at commas while
// the CE303 reply is cut at fixed offsets.
RowTable ce304_value_cmds() { return table(kCE304ValueCmds); }

}  // namespace emeter
