#include "execute_cmd.h"

#include <gtest/gtest.h>

#include <system_error>

namespace host {
namespace {

TEST(ExecuteCmd, ExitCodeOutputAndArguments) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Both output streams land in the one text; the exit code comes back as it is.
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n"},
      // Arguments go unchanged, an empty one included, and no shell sees them.
      {{"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a", "", "$HOME;x"}, 0, "[a][][$HOME;x]"},
      // A signal gives minus its number.
      {{"/bin/sh", "-c", "kill -9 $$"}, -9, ""},
      // Standard input is empty, not the caller's.
      {{"/bin/sh", "-c", "cat; echo done"}, 0, "done\n"},
  };
  for (const auto& c : cases) {
    const CmdResult r = execute_cmd(c.argv);
    EXPECT_EQ(r.code, c.code) << c.argv.back();
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
}

TEST(ExecuteCmd, ExtraEnvironmentReachesTheChildOnly) {
  const CmdResult r = execute_cmd({"/bin/sh", "-c", "printf '%s|%s' \"$CTL_T_A\" \"$PATH\""},
                                  {{"CTL_T_A", "x y"}});
  EXPECT_EQ(r.out, std::string("x y|") + getenv("PATH"));
  EXPECT_EQ(getenv("CTL_T_A"), nullptr);
}

TEST(ExecuteCmd, MissingProgramThrows) {
  EXPECT_THROW(execute_cmd({"/nonexistent/program"}), std::system_error);
}

}  // namespace
}  // namespace host
