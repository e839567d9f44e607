#include "meterd/daemon/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/planted_fifo.h"
#include "tests/support/test_tempdir.h"

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string file_ = dir_ + "/log.txt";
  std::string read() { return read_file(file_); }
  bool exists() { return path_exists(file_); }
};

TEST_F(LoggerTest, LineHasTimePrefixLevelAndMessage) {
  logger log(file_.c_str(), false);
  log.addWarning("CX::f value %d", 42);
  const std::string text = read();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}\.\d{3} Warning: CX::f value 42\n)")))
      << text;
}

TEST_F(LoggerTest, LevelNamesAndTrim) {
  logger log(file_.c_str(), false);
  log.setTrimLevel(7);
  log.addEmerg("a");
  log.addAlert("b");
  log.addCritical("c");
  log.addError("d");
  log.addWarning("e");
  log.addNotice("f");
  log.addInfo("g");
  log.addDebug("h");
  const std::string all = read();
  for (const char* l : {" Emerg: a\n", " Alert: b\n", " Crit: c\n", " Err: d\n", " Warning: e\n",
                        " Notice: f\n", " Info: g\n", " Debug: h\n"})
    EXPECT_NE(all.find(l), std::string::npos) << l;

  unlink(file_.c_str());
  log.setTrimLevel(0);
  log.addAlert("no");
  EXPECT_FALSE(exists());
  log.addEmerg("always");  // level 0 is written at every trim level
  EXPECT_NE(read().find("Emerg: always"), std::string::npos);
}

TEST_F(LoggerTest, DefaultTrimSixDropsDebugAndDump) {
  logger log(file_.c_str(), false);
  EXPECT_TRUE(log.isAvailable(6));
  EXPECT_FALSE(log.isAvailable(7));
  unsigned char data[2] = {1, 2};
  log.addDebug("x");
  log.dump("t", data, 2);
  EXPECT_FALSE(exists());
}

TEST_F(LoggerTest, MessageIsCutTo127Characters) {
  logger log(file_.c_str(), false);
  log.addInfo("%s", std::string(200, 'x').c_str());
  const std::string text = read();
  const size_t start = text.find("Info: ") + 6;
  EXPECT_EQ(text.substr(start), std::string(127, 'x') + "\n");
}

TEST_F(LoggerTest, FileIsDeletedAfterLinePassingLimit) {
  logger log(file_.c_str(), false);
  log.setMaxFileSize(1000);
  int lines = 0;
  while (exists() || lines == 0) {
    log.addInfo("%s", std::string(90, 'y').c_str());
    ++lines;
    ASSERT_LT(lines, 20);
  }
  EXPECT_EQ(lines, 9);  // 8 lines of 117 bytes = 936, the ninth passes 1000
  log.addInfo("again");
  const std::string text = read();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(LoggerTest, NoLimitBelowOne) {
  for (int limit : {0, -5}) {
    logger log(file_.c_str(), false);
    log.setMaxFileSize(limit);
    for (int i = 0; i < 30; ++i) log.addInfo("%s", std::string(90, 'y').c_str());
    const std::string text = read();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
    unlink(file_.c_str());
  }
}

TEST_F(LoggerTest, DumpWritesHexWithoutPrefix) {
  logger log(file_.c_str(), false);
  log.setTrimLevel(7);
  unsigned char data[3] = {0x01, 0xa0, 0xff};
  log.dump("Send >>", data, 3);
  EXPECT_EQ(read(), "Send >>\n0x01 0xa0 0xff \n");
}

TEST_F(LoggerTest, ConsoleSwitchSendsToStderrNotFile) {
  logger log(file_.c_str(), false);
  log.setConsoleSwitch(true);
  testing::internal::CaptureStderr();
  log.addError("to console %s", "x");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}\.\d{3} Err: to console x\n)"))) << err;
  EXPECT_FALSE(exists());
}

TEST_F(LoggerTest, EmergencyLineUsesSamePrefix) {
  logger log(file_.c_str(), false);
  log.emergencyLine("System signal number 11");
  EXPECT_TRUE(std::regex_match(read(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3}\.\d{3} Crit: System signal number 11\n)")))
      << read();
}

// The signal handler's lines are Crit lines like any other: written only from trim level
// 2 on, cut to 127 characters, and they count towards the size limit.
TEST_F(LoggerTest, EmergencyLineFollowsTrimLevelCutAndSizeLimit) {
  struct Case {
    int trim;
    bool written;
  } cases[] = {{0, false}, {1, false}, {2, true}, {7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trim);
    unlink(file_.c_str());
    logger log(file_.c_str(), false);
    log.setTrimLevel(c.trim);
    log.emergencyLine("System signal number 15");
    EXPECT_EQ(exists(), c.written);
  }

  unlink(file_.c_str());
  logger log(file_.c_str(), false);
  log.emergencyLine(std::string(200, 'z').c_str());
  const std::string text = read();
  EXPECT_EQ(text.substr(text.find("Crit: ") + 6), std::string(127, 'z') + "\n");

  log.setMaxFileSize(200);
  log.emergencyLine(std::string(100, 'z').c_str());  // the file passes 200 bytes: deleted
  EXPECT_FALSE(exists());
}

// The system log cannot be written from a signal handler: a stop signal's lines wait for
// an ordinary thread, which writes them as Crit messages; a handler that ends the process
// writes the waiting ones to standard error first.
TEST_F(LoggerTest, SyslogKeepsSignalLinesForAnOrdinaryThread) {
  const std::regex crit_line(R"(\d\d:\d\d:\d\d\.\d{3}\.\d{3} Crit: )");
  logger log("meterd_test", true);
  testing::internal::CaptureStderr();
  log.emergencyLine("first", true);
  log.emergencyLine("second", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Standard error stands in for the system log: the lines take the logger's own path.
  log.setConsoleSwitch(true);
  testing::internal::CaptureStderr();
  log.flushDeferred();
  log.flushDeferred();  // each line once
  EXPECT_EQ(std::regex_replace(testing::internal::GetCapturedStderr(), crit_line, "|"), "|first\n|second\n");

  log.setConsoleSwitch(false);
  log.emergencyLine("stop", true);
  testing::internal::CaptureStderr();
  log.drainDeferredToStderr();
  log.emergencyLine("exit");  // not deferrable: at once
  EXPECT_EQ(std::regex_replace(testing::internal::GetCapturedStderr(), crit_line, "|"), "|stop\n|exit\n");

  // More lines than the handler can keep: the surplus is lost, later ones still pass.
  for (int i = 0; i < 12; ++i) log.emergencyLine(std::to_string(i).c_str(), true);
  log.setConsoleSwitch(true);
  testing::internal::CaptureStderr();
  log.flushDeferred();
  log.setConsoleSwitch(false);
  log.emergencyLine("after", true);
  log.setConsoleSwitch(true);
  log.flushDeferred();
  EXPECT_EQ(std::regex_replace(testing::internal::GetCapturedStderr(), crit_line, "|"),
            "|0\n|1\n|2\n|3\n|4\n|5\n|6\n|7\n|after\n");
}

TEST_F(LoggerTest, UnopenableFileDropsMessageAndReports) {
  logger log((dir_ + "/missing/dir/log").c_str(), false);
  testing::internal::CaptureStdout();
  log.addInfo("lost");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Can't open file " + dir_ + "/missing/dir/log"), std::string::npos);
}

// The log lies in /tmp: a FIFO there once stopped the daemon when its buffer filled, a link
// sent the lines elsewhere. Either is refused at once, reported once on standard error,
// and logging goes on without the file.
TEST_F(LoggerTest, AFifoOrLinkAtTheLogIsNeverWrittenNorBlockedOn) {
  const std::string victim = dir_ + "/victim";
  write_file(victim, "keep");
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); }},
      {"link", [&] { ASSERT_EQ(symlink(victim.c_str(), file_.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(file_.c_str());
    c.plant();
    logger log(file_.c_str(), false);
    log.setTrimLevel(7);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(testsupport::returns_despite_filled_fifo(file_, [&] {
      const std::string line(100, 'x');
      for (int i = 0; i < 2000; ++i) log.addError("%s", line.c_str());  // three pipe buffers
      unsigned char frame[4] = {1, 2, 3, 4};
      log.dump("frame", frame, 4);
      log.emergencyLine("from a handler", false);
    }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(file_ + " is a link or not a regular file; not used."), std::string::npos) << err;
    EXPECT_EQ(read_file(victim), "keep");
  }
}

TEST_F(LoggerTest, CreateLoggerKeepsFirst) {
  ASSERT_EQ(gl_pLog, nullptr);
  logger* a = logger::createLogger(file_.c_str(), false);
  logger* b = logger::createLogger("other", true);
  EXPECT_EQ(a, b);
  delete a;
  EXPECT_EQ(gl_pLog, nullptr);
}

TEST_F(LoggerTest, ConcurrentMessagesStayWhole) {
  logger log(file_.c_str(), false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.addInfo("%c%s", 'a' + t, std::string(60, static_cast<char>('a' + t)).c_str());
    });
  for (auto& th : threads) th.join();
  std::istringstream in(read());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string msg = line.substr(line.find("Info: ") + 6);
    EXPECT_EQ(msg, std::string(61, msg[0]));
  }
  EXPECT_EQ(n, 800);
}

}  // namespace
