/*
 * Runs execute_cmd on real programs, mostly one-line shell scripts, and checks the code and text
 * that come back. The cases cover programs that cannot be started, line ends, signals, input in
 * both small and large amounts, and what the child inherits from the caller: descriptors,
 * environment and arguments.
 */
#include "base/execute_cmd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "tests/support/test_tempdir.h"

namespace {

using host::execute_cmd;

TEST(ExecuteCmd, ProgramThatCannotBeStartedGives127AndTheSystemText) {
  host::CmdResult r = execute_cmd({"/nonexistent/program", "x"});
  EXPECT_EQ(r.code, 127);
  EXPECT_NE(r.output.find("No such file or directory"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("/nonexistent/program"), std::string::npos) << r.output;
}

// A program that cannot be executed is told before it is started, with the error execve
// would give, also where posix_spawn could only report it by the child's exit status 127;
// a program that ran and ended with 127 keeps its own output.
TEST(ExecuteCmd, WhatCannotBeExecutedIsToldFromAProgramThatEndsWith127) {
  TempDir dir;
  const std::string plain = dir.path() + "/plain", script = dir.path() + "/ends-127";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  std::ofstream(script) << "#!/bin/sh\necho ran\nexit 127\n";
  // chmod sets the modes whatever the umask is. The text of `plain` is a valid script, so the
  // missing execute bits alone cause EACCES, for root as well.
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const struct {
    std::string path;
    int error;
    const char* output;
  } cases[] = {
      {dir.path() + "/missing", ENOENT, "No such file or directory: '"},
      {dir.path() + "/missing/below", ENOENT, "No such file or directory: '"},
      {plain + "/below", ENOTDIR, "Not a directory: '"},
      {dir.path(), EACCES, "Permission denied: '"},
      {plain, EACCES, "Permission denied: '"},
      {script, 0, "ran\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::exec_error(c.path), c.error) << c.path;
    const host::CmdResult r = execute_cmd({c.path});
    // The script that ran and the programs that could not be started share the code 127; the start
    // of the output is what tells them apart.
    EXPECT_EQ(r.code, 127) << c.path;
    EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << c.path << ": " << r.output;
  }
}

// The doubled backslashes leave \r and \n as text in the script, and the shell's printf turns them
// into the bytes under test.
TEST(ExecuteCmd, StandardErrorJoinsOutputAndLineEndsBecomeLineFeeds) {
  struct Case {
    const char* script;
    int code;
    const char* output;
  } cases[] = {
      {"printf 'one\\r\\ntwo\\r\\n' >&2; exit 3", 3, "one\ntwo\n"},
      {"printf 'a\\rb\\r'", 0, "a\nb\n"},
      {"printf 'out\\n'; printf 'err\\n' >&2", 0, "out\nerr\n"},
      {"printf 'x\\r\\r\\ny'", 0, "x\n\ny"},
  };
  for (const Case& c : cases) {
    host::CmdResult r = execute_cmd({"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
  }
}

// $$ is the shell's own process number, so the signal ends the direct child and shows in its wait
// status.
TEST(ExecuteCmd, SignalGivesTheNegativeSignalNumber) {
  EXPECT_EQ(execute_cmd({"/bin/sh", "-c", "kill -TERM $$"}).code, -SIGTERM);
}

TEST(ExecuteCmd, InputIsWrittenThenClosedAndLargeInputAndOutputDoNotBlock) {
  EXPECT_EQ(execute_cmd({"/bin/cat"}, std::string("hello\n")).output, "hello\n");
  // Without input the child's standard input is closed at once: cat ends.
  EXPECT_EQ(execute_cmd({"/bin/cat"}).output, "");
  // More than any pipe buffer in both directions at once.
  std::string big(1 << 20, 'z');
  // cat writes back while it reads. Had the caller written the whole 1 MiB before reading, both
  // sides would wait on full pipes.
  host::CmdResult r = execute_cmd({"/bin/cat"}, big);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output.size(), big.size());
}

TEST(ExecuteCmd, ChildThatDoesNotReadItsInputDoesNotFailTheCall) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test
  // program. Ignored, it leaves write to fail with EPIPE. The setting stays for tests that run
  // later in this process.
  signal(SIGPIPE, SIG_IGN);
  host::CmdResult r = execute_cmd({"/bin/sh", "-c", "exit 4"}, std::string(1 << 20, 'q'));
  EXPECT_EQ(r.code, 4);
}

TEST(ExecuteCmd, ChildGetsNoDescriptorOfTheCallerBeyondTheStandardThree) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  // dup2 does not carry close-on-exec over to the copy, so 57 would reach the child unless the
  // spawn closed it. The fixed number lets the script name it.
  ASSERT_EQ(::dup2(fd, 57), 57);
  host::CmdResult r =
      execute_cmd({"/bin/sh", "-c", "if [ -e /proc/self/fd/57 ]; then echo open; else echo closed; fi"});
  ::close(57);
  ::close(fd);
  EXPECT_EQ(r.output, "closed\n");
}

TEST(ExecuteCmd, EmptyCommandIsRefused) {
  EXPECT_THROW(execute_cmd({}), std::invalid_argument);
}

TEST(ExecuteCmd, ExtraEnvironmentReachesTheChildOnly) {
  const host::CmdResult r = execute_cmd({"/bin/sh", "-c", "printf '%s|%s' \"$CTL_T_A\" \"$PATH\""},
                                        std::nullopt, {{"CTL_T_A", "x y"}});
  // PATH must come through unchanged, which shows that `env` is laid over the inherited
  // environment and does not replace it.
  EXPECT_EQ(r.output, std::string("x y|") + getenv("PATH"));
  EXPECT_EQ(getenv("CTL_T_A"), nullptr);
}

TEST(ExecuteCmd, ArgumentsGoUnchangedAndASignalGivesMinusItsNumber) {
  // "sh" becomes $0, so "$@" starts at "a". printf repeats its format for each argument: the empty
  // one shows as [], and $HOME;x stays literal because no shell parses it.
  host::CmdResult r = execute_cmd({"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a", "", "$HOME;x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "[a][][$HOME;x]");
  EXPECT_EQ(execute_cmd({"/bin/sh", "-c", "kill -9 $$"}).code, -9);
}

}  // namespace
