/*
 * Checks the constant CE303 and CE304 tables through their public accessors: how many rows each
 * holds, how many rows share one command, and which conversion rule selected rows carry. The
 * expected counts and positions are literals, so a row added to or taken from a table has to be
 * matched here.
 */
#include "devices/electricity_meter/value_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace emeter {
namespace {

// Rows per command ("word(arg)").
std::map<std::string, int> shares(const RowTable& t) {
  // The key joins word and argument, so ('4003', 'F') counts under "4003(F)" and a command without
  // an argument under "VOLTA()". Rows that fall on one key are the rows served by one exchange.
  std::map<std::string, int> out;
  for (const ValueRow& r : t) ++out[std::string(r.cmd.name) + "(" + r.cmd.arg_text() + ")"];
  return out;
}

TEST(ValueTables, RowsAndSharedCommands) {
  EXPECT_EQ(available_value_names().size(), 46u);
  EXPECT_EQ(std::set<std::string>(available_value_names().begin(), available_value_names().end()).size(), 46u);
  // Positions are checked because the list order is the order in which names are offered.
  EXPECT_EQ(available_value_names()[22], "ID");
  EXPECT_EQ(available_value_names()[23], "SHEDULE_CORRECTION_TIME");
  EXPECT_EQ(ce303_group_value_cmds().size, 22u);
  EXPECT_EQ(ce303_value_cmds().size, 13u);
  EXPECT_EQ(ce304_value_cmds().size, 44u);

  // Whole maps are compared, so an extra command fails as well as a missing one. The shares add up
  // to the table size: 3+3+4+4+5+1+1+1 = 22.
  EXPECT_EQ(shares(ce303_group_value_cmds()),
            (std::map<std::string, int>{{"4001()", 3}, {"4002()", 3}, {"4003(F)", 4}, {"4007(F)", 4},
                                        {"1001(1F)", 5}, {"400D()", 1}, {"0001()", 1}, {"5003()", 1}}));
  EXPECT_EQ(shares(ce303_value_cmds()),
            (std::map<std::string, int>{{"ACCES()", 1}, {"PHASE()", 4}, {"JOVER()", 6}, {"MAXPE()", 2}}));
  // The shares checked below cover 10+5+16+6 = 37 of the 44 rows in 8 of the 15 commands, which
  // leaves exactly one row for each of the other 7 commands.
  const auto ce304 = shares(ce304_value_cmds());
  EXPECT_EQ(ce304.size(), 15u);
  EXPECT_EQ(ce304.at("MAG03()"), 10);
  EXPECT_EQ(ce304.at("ENT01()"), 5);
  for (const char* c : {"POWEP()", "POWEQ()", "POWES()", "COS_f()"}) EXPECT_EQ(ce304.at(c), 4) << c;
  for (const char* c : {"VOLTA()", "CURRE()"}) EXPECT_EQ(ce304.at(c), 3) << c;

  // Every row names a listed value; "ID" has no row anywhere.
  const std::set<std::string> listed(available_value_names().begin(), available_value_names().end());
  for (RowTable t : {ce303_group_value_cmds(), ce303_value_cmds(), ce304_value_cmds()}) {
    for (const ValueRow& r : t) EXPECT_TRUE(listed.count(r.value_name)) << r.value_name;
    EXPECT_EQ(t.find("ID"), nullptr);
  }
  // A name may exist for one meter only: TAMPER_TIME has no CE303 row, yet the next test finds it
  // for the CE304.
  for (const char* n : {"FREQUENCY_LIMIT_TIME", "TAMPER_TIME", "POWER_FULL", "POWER_A_REACTIVE"}) {
    EXPECT_EQ(ce303_group_value_cmds().find(n), nullptr) << n;
    EXPECT_EQ(ce303_value_cmds().find(n), nullptr) << n;
  }
  EXPECT_EQ(ce304_value_cmds().find("POWER_MAX_N"), nullptr);
}

TEST(ValueTables, ConversionsOfNotableRows) {
  int inverted = 0;
  for (const ValueRow& r : ce303_value_cmds()) inverted += r.convert.kind == Convert::kHistory && r.convert.inv;
  EXPECT_EQ(inverted, 1);
  EXPECT_TRUE(ce303_value_cmds().find("SHUTDOWN_TIME")->convert.inv);

  const ValueRow* tamper = ce304_value_cmds().find("TAMPER_TIME");
  EXPECT_EQ(tamper->convert.kind, Convert::kLse);
  EXPECT_EQ(tamper->convert.bitmask, -35);
  EXPECT_EQ(tamper->convert.repr(), "find_record_in_LSE(-35)");
  EXPECT_EQ(ce303_value_cmds().find("VOLTAGE_A_LOW_LIMIT_TIME")->convert.bitmask, 1);
  EXPECT_STREQ(ce303_value_cmds().find("PHASE_A_DISCONNECTION_TIME")->cmd.name, "PHASE");
  EXPECT_EQ(ce304_value_cmds().find("POWER_MAX")->convert.kind, Convert::kMax);
  // The same value name can need different rules: the CE303 row takes the command's first value,
  // and an index rule prints as the bare number.
  EXPECT_EQ(ce303_value_cmds().find("POWER_MAX")->convert.repr(), "0");
  EXPECT_EQ(ce303_group_value_cmds().find("DATE_TIME")->convert.kind, Convert::kDateTime);
  EXPECT_EQ(ce304_value_cmds().find("DATE_TIME")->convert.kind, Convert::kWatch);
  EXPECT_EQ(ce304_value_cmds().find("ENERGY_T4")->convert.index, 4);
  EXPECT_EQ(ce303_group_value_cmds().find("POWER")->cmd.repr(), "('4003', 'F')");
  EXPECT_EQ(ce304_value_cmds().find("COS")->cmd.repr(), "('COS_f',)");

  Json::Value three(Json::arrayValue);
  for (const char* v : {"1", "2", "3"}) three.append(v);
  // VOLTAGE_C picks the third value, so "1", "2", "3" gives "3".
  EXPECT_EQ(ce304_value_cmds().find("VOLTAGE_C")->convert.apply(three), "3");
  EXPECT_THROW(ce304_value_cmds().find("POWER")->convert.apply(three), std::exception);
}

}  // namespace
}  // namespace emeter
