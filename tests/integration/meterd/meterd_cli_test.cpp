// Runs the meterd program with option lines and checks texts and exit statuses.
#include <gtest/gtest.h>

#include "tests/integration/meterd/test_process.h"
#include "tests/support/test_tempdir.h"

namespace {

// Everything after the program path in the usage text. It is compared as a whole, so a changed
// space or line break in the program's help fails the tests.
const std::string kUsageTail =
    " [options]\n"
    "    -r  --release               Version of the program.\n"
    "    -h  --help                  Display this usage.\n"
    "    -d  --daemon                Daemon mode.\n"
    "    -v  --verbose <level>       Verbose logs level.\n"
    "        logs levels:\n"
    "             0 (TL_EMERG)   system is unusable;\n"
    "             1 (TL_ALERT)   action must be taken immediately;\n"
    "             2 (TL_CRIT)    critical conditions;\n"
    "             3 (TL_ERR)     error conditions;\n"
    "             4 (TL_WARNING) warning conditions;\n"
    "             5 (TL_NOTICE)  normal, but significant, condition;\n"
    "             6 (TL_INFO)    informational message (default);\n"
    "             7 (TL_DEBUG)   debug-level message.\n"
    "    -e  --stderr                Redirect the log messages to stderr.\n"
    "    -i  --id                    ID of HeatMeter.\n"
    "    -l  --logname               Full name (with the path) to the log file. Does not make sense if there "
    "\"-e\".\n"
    "    -s  --logsize               Max size of log file (in bytes). After reach log file erase. 0 - unlimit\n";

struct Outcome {
  int status;
  std::string out, err;
};

// Takes the arguments by value because the program path is put in front of them. The output is
// read only after the wait, so it is complete.
Outcome run(std::vector<std::string> args) {
  TempDir tmp;
  args.insert(args.begin(), METERD_BINARY);
  // A closed configuration port and a private root: a run that got past the options
  // would block on the fetch, not touch the machine.
  Process p(args, {"CTL_ROOT=" + tmp.path(), "CTL_PORT_HMCONFIG=1"}, tmp.path() + "/out", tmp.path() + "/err");
  int st = p.wait(10);
  return {st, p.out(), p.err()};
}

// Built from kUsageTail, which must stay defined above it: constants in one source file are
// initialised in order. The path is the one run() passes as the program's first argument.
const std::string kUsage = std::string("Usage: ") + METERD_BINARY + kUsageTail;

TEST(MeterdCli, VersionAndHelp) {
  // A version request wins even after a meter id or the unknown option -x. Standard error is left
  // unchecked here.
  for (auto args : std::vector<std::vector<std::string>>{{"-r"}, {"--release"}, {"-i", "5", "-r"}, {"-x", "-r"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "version 1.3.35 (2017.06.05)\n");
  }
  Outcome h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, kUsage);
}

TEST(MeterdCli, NoMeterId) {
  // With -d too, the launched process itself must return status 1 and the message.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-d"}, {"-v", "3"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nmain: Do not set any ID of HeatMeter!\n\n");
    EXPECT_EQ(r.out, "");  // no usage text here
  }
}

TEST(MeterdCli, OptionArguments) {
  const std::string level = "\nmain: Unacceptable logs level!\n\n";
  const std::string size = "\nmain: Unacceptable max logfile size!\n\n";
  const std::string name = "\nmain: Error logs file name!\n\n";
  const std::string id = "\nmain: Unacceptable ID of HeatMeter!\n\n";
  // Options take effect from left to right: "-v 8 -h" fails on the level, while "-h -v 8" prints
  // the help and ends before the level is seen. The trailing -r lets accepted values end with
  // status 0 without a meter. An empty level passes but "3x" does not, and a size of -5 passes but
  // "100k" does not.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-v", "7", "-r"}, 0, ""},
      {{"-v", "0", "-r"}, 0, ""},
      {{"-v", "", "-r"}, 0, ""},
      {{"--verbose=5", "-r"}, 0, ""},
      {{"-v", "8", "-r"}, 1, level},
      {{"-v", "-1", "-r"}, 1, level},
      {{"-v", "3x", "-r"}, 1, level},
      {{"-v", "x", "-r"}, 1, level},
      {{"-v", "8", "-h"}, 1, level},
      {{"-h", "-v", "8"}, 0, ""},
      {{"-s", "100k", "-r"}, 1, size},
      {{"-s", "-5", "-r"}, 0, ""},
      {{"-l", "", "-r"}, 1, name},
      {{"-i", "../etc", "-r"}, 1, id},
      {{"-i", "a/b"}, 1, id},
  };
  for (const Case& c : cases) {
    std::string line;
    // Brackets keep an empty argument visible in the trace, as in [-v][][-r].
    for (const auto& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // A refused value prints the usage on standard output besides its message on standard error,
    // unlike a missing meter id.
    if (c.status == 1) {
      EXPECT_EQ(r.out, kUsage);
    }
  }
}

}  // namespace
