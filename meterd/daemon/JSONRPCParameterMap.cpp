/*
 * Maps each quantity and kind to its output name, and derives day boundaries from meter time. The
 * names sit in two constant tables, one row per quantity and a plain list of system values;
 * get_view_name() flattens both into one map keyed by view_key(), which fills
 * JSONRPC_param_view_map during static initialisation. A pair without a name gets no entry, so a
 * lookup must allow for a miss.
 */
#include "meterd/daemon/JSONRPCParameterMap.h"

#include <ctime>

namespace {

// The position in `names` is the kind, so a gap needs an explicit nullptr; a row that stops early
// has its remaining kinds set to nullptr by aggregate initialisation.
struct Row {
  int param;
  const char* names[10];  // by kind 0..9; nullptr: no key
};

// Kind 6 never has a name.
const Row kRows[] = {
    {0, {"Q1"}}, {1, {"Q2"}}, {2, {"Q3"}}, {3, {"M1"}}, {4, {"M2"}}, {5, {"M3"}},
    {6, {"T1", nullptr, nullptr, nullptr, "A20", "A48"}},
    {7, {"T2", nullptr, nullptr, nullptr, "A21", "A49"}},
    {8, {"T3", nullptr, nullptr, nullptr, "A22", "A50", nullptr, "tx"}},
    {9, {"P1", nullptr, nullptr, nullptr, "A17", "A45"}},
    {10, {"P2", nullptr, nullptr, nullptr, "A18", "A46"}},
    {11, {"P3", nullptr, nullptr, nullptr, "A19", "A47"}},
    {12, {"dP"}},
    {13, {"Ta", nullptr, nullptr, nullptr, "A80", "A81"}},
    {14, {"ER", nullptr, nullptr, nullptr, "A28", "A56"}},
    {15, {"EG", nullptr, nullptr, nullptr, "_A57"}},
    {16, {nullptr, nullptr, nullptr, nullptr, "F57"}},
    {17, {nullptr, "IE1", "A29", "A1", "A2", "A30", nullptr, nullptr, "A70"}},
    {18, {nullptr, "IT1", "A32", "A4", "A3", "A31", nullptr, nullptr, "A71"}},
    {19, {nullptr, "IQ1", "A34", "A6", "A5", "A33", nullptr, nullptr, "A72"}},
    {20, {nullptr, "IQ2", "A36", "A8", "A7", "A35", nullptr, nullptr, "A73"}},
    {21, {nullptr, "IQ3", "A38", "A10", "A9", "A37", nullptr, nullptr, "A74"}},
    {22, {nullptr, "IM1", "A40", "A12", "A11", "A39", nullptr, nullptr, "A75"}},
    {23, {nullptr, "IM2", "A42", "A14", "A13", "A41", nullptr, nullptr, "A76"}},
    {24, {nullptr, "IM3", "A44", "A16", "A15", "A43", nullptr, nullptr, "A77"}},
    {25, {nullptr, nullptr, "A65", "A60", "A23", "A51"}},
    {26, {nullptr, nullptr, "A66", "A61", "A24", "A52"}},
    {27, {nullptr, nullptr, "A67", "A62", "A25", "A53"}},
    {28, {nullptr, nullptr, "A68", "A63", "A26", "A54"}},
    {29, {nullptr, nullptr, "A69", "A64", "A27", "A55"}},
    {48, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "DN1"}},
    {49, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "DN2"}},
    {50, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "DN3"}},
    {51, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "M1max"}},
    {52, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "M2max"}},
    {53, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "M1min"}},
    {54, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "M2min"}},
    {56, {"F1C", "F1I", nullptr, nullptr, "F1H", "F1D"}},
    {57, {"F2C", "F2I", nullptr, nullptr, "F2H", "F2D"}},
};

// System values: kind 7 only.
const char* const kSystemNames[] = {
    "MeterManufacturer", "MeterModel", "Firmware", "SerialNumber", "PrDate", "PovDate",
    "NextPovDate", "TSType", "S", "SA1", "SA2", "SA3", "LastOff", "LastOn", "MDateTime",
    "Connected", "SC"};  // parameters 31..47

}  // namespace

std::map<int, std::string> get_view_name() {
  std::map<int, std::string> m;
  for (const Row& r : kRows)
    for (int kind = 0; kind < 10; ++kind)
      if (r.names[kind]) m[view_key(r.param, kind)] = r.names[kind];
  // The position in kSystemNames sets the parameter: i = 0 gives 31 and i = 16 gives 47, so a name
  // inserted in the middle would renumber those after it.
  for (int i = 0; i < 17; ++i) m[view_key(31 + i, JPT_SYSTEM)] = kSystemNames[i];
  // Added apart from the run above because 48..54 are taken by rows of kRows.
  m[view_key(55, JPT_SYSTEM)] = "TSMode";
  return m;
}

// The tables are constant-initialised and so ready when this runs. Static initialisers in other
// source files must not read the map, as the order between files is unspecified.
const std::map<int, std::string> JSONRPC_param_view_map = get_view_name();

long local_midnight(long t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 makes mktime work out whether daylight saving applies at midnight itself, which can differ
  // from the flag localtime_r set for `t`.
  tm.tm_isdst = -1;
  return static_cast<long>(mktime(&tm));
}

// With Moscow time, a meter time of 1710019800 (2024-03-10 00:30) has its midnight at 1710018000;
// less 86400 that gives 1709931600.
long Timestamps::GetMaxTimeDay() const { return local_midnight(m_meterTime) - 86400; }
