/*
 * Checks the root prefix and the port lookup through the public calls. Overrides are process-wide
 * state, so each test clears its own before it ends.
 */
#include "common/syspaths.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(SysPaths, RootIsPutInFrontAndTrailingSlashesDropped) {
  syspaths::set_root("/tmp/x/");
  EXPECT_EQ(syspaths::path("/mnt/config/startup_config.tar"), "/tmp/x/mnt/config/startup_config.tar");
  // An empty root still counts as set: CTL_ROOT is not read after this.
  syspaths::set_root("");
  EXPECT_EQ(syspaths::path("/mnt/config"), "/mnt/config");
}

TEST(SysPaths, PortOverrides) {
  struct Case { const char* env; int want; };
  for (const Case& c : {Case{nullptr, 4664}, Case{"5000", 5000}, Case{"0", 4664},
                        Case{"70000", 4664}, Case{"12ab", 4664}, Case{"", 4664}}) {
    if (c.env) setenv("CTL_PORT_TESTSVC", c.env, 1); else unsetenv("CTL_PORT_TESTSVC");
    EXPECT_EQ(syspaths::port("TESTSVC", 4664), c.want) << (c.env ? c.env : "(unset)");
  }
  syspaths::set_port("TESTSVC", 6000);
  EXPECT_EQ(syspaths::port("TESTSVC", 4664), 6000);
  // Zero erases the override; with the variable unset too, only the default is left.
  syspaths::set_port("TESTSVC", 0);
  unsetenv("CTL_PORT_TESTSVC");
  EXPECT_EQ(syspaths::port("TESTSVC", 4664), 4664);
}
