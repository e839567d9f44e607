/*
 * Checks the pure command functions with no service behind them. A list of lines and starting
 * flags runs through apply_update_command with a callback that records aliases, and both the
 * returned flag and the recorded aliases are compared with the entry. A second test feeds the
 * result of one call into the next to show that the final flag is the same in either order, and
 * the last one checks how a flag is printed.
 */
#include "services/agentx/agentx_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agentx {
namespace {

using ::testing::ElementsAreArray;

TEST(UpdateCommand, RaisesTheFlagAndMarksRowsAsTheTableSays) {
  struct Case {
    const char* line;
    int before;
    int after;
    std::vector<std::string> marked;
  } cases[] = {
      {"all", FLAG_NONE, FLAG_UPDATE_ALL, {}},
      {"all", FLAG_UPDATE_CNT_STATE, FLAG_UPDATE_ALL, {}},
      {"all x y", FLAG_UPDATE_VALUES, FLAG_UPDATE_ALL, {}},
      {"sensor CNT", FLAG_NONE, FLAG_UPDATE_CNT_STATE, {"CNT"}},
      {"sensor CNT", FLAG_UPDATE_VALUES, FLAG_UPDATE_CNT_STATE, {"CNT"}},
      {"sensor CNT", FLAG_UPDATE_CNT_STATE, FLAG_UPDATE_CNT_STATE, {"CNT"}},
      {"sensor T1", FLAG_NONE, FLAG_UPDATE_VALUES, {"T1"}},
      {"sensor T1", FLAG_UPDATE_VALUES, FLAG_UPDATE_VALUES, {"T1"}},
      {"sensor T1", FLAG_UPDATE_CNT_STATE, FLAG_UPDATE_CNT_STATE, {"T1"}},
      {"sensor T1", FLAG_UPDATE_ALL, FLAG_UPDATE_ALL, {}},
      {"sensor CNT", FLAG_UPDATE_ALL, FLAG_UPDATE_ALL, {}},
      {"sensor", FLAG_UPDATE_ALL, FLAG_UPDATE_ALL, {}},
      // Sensors may have no alias: "sensor" alone marks the row of the empty alias.
      {"sensor", FLAG_NONE, FLAG_UPDATE_VALUES, {""}},
      // Fields after the second are ignored; every single blank separates.
      {"sensor T1 extra words", FLAG_NONE, FLAG_UPDATE_VALUES, {"T1"}},
      {"sensor  T1", FLAG_NONE, FLAG_UPDATE_VALUES, {""}},
      // Exact comparison, case included.
      {"sensor cnt", FLAG_NONE, FLAG_UPDATE_VALUES, {"cnt"}},
      {"ALL", FLAG_NONE, FLAG_NONE, {}},
      {"Sensor T1", FLAG_UPDATE_VALUES, FLAG_UPDATE_VALUES, {}},
      {"sensors T1", FLAG_NONE, FLAG_NONE, {}},
      {"reboot", FLAG_UPDATE_CNT_STATE, FLAG_UPDATE_CNT_STATE, {}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so an alias recorded by an earlier line cannot satisfy a later one.
    std::vector<std::string> marked;
    const int after =
        apply_update_command(c.line, c.before, [&](const std::string& a) { marked.push_back(a); });
    EXPECT_EQ(after, c.after) << "'" << c.line << "' from " << c.before;
    // The comparison covers the number of calls too: an empty expected list passes only if the
    // callback never ran, as for "sensor T1" while a full refresh is pending.
    EXPECT_THAT(marked, ElementsAreArray(c.marked)) << "'" << c.line << "' from " << c.before;
  }
}

TEST(UpdateCommand, OrderOfOrdinaryAndControllerLinesDoesNotMatter) {
  auto ignore = [](const std::string&) {};
  // Starting at 0, the ordinary line gives 1 and the controller line raises that to 2.
  EXPECT_EQ(apply_update_command("sensor CNT", apply_update_command("sensor T1", FLAG_NONE, ignore), ignore),
            FLAG_UPDATE_CNT_STATE);
  // Reversed, the flag is already 2 and the ordinary line must not lower it to 1.
  EXPECT_EQ(apply_update_command("sensor T1", apply_update_command("sensor CNT", FLAG_NONE, ignore), ignore),
            FLAG_UPDATE_CNT_STATE);
}

TEST(UpdateCommand, FlagText) {
  EXPECT_EQ(flag_text(FLAG_NONE), "None");
  EXPECT_EQ(flag_text(FLAG_UPDATE_ALL), "3");
}

}  // namespace
}  // namespace agentx
