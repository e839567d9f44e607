// Runs the vistpoller program with command lines and checks its output, exit status,
// general log and the folders, links, items and locks it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/test_tempdir.h"
#include "tests/support/child_process.h"

namespace {

using std::chrono::seconds;


class VistpollerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::make_temp_dir("vistpoller_cli");
    mkdir((root + "/tmp").c_str(), 0755);
  }
  void TearDown() override { testsupport::remove_tree(root); }

  struct Outcome {
    int status;
    std::string output;
  };
  // A closed configuration port: a run that got as far as the fetch would fail, not hang.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), VISTPOLLER_BINARY);
    testsupport::ChildProcess p(args, {{"CTL_ROOT", root}, {"CTL_PORT_HMCONFIG", "1"}, {"TZ", "UTC0"}});
    const int status = p.wait(std::chrono::milliseconds(20000));
    return {status, p.output()};
  }
  // The general log with the time prefixes checked and taken off.
  std::vector<std::string> generalLog() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(root + "/tmp/uni_logs.general.txt"));
    std::string line;
    const std::regex prefix(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d : )");
    while (std::getline(in, line)) {
      if (line.compare(0, 8, "#define ") != 0) {
        EXPECT_TRUE(std::regex_search(line, prefix)) << line;
      }
      lines.push_back(std::regex_replace(line, prefix, ""));
    }
    return lines;
  }
  std::string root;
};

const std::vector<std::string> kDefines = {
    "#define INIT_FALSE: -2", "#define INIT_HELP: -1", "#define INIT_NORMAL: 0", "#define INIT_VERSION: 2",
    "#define INIT_SINGLEBUS: 3"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(VistpollerCli, VersionPrintsBothLinesAndLogsTheStartUp) {
  const std::string stale = root + "/tmp/uni_logs.general.txt";
  std::ofstream(stale) << "the previous run's lines\n";
  Outcome r = run({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "2.1.14_26592\niteration delay = 0 minutes, off\n");
  EXPECT_EQ(generalLog(), concat(concat({"Run = 2"}, kDefines), {"Parse uuid...", "Parse uuid success",
                                                                "Init directories...", "Init directories success"}));
  EXPECT_FALSE(path_exists(root + "/mnt"));
}

TEST_F(VistpollerCli, BadSyntaxAndUnknownMeterNamesEndWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int mode;
  } cases[] = {
      {{}, "Error: bad syntax\n", -2},
      {{"VIST", "-x", "a"}, "Error: bad syntax\n", -1},
      {{"VIST", "-r"}, "Error: bad syntax\n", 0},  // normal mode without a meter
      {{"x", "-j"}, "Error: bad syntax\n", 3},
      {{"-r", "VIST", "a"}, "ups..\n", 0},  // the meter name is "-r"
      {{"VISTMODBUS", "-r", "a"}, "ups..\n", 0},  // names are matched exactly
      {{"vist", "-r", "a"}, "ups..\n", 0},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, c.output);
    const std::vector<std::string> log = generalLog();
    const std::string runLine = "Run = " + std::to_string(c.mode);
    EXPECT_NE(std::find(log.begin(), log.end(), runLine), log.end()) << runLine;
    if (c.output == "ups..\n") {
      EXPECT_EQ(log.back(), "Heat meter not definded. Exit.");
    }
  }
}

TEST_F(VistpollerCli, MakesEveryMetersTreeOnceAndRemovesDriverLocks) {
  std::ofstream(root + "/tmp/DRV_LCK_a") << "";
  std::ofstream(root + "/tmp/DRV_LCK_b") << "";
  std::ofstream(root + "/tmp/RPRT_LCK_a") << "";
  Outcome r = run({"x", "-r", "a", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ups..\n");
  EXPECT_EQ(generalLog(),
            concat(concat({"Heat meter name = x", "Run = 0"}, kDefines),
                   {"Parse uuid...", "Add uuid: a", "Add uuid: b", "Parse uuid success", "Init directories...",
                    "Init directories success", "Run init... ", "Heat meter not definded. Exit."}));
  auto check = [&] {
    for (const char* u : {"a", "b"}) {
      int dirs = 0;
      for (int n = 1; n <= 6; ++n) {
        const std::string s = root + "/mnt/storage/" + u + "/" + std::to_string(n);
        for (const std::string& d : {s + "/tc_archives", s + "/tmp_archives", s + "/tc_tmp_archives",
                                     root + "/tmp/" + u + "/" + std::to_string(n) + "/tc_items"}) {
          struct stat st;
          dirs += lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        EXPECT_EQ(read_file(root + "/tmp/" + u + "/" + std::to_string(n) + "/tc_items/Connected"), "0\n");
      }
      EXPECT_EQ(dirs, 24) << u;
      char target[4096];
      for (const std::string& top : {root + "/mnt/storage/" + u, root + "/tmp/" + u}) {
        const ssize_t len = readlink((top + "/default").c_str(), target, sizeof target);
        ASSERT_GT(len, 0);
        EXPECT_EQ(std::string(target, static_cast<size_t>(len)), top + "/1");
      }
      EXPECT_FALSE(path_exists(root + "/tmp/DRV_LCK_" + u));
    }
    EXPECT_TRUE(path_exists(root + "/tmp/RPRT_LCK_a"));  // not the daemon's to remove
  };
  check();
  // A second start changes none of them; an item written meanwhile is reset to "0".
  std::ofstream(root + "/tmp/a/3/tc_items/Connected") << "1\n";
  std::ofstream(root + "/mnt/storage/a/2/tc_archives/A1") << "1,192,1.000000\n";
  r = run({"x", "-r", "a", "b"});
  EXPECT_EQ(r.status, 0);
  check();
  EXPECT_EQ(read_file(root + "/mnt/storage/a/2/tc_archives/A1"), "1,192,1.000000\n");
}

TEST_F(VistpollerCli, AnExistingDefaultEntryStays) {
  mkdir((root + "/mnt").c_str(), 0755);
  mkdir((root + "/mnt/storage").c_str(), 0755);
  mkdir((root + "/mnt/storage/a").c_str(), 0755);
  ASSERT_EQ(symlink("elsewhere", (root + "/mnt/storage/a/default").c_str()), 0);
  run({"x", "-r", "a"});
  char target[64];
  const ssize_t len = readlink((root + "/mnt/storage/a/default").c_str(), target, sizeof target);
  EXPECT_EQ(std::string(target, static_cast<size_t>(len > 0 ? len : 0)), "elsewhere");
}

// /tmp is everyone's and a meter's id shows in ps: a link planted in place of one of the
// meter's folders before the start is logged and not used, so nothing is made or written
// where it points; the other folders are made as usual.
TEST_F(VistpollerCli, FoldersReplacedByLinksBeforeTheStartAreNotUsed) {
  for (const char* planted : {"/tmp/a", "/mnt/storage/a", "/tmp/a/3", "/mnt/storage/a/2/tc_archives"}) {
    SCOPED_TRACE(planted);
    TearDown();
    SetUp();
    const std::string victim = root + "/victim";
    mkdir(victim.c_str(), 0755);
    const std::string path = root + planted;
    for (std::string::size_type slash = path.find('/', root.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    Outcome r = run({"x", "-r", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "ups..\n");
    EXPECT_EQ(read_file(victim + "/1/tc_items/Connected"), "");
    struct stat st;
    EXPECT_EQ(stat((victim + "/1").c_str(), &st), -1);
    EXPECT_EQ(stat((victim + "/tc_items").c_str(), &st), -1);
    EXPECT_EQ(stat((victim + "/tc_archives").c_str(), &st), -1);
    const std::string log = read_file(root + "/tmp/uni_logs.general.txt");
    EXPECT_NE(log.find(" holds a link or a file in place of a folder; not used.\n"), std::string::npos) << log;
    // What the link does not stand in for is made.
    EXPECT_EQ(path_exists(root + "/tmp/a/6/tc_items/Connected"), std::string(planted) != "/tmp/a");
    EXPECT_EQ(path_exists(root + "/mnt/storage/a/6/tc_archives"), std::string(planted) != "/mnt/storage/a");
  }
}

// A FIFO at the general log's name: the daemon says so once and runs on without the file.
TEST_F(VistpollerCli, AFifoAtTheGeneralLogIsNotUsed) {
  const std::string fifo = root + "/tmp/uni_logs.general.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Outcome r = run({"x", "-r", "a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, fifo + " is a link or not a regular file; not used.\nups..\n");
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(read_file(root + "/tmp/a/1/tc_items/Connected"), "0\n");
}

TEST_F(VistpollerCli, IdentifiersAfterOptionReorderingAndUnsafeOnesLeftOut) {
  // After reordering "-j" "a" "b" only b is taken. The configuration port is closed, so
  // single-bus mode ends while it fetches b's configuration.
  EXPECT_EQ(run({"-j", "a", "b"}).status, 1);
  EXPECT_FALSE(path_exists(root + "/mnt/storage/a"));
  EXPECT_TRUE(path_exists(root + "/mnt/storage/b/1/tc_archives"));
  const std::string log = read_file(root + "/tmp/uni_logs.general.txt");
  EXPECT_NE(log.find(" : Run SingleBus\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" : Add Drivers"), std::string::npos) << log;

  run({"x", "-r", "ok-1_Z", "../up", "a/b", ".."});
  EXPECT_TRUE(path_exists(root + "/tmp/ok-1_Z/6/tc_items"));
  EXPECT_FALSE(path_exists(root + "/up"));
  EXPECT_FALSE(path_exists(root + "/mnt/up"));
  EXPECT_FALSE(path_exists(root + "/tmp/a/b"));
  const std::vector<std::string> log2 = generalLog();
  for (const char* bad : {"../up", "a/b", ".."})
    EXPECT_NE(std::find(log2.begin(), log2.end(), std::string("Skip uuid (not a folder name): ") + bad), log2.end()) << bad;
}

}  // namespace
