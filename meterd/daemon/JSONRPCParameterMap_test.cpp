/*
 * Pins the name table, its key layout, the day arithmetic and the copying of a value record, so
 * that a change to the output vocabulary shows up as a failed test. The map tests read the global
 * map as static initialisation left it.
 */
#include "meterd/daemon/JSONRPCParameterMap.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

std::string name_of(int param, int kind) {
  auto it = JSONRPC_param_view_map.find(view_key(param, kind));
  return it == JSONRPC_param_view_map.end() ? "<none>" : it->second;
}

TEST(ViewMap, HoldsExactlyTheVocabulary) {
  // 118 names come from the quantity rows, 17 from the system list, and TSMode makes 136.
  EXPECT_EQ(JSONRPC_param_view_map.size(), 136u);
  struct Case {
    int param, kind;
    const char* name;
  } cases[] = {
      {0, 0, "Q1"},        {0, 4, "<none>"},   {14, 4, "A28"},   {14, 5, "A56"},
      {14, 0, "ER"},       {15, 4, "_A57"},    {15, 5, "<none>"}, {16, 4, "F57"},
      {8, 7, "tx"},        {8, 1, "<none>"},   {17, 1, "IE1"},   {17, 2, "A29"},
      {17, 3, "A1"},       {17, 4, "A2"},      {17, 5, "A30"},   {17, 8, "A70"},
      {24, 8, "A77"},      {29, 1, "<none>"},  {29, 2, "A69"},   {29, 5, "A55"},
      {31, 7, "MeterManufacturer"}, {46, 7, "Connected"}, {47, 7, "SC"},
      {55, 7, "TSMode"},   {48, 9, "DN1"},     {54, 9, "M2min"}, {56, 0, "F1C"},
      {56, 1, "F1I"},      {57, 4, "F2H"},     {57, 5, "F2D"},   {13, 5, "A81"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(c.param, c.kind), c.name) << c.param << "/" << c.kind;
  // The kind sits above the low 16 bits: 4 * 65536 + 14 = 262158.
  EXPECT_EQ(view_key(14, 4), 262158);
  EXPECT_EQ(view_key(46, 7), 458798);
  for (int kind = 0; kind < 10; ++kind) EXPECT_EQ(name_of(30, kind), "<none>");
  for (const auto& kv : JSONRPC_param_view_map) EXPECT_NE(kv.first >> 16, 6) << kv.second;
}

// emplace() does not insert a name that is already there and returns false, so two pairs that
// would share one output name fail here.
TEST(ViewMap, NamesAreUnique) {
  std::map<std::string, int> seen;
  for (const auto& kv : JSONRPC_param_view_map) EXPECT_TRUE(seen.emplace(kv.second, kv.first).second) << kv.second;
}

TEST(Timestamps, MaxTimeDayIsStartOfPreviousLocalDay) {
  setenv("TZ", "Europe/Moscow", 1);  // UTC+3, no DST since 2014
  // localtime_r need not reread TZ by itself, so tzset() applies the change, here and after the
  // reset below.
  tzset();
  Timestamps t;
  // 2024-03-10 00:30 local = 2024-03-09 21:30 UTC
  t.m_meterTime = 1710019800;
  EXPECT_EQ(t.GetMaxTimeDay(), 1709931600);  // 2024-03-09 00:00 local
  unsetenv("TZ");
  tzset();
}

TEST(OneParameter, CopiesEveryField) {
  OneParameterFromHCD p(JP_T1, JPT_CURRENT, "12.5", "C", OPC_GOOD, 3, 1, 1000);
  EXPECT_TRUE(p.extra.empty());
  p.extra = "x";
  OneParameterFromHCD q = p;
  EXPECT_EQ(q.param, JP_T1);
  EXPECT_EQ(q.value, "12.5");
  EXPECT_EQ(q.unit, "C");
  EXPECT_EQ(q.quality, OPC_GOOD);
  EXPECT_EQ(q.errorCode, 3);
  EXPECT_EQ(q.system, 1);
  EXPECT_EQ(q.time, 1000);
  EXPECT_EQ(q.extra, "x");
}

}  // namespace
