/*
 * Checks the line format with pure calls, and the sending against a real datagram socket in a
 * temporary directory. The fixture makes that directory and captures the writer's log records in
 * memory, while a test creates the socket only when it wants the system log to be present. Binding
 * and removing the socket file is thus how a test switches between a working and a missing log.
 * The sockets are locals of the test bodies, so their files are gone before the fixture removes
 * the directory.
 */
#include "host/syslog_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>

#include "sentrel/events.h"
#include "base/logging.h"

namespace host {
namespace {

// A system-log socket of our own, as syslogd would bind it.
class LogSocket {
 public:
  explicit LogSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Bounds receive(), so a datagram that never comes fails the test instead of hanging it.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LogSocket() {
    ::close(fd_);
    // Closing a Unix socket leaves its file behind; without this the directory would not be empty
    // and rmdir() in TearDown() would fail.
    std::remove(path_.c_str());
  }
  // One datagram, or "" after two seconds.
  std::string receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class SyslogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/syslog_writer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/log";
    // Repeated failures are logged at debug, so a higher level would hide them from the record
    // count.
    log::get_logger("syslogwriter").set_level(log::DEBUG);
    log::get_logger("syslogwriter").add_handler(mem);
  }
  void TearDown() override {
    // The logger is looked up by name and outlives the test, so the handler must not stay on it.
    log::get_logger("syslogwriter").remove_handler(mem);
    rmdir(dir.c_str());
  }
  std::string dir, path;
  std::shared_ptr<log::MemoryHandler> mem = std::make_shared<log::MemoryHandler>();
};

TEST(SyslogFormat, DaemonFacilityWithThePriorityAndTheLocalTime) {
  // The stamp is in local time, so the zone is pinned; tzset() makes the C library take up the new
  // TZ before localtime_r() runs.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-03-05 04:03:02 UTC
  EXPECT_EQ(SyslogWriter::format(LOG_CRIT, "Bad authorization attempt from 10.0.0.9",
                                 1709611382, 77),
            "<26>Mar  5 04:03:02 monitor[77]: Bad authorization attempt from 10.0.0.9");
  // The last case carries a foreign facility: LOG_LOCAL0 | LOG_ERR is 131, its low three bits are
  // 3, and 24 | 3 gives 27.
  struct {
    int priority;
    const char* pri;
  } cases[] = {{LOG_CRIT, "<26>"}, {LOG_ERR, "<27>"}, {LOG_WARNING, "<28>"},
               {LOG_DEBUG, "<31>"}, {LOG_LOCAL0 | LOG_ERR, "<27>"}};
  for (const auto& c : cases)
    EXPECT_EQ(SyslogWriter::format(c.priority, "x", 0, 1).substr(0, 4), c.pri) << c.priority;
}

TEST(SyslogFormat, TextIsDataAndControlCharactersBecomeBlanks) {
  std::string line = SyslogWriter::format(
      LOG_WARNING, std::string("Incoming trap: \"a\r\n<1>Jan  1 forged%s%n\t\x7f\x01\" from: h\xc3\xa9"),
      0, 1);
  // The first "]: " closes the header, so the rest is the text alone. CR and LF give two blanks;
  // TAB, DEL and 0x01 give three.
  std::string text = line.substr(line.find("]: ") + 3);
  EXPECT_EQ(text, "Incoming trap: \"a  <1>Jan  1 forged%s%n   \" from: h\xc3\xa9");
}

TEST_F(SyslogWriterTest, ActionsOnTheQueueArriveAsOneDatagramEach) {
  LogSocket sock(path);
  SyslogWriter w(path);
  sentrel::MessageQueue q("actions");
  w.attach(q);
  q.put(std::make_shared<sentrel::EventSyslog>(sentrel::Sender(), LOG_WARNING, "Boiler almaj"));
  q.put(std::make_shared<sentrel::EventSyslog>(sentrel::Sender(), LOG_DEBUG,
                                               "Sensor \"Boiler\" removed"));
  q.consume(false);
  // Unix datagrams keep their order, so the warning comes first. The day may start with a blank,
  // as %e pads it.
  EXPECT_TRUE(std::regex_match(sock.receive(),
                               std::regex("<28>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d "
                                          "monitor\\[\\d+\\]: Boiler almaj")));
  std::string second = sock.receive();
  EXPECT_EQ(second.substr(0, 4), "<31>");
  EXPECT_NE(second.find("]: Sensor \"Boiler\" removed"), std::string::npos);
  w.detach(q);
  // Either no entry or an entry with an empty list counts as detached.
  EXPECT_TRUE(q.subscribers().empty() || q.subscribers().begin()->second.empty());
}

TEST_F(SyslogWriterTest, AMissingSystemLogWarnsOnceUntilItWorksAgain) {
  SyslogWriter w(path);
  EXPECT_FALSE(w.write(LOG_ERR, "one"));
  EXPECT_FALSE(w.write(LOG_ERR, "two"));
  EXPECT_FALSE(w.write(LOG_ERR, "three"));
  auto warnings = [&] {
    size_t n = 0;
    for (const auto& r : mem->records()) n += r.levelno == log::WARNING;
    return n;
  };
  EXPECT_EQ(warnings(), 1u);
  // One warning for "one" plus a debug record each for "two" and "three".
  EXPECT_EQ(mem->records().size(), 3u);
  {
    // The successful send clears the failing flag; once the socket file is gone again, "five"
    // counts as a first failure and brings the second warning.
    LogSocket sock(path);
    EXPECT_TRUE(w.write(LOG_ERR, "four"));
    EXPECT_NE(sock.receive().find("]: four"), std::string::npos);
  }
  EXPECT_FALSE(w.write(LOG_ERR, "five"));
  EXPECT_EQ(warnings(), 2u);
}

}  // namespace
}  // namespace host
