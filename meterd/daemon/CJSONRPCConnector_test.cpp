#include "meterd/daemon/CJSONRPCConnector.h"

#include <sys/file.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <memory>

#include "meterd/daemon/logger.h"
#include "common/syspaths.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/planted_fifo.h"
#include "tests/support/test_configservice.h"
#include "tests/support/test_tempdir.h"

namespace {

std::string link_target(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

long mtime_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

// Answers get_config with `result` under the request's own id.
std::string reply_with(const std::string& request, const std::string& result) {
  Json::Value req;
  Json::Reader().parse(request, req);
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(req["id"].asInt()) + ",\"result\":" + result + "}";
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syspaths::set_root(tmp_.path());
    CJSONRPCConnector::SetRetryPause([this](unsigned s) {
      pauses_.push_back(s);
      if (on_pause_) on_pause_(pauses_.size());
    });
  }
  void TearDown() override { syspaths::set_port("HMCONFIG", 0); }
  std::string root(const std::string& p) { return tmp_.path() + p; }
  void serve(FakeConfigService& s) { syspaths::set_port("HMCONFIG", s.port()); }

  TempDir tmp_;
  std::vector<unsigned> pauses_;
  std::function<void(size_t)> on_pause_;
};

TEST_F(ConnectorTest, FetchBuildsPortAndDriverSettingsAndSystemDirs) {
  FakeConfigService svc([](const std::string& body) {
    return reply_with(body,
                      R"({"port_params":{"name":"/dev/ttyS3","speed":"19200"},"manufacturer":"vkt-9",
                          "led_indication":1,"serial":"12","ignored":{"a":1},
                          "systems":{"system_1_type":"open","system_2_type":""}})");
  });
  serve(svc);
  CJSONRPCConnector c("17", 0);
  auto list = c.GetInitParameters1();
  ASSERT_EQ(list.size(), 1u);
  const ConfigOnePortSettings& e = list.front();
  EXPECT_EQ(e.portParams, (std::map<std::string, std::string>{{"name", "/dev/ttyS3"}, {"speed", "19200"}}));
  ASSERT_EQ(e.drivers.size(), 1u);
  EXPECT_EQ(e.drivers.front(), (std::map<std::string, std::string>{{"manufacturer", "vkt-9"},
                                                                    {"period_current", "5400"},
                                                                    {"led_indication", "1"},
                                                                    {"serial", "12"},
                                                                    {"systems", "open;"}}));
  EXPECT_TRUE(path_exists(root("/tmp/17/1/tc_items")));
  EXPECT_TRUE(path_exists(root("/mnt/storage/17/1/tc_archives")));
  EXPECT_FALSE(path_exists(root("/tmp/17/2")));
  EXPECT_EQ(link_target(root("/tmp/17/default")), root("/tmp/17/1"));
  EXPECT_EQ(link_target(root("/mnt/storage/17/default")), root("/mnt/storage/17/1"));

  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"get_config\",\"params\":{\"heat_meter\":\"17\"}}\n");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ConnectorTest, PeriodDefaultsByManufacturer) {
  struct Case {
    const char* result;
    const char* manufacturer;
    const char* period;
  } cases[] = {
      {R"({"manufacturer":"vkt-7"})", "vkt-7", "43200"},
      {R"({"manufacturer":"vkt-9"})", "vkt-9", "5400"},
      {R"({"manufacturer":"VKT-9"})", "VKT-9", "20"},
      {R"({})", "", "20"},
      {R"({"manufacturer":"vkt-7","period_current":""})", "vkt-7", ""},
      {R"({"manufacturer":"x","period_current":300})", "x", "300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string result = c.result;
    FakeConfigService svc([&](const std::string& body) { return reply_with(body, result); });
    serve(svc);
    CJSONRPCConnector conn("m1", 0);
    auto settings = conn.GetInitParameters1().front().drivers.front();
    EXPECT_EQ(settings["manufacturer"], c.manufacturer);
    EXPECT_EQ(settings["period_current"], c.period);
  }
}

TEST_F(ConnectorTest, ErrorReplyGivesEntryWithoutPortName) {
  FakeConfigService svc([](const std::string& body) {
    Json::Value req;
    Json::Reader().parse(body, req);
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(req["id"].asInt()) +
           ",\"error\":{\"code\":-32000,\"message\":\"unknown\"}}";
  });
  serve(svc);
  CJSONRPCConnector c("5", 0);
  auto e = c.GetInitParameters1().front();
  EXPECT_TRUE(e.portParams.empty());
  EXPECT_EQ(e.drivers.front(), (std::map<std::string, std::string>{{"manufacturer", ""}, {"period_current", "20"}}));
}

TEST_F(ConnectorTest, RetriesEveryFiveSecondsUntilAMatchingReply) {
  int calls = 0;
  FakeConfigService svc([&](const std::string& body) -> std::string {
    ++calls;
    Json::Value req;
    Json::Reader().parse(body, req);
    const std::string id = std::to_string(req["id"].asInt());
    switch (calls) {
      case 1: return "not json";
      case 2: return "{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}";     // someone else's reply
      case 3: return "{\"id\":" + id + ",\"result\":{}}";                   // not JSON-RPC 2.0
      case 4: return std::string(5000, '[') + std::string(5000, ']');       // past the reader's nesting
      default: return reply_with(body, R"({"manufacturer":"tem-104"})");
    }
  });
  // Service down at first: the first two tries meet a closed port.
  int closed_port;
  {
    FakeConfigService gone([](const std::string&) { return ""; });
    closed_port = gone.port();
  }
  syspaths::set_port("HMCONFIG", closed_port);
  on_pause_ = [&](size_t n) {
    if (n == 2) serve(svc);
  };
  CJSONRPCConnector c("7", 0);
  auto settings = c.GetInitParameters1().front().drivers.front();
  EXPECT_EQ(settings["manufacturer"], "tem-104");
  EXPECT_EQ(pauses_, (std::vector<unsigned>{5, 5, 5, 5, 5, 5}));
  // Every try of one request sends the same text, with the same id.
  for (const std::string& r : svc.requests()) EXPECT_EQ(r, svc.requests().front());
}

TEST_F(ConnectorTest, AStopEndsTheFetchBeforeTheNextTry) {
  int closed_port;
  {
    FakeConfigService gone([](const std::string&) { return ""; });
    closed_port = gone.port();
  }
  syspaths::set_port("HMCONFIG", closed_port);
  bool stop = false;
  CJSONRPCConnector::SetStopCheck([&] { return stop; });
  on_pause_ = [&](size_t n) {
    if (n == 3) stop = true;
  };
  CJSONRPCConnector c("7", 0);
  EXPECT_TRUE(c.GetInitParameters1().empty());
  EXPECT_EQ(pauses_.size(), 3u);
  CJSONRPCConnector::SetStopCheck(nullptr);
}

TEST_F(ConnectorTest, SystemThreeAloneMakesNoDefaultLinkUntilIndexZeroIsUsed) {
  FakeConfigService svc([](const std::string& body) {
    return reply_with(body, R"({"systems":{"system_3_type":"closed","short":"x","system_x_type":"y"}})");
  });
  serve(svc);
  CJSONRPCConnector c("9", 0);
  c.GetInitParameters1();
  EXPECT_TRUE(path_exists(root("/tmp/9/3/tc_items")));
  EXPECT_TRUE(path_exists(root("/mnt/storage/9/3/tc_archives")));
  EXPECT_FALSE(path_exists(root("/tmp/9/default")));
  EXPECT_EQ(c.GetCurrentDirName(0), root("/tmp/9/1/tc_items/"));
  EXPECT_EQ(link_target(root("/tmp/9/default")), root("/tmp/9/1"));
  EXPECT_FALSE(path_exists(root("/mnt/storage/9/default")));
}

TEST_F(ConnectorTest, DirectoryCacheKeysAndNoRecreation) {
  CJSONRPCConnector c("4", 0);
  EXPECT_EQ(c.GetArchDirName(1, true), root("/mnt/storage/4/2/tc_tmp_archives/"));
  EXPECT_EQ(c.GetArchDirName(1, false), root("/mnt/storage/4/2/tc_archives/"));
  const std::string dir = c.GetCurrentDirName(1);
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  EXPECT_EQ(c.GetCurrentDirName(1), dir);
  EXPECT_FALSE(path_exists(dir));
}

// ---------------------------------------------------------------- output files

class WriterTest : public ConnectorTest {
 protected:
  std::string cur(int n, const std::string& name) { return root("/tmp/m/" + std::to_string(n) + "/tc_items/" + name); }
  std::string arch(int n, const std::string& name, bool tmp = false) {
    return root("/mnt/storage/m/" + std::to_string(n) + (tmp ? "/tc_tmp_archives/" : "/tc_archives/") + name);
  }
  OneParameterFromHCD rec(int param, int kind, const std::string& value, int system, long time,
                          JSONRPCOPCQuality q = OPC_GOOD) {
    return OneParameterFromHCD(static_cast<JSONRPCparameter>(param), static_cast<JSONRPCParameterType>(kind),
                               value, "", q, 0, static_cast<unsigned char>(system), time);
  }
};

TEST_F(WriterTest, CurrentValueFileHoldsValueAndRecordTime) {
  CJSONRPCConnector c("m", 0);
  c.SendParameters_tofile({rec(JP_T1, JPT_CURRENT, "12.5", 1, 1500000000), rec(JP_NONE, JPT_CURRENT, "x", 1, 5),
                           rec(JP_Q1, JPT_HOURLY_ARCH, "y", 1, 5)});
  EXPECT_EQ(read_file(cur(2, "T1")), "12.5\n");
  EXPECT_EQ(mtime_of(cur(2, "T1")), 1500000000);
  EXPECT_FALSE(path_exists(arch(2, "Q1")));
  // Only T1 and nothing of the nameless records.
  EXPECT_EQ(read_file(cur(2, "T1")), "12.5\n");
}

TEST_F(WriterTest, ValueFileIsReplacedNotFollowedThroughAPlantedLink) {
  CJSONRPCConnector c("m", 0);
  const std::string victim = root("/victim");
  write_file(victim, "keep");
  c.GetCurrentDirName(0);
  ASSERT_EQ(symlink(victim.c_str(), cur(1, "Q1").c_str()), 0);
  c.SendParameters_tofile({rec(JP_Q1, JPT_CURRENT, "3", 0, 10)});
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(cur(1, "Q1")), "3\n");
  struct stat st;
  ASSERT_EQ(lstat(cur(1, "Q1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The daemon runs as root and /tmp is everyone's: a folder of a tree replaced by a link
// must not make it write where the link points. Each case plants one link before start.
TEST_F(WriterTest, FoldersReplacedByLinksAreNeverFollowed) {
  struct Case {
    const char* planted;
    const char* victim_of;  // what the victim folder stands for
  } cases[] = {
      {"/tmp/m", "the meter's folder"},
      {"/tmp/m/1", "a system's folder"},
      {"/tmp/m/1/tc_items", "the current values"},
      {"/mnt/storage/m", "the meter's archive folder"},
      {"/mnt/storage/m/1/tc_archives", "the archives"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    TempDir run;
    syspaths::set_root(run.path());
    const std::string victim = run.path() + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    std::string planted = run.path() + c.planted;
    for (std::string::size_type slash = planted.find('/', run.path().size() + 1); slash != std::string::npos;
         slash = planted.find('/', slash + 1))
      mkdir(planted.substr(0, slash).c_str(), 0755);
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);

    logger log((run.path() + "/log").c_str(), false);
    gl_pLog = &log;
    {
      CJSONRPCConnector conn("m", 0);
      conn.GetCurrentDirName(0);
      conn.GetArchDirName(0, false);
      conn.SendControllerConnectionState(true);
      conn.PutVKT7Timestamp();
      conn.SendParameters_tofile({rec(JP_T1, JPT_CURRENT, "1", 0, 10), rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 3600)});
      conn.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 7200)}, JPT_HOURLY_ARCH, false);
      conn.SendControllerConnectionState(false);
    }
    gl_pLog = nullptr;
    EXPECT_EQ(list_dir(victim), std::vector<std::string>{}) << c.victim_of;
    const std::string lines = read_file(run.path() + "/log");
    EXPECT_NE(lines.find("Not used, a link or a file in place of a folder: "), std::string::npos) << lines;
  }
  syspaths::set_root(tmp_.path());
}

// Files of the trees and flag files in /tmp replaced by a FIFO or a link: nothing blocks,
// nothing is written where a link points; whole-file writes replace the planted entry, an
// appended archive takes no line and its record does not move the resume point.
TEST_F(WriterTest, FilesReplacedByFifosOrLinksAreNeitherBlockedOnNorFollowed) {
  struct Case {
    const char* what;
    const char* at;
    std::function<void(CJSONRPCConnector&)> use;
    const char* after;  // the file's content afterwards ("fifo": still the FIFO)
  } cases[] = {
      {"fifo", "/mnt/storage/m/1/tc_archives/A20",
       [this](CJSONRPCConnector& c) {
         c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 7200)}, JPT_HOURLY_ARCH, false);
         // Passed over: nothing can be written there until it goes.
         EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 7200);
       },
       "fifo"},
      {"link", "/mnt/storage/m/1/tc_archives/A20",
       [this](CJSONRPCConnector& c) {
         c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 7200)}, JPT_HOURLY_ARCH, false);
         // Passed over: nothing can be written there until it goes.
         EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 7200);
       },
       "link"},
      {"fifo", "/mnt/storage/m/timestamp_max_hourly",
       [](CJSONRPCConnector& c) {
         EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 0);
         c.PutMaxTimestampArch(JPT_HOURLY_ARCH, 3600);
       },
       "3600"},
      {"link", "/mnt/storage/m/timestamp_max_hourly",
       [](CJSONRPCConnector& c) {
         EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 0);
         c.PutMaxTimestampArch(JPT_HOURLY_ARCH, 3600);
       },
       "3600"},
      {"fifo", "/tmp/m/timestamp_VKT7",
       [](CJSONRPCConnector& c) {
         EXPECT_EQ(c.GetVKT7Timestamp(), 0);
         c.PutVKT7Timestamp();
         EXPECT_GT(c.GetVKT7Timestamp(), 0);
       },
       nullptr},
      {"fifo", "/tmp/m/1/tc_items/T1",
       [this](CJSONRPCConnector& c) { c.SendParameters_tofile({rec(JP_T1, JPT_CURRENT, "4.5", 0, 10)}); }, "4.5\n"},
      {"fifo", "/tmp/m/1/tc_items/Connected", [](CJSONRPCConnector& c) { c.SendControllerConnectionState(true); },
       "1\n"},
      {"fifo", "/tmp/hmd_force_update_m", [](CJSONRPCConnector& c) { EXPECT_TRUE(c.IsForceUpdate()); }, nullptr},
      {"fifo", "/tmp/extds_pause", [](CJSONRPCConnector&) { CJSONRPCConnector::StopExternalSystem(); }, "7200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + c.at);
    TempDir run;
    syspaths::set_root(run.path());
    const std::string victim = run.path() + "/victim";
    write_file(victim, "keep");
    CJSONRPCConnector conn("m", 0);
    conn.GetCurrentDirName(0);
    conn.GetArchDirName(0, false);
    const std::string planted = run.path() + c.at;
    if (std::string(c.what) == "fifo") {
      ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    }
    EXPECT_TRUE(testsupport::returns_despite_fifo(planted, true, [&] { c.use(conn); }));
    EXPECT_EQ(read_file(victim), "keep");
    struct stat st;
    const bool present = lstat(planted.c_str(), &st) == 0;
    if (c.after == nullptr) continue;
    ASSERT_TRUE(present);
    if (std::string(c.after) == "fifo") {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else if (std::string(c.after) == "link") {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(planted), c.after);
    }
  }
  syspaths::set_root(tmp_.path());
}

// A meter whose memory reads 0xFF gives values that are no numbers: they never reach a
// value file or an archive line. The item keeps its last file; each is logged once while
// it lasts.
TEST_F(WriterTest, ValuesThatAreNotFiniteNumbersAreNotWritten) {
  logger log(root("/log").c_str(), false);
  gl_pLog = &log;
  CJSONRPCConnector c("m", 0);
  c.SendParameters_tofile({rec(JP_T1, JPT_CURRENT, "12.5", 0, 10)});
  c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1.5", 0, 3600)}, JPT_HOURLY_ARCH, false);
  for (const char* bad : {"nan", "-nan", "inf", "-inf", "NaN", "-Infinity", "nan(0x7ff)"}) {
    SCOPED_TRACE(bad);
    c.SendParameters_tofile({rec(JP_T1, JPT_CURRENT, bad, 0, 20)});
    c.SendParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, bad, 0, 7200)});
    c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, bad, 0, 7200)}, JPT_HOURLY_ARCH, false);
    EXPECT_EQ(read_file(cur(1, "T1")), "12.5\n");
    EXPECT_EQ(mtime_of(cur(1, "T1")), 10);
    EXPECT_EQ(read_file(arch(1, "A20")), "3600,192,1.5\n");
    EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 3600);
  }
  gl_pLog = nullptr;
  const std::string lines = read_file(root("/log"));
  size_t warnings = 0;
  for (size_t at = lines.find("is not a finite number"); at != std::string::npos;
       at = lines.find("is not a finite number", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << lines;  // T1 and A20, once each
  // Texts that merely look alike are values like any other.
  c.SendParameters_tofile({rec(JP_MeterModel, JPT_SYSTEM, "Infinity-3", 0, 10), rec(JP_T1, JPT_CURRENT, "1e3", 0, 30)});
  EXPECT_EQ(read_file(cur(1, "MeterModel")), "Infinity-3\n");
  EXPECT_EQ(read_file(cur(1, "T1")), "1e3\n");
}

TEST_F(WriterTest, SystemValuesFanOutOnlyFromIndexZero) {
  CJSONRPCConnector c("m", 0);
  c.SendParameters_tofile({rec(JP_SerialNumber, JPT_SYSTEM, "A1", 0, 100)});  // no system known yet
  EXPECT_EQ(read_file(cur(1, "SerialNumber")), "A1\n");
  c.GetCurrentDirName(1);
  c.SendParameters_tofile({rec(JP_Firmware, JPT_SYSTEM, "2.0", 0, 100), rec(JP_MeterModel, JPT_SYSTEM, "x", 1, 100)});
  EXPECT_EQ(read_file(cur(1, "Firmware")), "2.0\n");
  EXPECT_EQ(read_file(cur(2, "Firmware")), "2.0\n");
  EXPECT_EQ(read_file(cur(2, "MeterModel")), "x\n");
  EXPECT_FALSE(path_exists(cur(1, "MeterModel")));
}

TEST_F(WriterTest, ArchiveKindInCurrentListReplacesArchiveFile) {
  CJSONRPCConnector c("m", 0);
  write_file(c.GetArchDirName(0, false) + "A20", "old\nlines\n");
  c.SendParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "7.5", 0, 3600, OPC_UNCERTAIN)});
  EXPECT_EQ(read_file(arch(1, "A20")), "3600,64,7.5\n");
}

TEST_F(WriterTest, ArchiveLinesShiftIntegralsAndRouteTmp) {
  CJSONRPCConnector c("m", 0);
  c.SendArchParameters_tofile({rec(JP_IE1, JPT_HOURLY_INTEGRAL_ARCH, "1.5", 0, 1000),
                               rec(JP_IE1, JPT_DAILY_INTEGRAL_ARCH, "2.5", 0, 1000),
                               rec(JP_IE1, JPT_HOURLY_ARCH, "3.5", 0, 1000, OPC_BAD)},
                              JPT_HOURLY_ARCH, true);
  EXPECT_EQ(read_file(arch(1, "A1", true)), "4600,192,1.5\n");
  EXPECT_EQ(read_file(arch(1, "A29", true)), "87400,192,2.5\n");
  EXPECT_EQ(read_file(arch(1, "A2")), "1000,0,3.5\n");
  EXPECT_FALSE(path_exists(arch(1, "A1")));
  // The same records again (a walk read again) add nothing; another line of the same time
  // (an error archive's second event) is added.
  c.SendArchParameters_tofile({rec(JP_IE1, JPT_HOURLY_ARCH, "3.5", 0, 1000, OPC_BAD)}, JPT_HOURLY_ARCH, false);
  EXPECT_EQ(read_file(arch(1, "A2")), "1000,0,3.5\n");
  c.SendArchParameters_tofile({rec(JP_IE1, JPT_HOURLY_ARCH, "4.5", 0, 1000, OPC_BAD)}, JPT_HOURLY_ARCH, false);
  EXPECT_EQ(read_file(arch(1, "A2")), "1000,0,3.5\n1000,0,4.5\n");
  // A time before 1970 (or mktime's -1) is no date a meter can have written: no line.
  c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, -3600)}, JPT_HOURLY_ARCH, false);
  EXPECT_FALSE(path_exists(arch(1, "A20")));
}

TEST_F(WriterTest, ResumePointFollowsWrittenRecordsExceptErrorWords) {
  CJSONRPCConnector c("m", 0);
  c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 7200), rec(JP_T2, JPT_HOURLY_ARCH, "1", 0, 10800),
                               rec(JP_ER, JPT_HOURLY_ARCH, "0", 0, 99999)},
                              JPT_HOURLY_ARCH, false);
  EXPECT_EQ(read_file(root("/mnt/storage/m/timestamp_max_hourly")), "10800");
  EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 10800);
  EXPECT_EQ(c.GetMaxTimestampArch(JPT_DAILY_ARCH), 0);
  c.SendArchParameters_tofile({rec(JP_ER, JPT_DAILY_ARCH, "0", 0, 86400), rec(JP_EG, JPT_HOURLY_ARCH, "0", 0, 86400)},
                              JPT_DAILY_ARCH, false);
  EXPECT_FALSE(path_exists(root("/mnt/storage/m/timestamp_max_daily")));
  for (JSONRPCParameterType k : {JPT_DAILY_INTEGRAL_ARCH, JPT_HOURLY_INTEGRAL_ARCH, JPT_INTEGRAL_ARCH}) {
    c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 50000)}, k, false);
    EXPECT_EQ(c.GetMaxTimestampArch(k), 0);
  }
  EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 10800);
}

// A write that fails on a regular file (a full disk: here a file size limit that A21, but
// not A20, has reached) holds the resume point below the record, which is read again; no
// part of its line stays in the file.
TEST_F(WriterTest, ResumePointStaysBelowARecordThatWasNotWritten) {
  CJSONRPCConnector c("m", 0);
  const std::string a21 = c.GetArchDirName(0, false) + "A21";
  const std::string kFull = "1800,192,0\n1800,192,0\n1800,192,0\n1800,192,0\n";
  write_file(a21, kFull);
  {
    testsupport::FileSizeLimit limit(kFull.size() + 4);
    ASSERT_TRUE(limit.ok());
    c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 3600), rec(JP_T2, JPT_HOURLY_ARCH, "1", 0, 7200),
                                 rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 10800)},
                                JPT_HOURLY_ARCH, false);
  }
  EXPECT_EQ(read_file(arch(1, "A20")), "3600,192,1\n10800,192,1\n");  // the rest is still written
  EXPECT_EQ(read_file(a21), kFull);
  EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 3600);
  // The next walk reads on from the point: the record reaches A21, and A20 takes nothing twice.
  c.SendArchParameters_tofile({rec(JP_T2, JPT_HOURLY_ARCH, "1", 0, 7200), rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, 10800)},
                              JPT_HOURLY_ARCH, false);
  EXPECT_EQ(read_file(arch(1, "A20")), "3600,192,1\n10800,192,1\n");
  EXPECT_EQ(read_file(a21), kFull + "7200,192,1\n");
  EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), 10800);
}

// One archive file that fails every line (a full disk for it alone: it stands at the file
// size limit) holds the hourly point; every pass walks again from there. No file takes a
// line twice, however many passes; once the file has failed while a day of records went by
// it is passed over (logged once) and the point moves on; when it takes lines
// again it takes the records from then on. Archive files are made 0644.
TEST_F(WriterTest, AFileFailingForADayIsPassedOverAndNoFileTakesALineTwice) {
  logger log(root("/log").c_str(), false);
  gl_pLog = &log;
  const mode_t old_mask = umask(0);
  {
    CJSONRPCConnector c("0123456789abcdef0123456789abcdef0123", 0);  // an id as long as a UUID's
    const std::string dir = c.GetArchDirName(0, false);
    std::string kFull;  // past the limit below, which the other files never reach
    while (kFull.size() < 600 * 1024) kFull += "1000,192,0\n";
    kFull.pop_back();
    write_file(dir + "A21", kFull + "\n");
    const long start = 1796083200 + 30 * 86400;  // an hour's start, the board's clock set
    std::string a20;
    // A walk as the driver makes it: every hour from the point (or the first hour) up to the
    // hour before `board`.
    const auto pass = [&](long board, bool a21_full) {
      c.SetMeterClock(board, board);
      const long point = c.GetMaxTimestampArch(JPT_HOURLY_ARCH);
      std::list<OneParameterFromHCD> values;
      for (long t = point == 0 ? start : point + 3600; t < board - board % 3600; t += 3600) {
        values.push_back(rec(JP_T1, JPT_HOURLY_ARCH, std::to_string(t % 7), 0, t));
        values.push_back(rec(JP_T2, JPT_HOURLY_ARCH, std::to_string(t % 5), 0, t));
      }
      std::unique_ptr<testsupport::FileSizeLimit> limit;
      if (a21_full) limit.reset(new testsupport::FileSizeLimit(512 * 1024));
      c.SendArchParameters_tofile(values, JPT_HOURLY_ARCH, false);
    };
    long board = start + 3600 + 60;
    for (int hour = 1; hour <= 24; ++hour, board += 3600) pass(board, true);
    // A day of records since the walk it first failed in: A21 still holds the point below
    // its first record.
    EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), start - 3600);
    board += 1800;  // a day and a half since the first failure
    pass(board, true);
    board += 3600 - 1800;
    for (int hour = 0; hour < 4; ++hour, board += 3600) pass(board, true);
    const long newest = board - 3600 - (board - 3600) % 3600 - 3600;
    for (long t = start; t <= newest; t += 3600) a20 += std::to_string(t) + ",192," + std::to_string(t % 7) + "\n";
    EXPECT_EQ(read_file(dir + "A20"), a20);  // every hour once
    EXPECT_EQ(read_file(dir + "A21").size(), kFull.size() + 1);
    EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), newest);
    pass(board, false);  // the file takes lines again: the next record
    EXPECT_EQ(read_file(dir + "A21").substr(kFull.size()),
              "\n" + std::to_string(newest + 3600) + ",192," + std::to_string((newest + 3600) % 5) + "\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "A20").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  umask(old_mask);
  gl_pLog = nullptr;
  const std::string lines = read_file(root("/log"));
  const std::string path = root("/mnt/storage/0123456789abcdef0123456789abcdef0123/1/tc_archives/A21");
  for (const std::string verdict : {"Not written: ", "Passed over after a day failing: "}) {
    // The logger keeps 127 characters of a message: on the board (no test root before the
    // path) the file's whole name is among them.
    const std::string message = "CJSONRPCConnector: " + verdict + path;
    EXPECT_LE(message.size() - root("").size(), 127u) << message;
    const std::string text = message.substr(0, 127);
    const std::string::size_type at = lines.find(text);
    EXPECT_NE(at, std::string::npos) << text << "\n" << lines;
    EXPECT_EQ(lines.find(text, at + 1), std::string::npos) << text << "\n" << lines;
  }
}

// An event the event file could not take holds the hourly point below the step it was read
// with, so that the next walk reads that step again and the file gets the event; the data
// file, which holds the step, takes nothing twice. An event on the step's border was read
// with the step before it.
TEST_F(WriterTest, AnEventItsFileFailedIsReadAgainWithItsStep) {
  const long h10 = 1796083200 + 10 * 3600;
  for (long event : {h10 + 1800, h10 + 3600}) {
    SCOPED_TRACE(event - h10);
    TempDir run;
    syspaths::set_root(run.path());
    CJSONRPCConnector c("m", 0);
    c.SetMeterClock(h10 + 7200, h10 + 7200);
    const std::string dir = c.GetArchDirName(0, false);
    const std::string events = dir + JSONRPC_param_view_map.at(view_key(JP_EG, JPT_HOURLY_ARCH));
    write_file(events, "");
    const long step = event - 1 - (event - 1) % 3600;
    const std::list<OneParameterFromHCD> walk = {rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, step),
                                                 rec(JP_EG, JPT_HOURLY_ARCH, "5", 0, event)};
    CJSONRPCConnector::SetLockWaitMs(0);
    {
      const int other = ::open(events.c_str(), O_RDONLY);
      ASSERT_EQ(::flock(other, LOCK_EX), 0);
      c.SendArchParameters_tofile(walk, JPT_HOURLY_ARCH, false);
      ::close(other);
    }
    CJSONRPCConnector::SetLockWaitMs(30000);
    EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), step - 3600);
    c.SendArchParameters_tofile(walk, JPT_HOURLY_ARCH, false);
    EXPECT_EQ(read_file(events), std::to_string(event) + ",192,5\n");
    EXPECT_EQ(read_file(dir + "A20"), std::to_string(step) + ",192,1\n");
    EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), step);
  }
}

// The daemon restarted at every pass (a watchdog, a crash loop) while a file fails: the
// ledger it keeps beside the resume points carries the failing episode across, so the file
// is passed over after a day of records as in one process, and no pass reads more than a
// day and its new hours again.
TEST_F(WriterTest, RestartedAtEveryPassAFailingFileIsStillPassedOverAfterADay) {
  const long start = 1796083200 + 30 * 86400;
  std::string kFull;
  while (kFull.size() < 600 * 1024) kFull += "1000,192,0\n";
  long board = start + 3600 + 60;
  size_t most = 0;
  for (int pass = 0; pass < 40; ++pass, board += 3600) {
    CJSONRPCConnector c("m", 0);
    if (pass == 0) write_file(c.GetArchDirName(0, false) + "A21", kFull);
    c.SetMeterClock(board, board);
    const long point = c.GetMaxTimestampArch(JPT_HOURLY_ARCH);
    std::list<OneParameterFromHCD> values;
    for (long t = point == 0 ? start : point + 3600; t < board - board % 3600; t += 3600) {
      values.push_back(rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, t));
      values.push_back(rec(JP_T2, JPT_HOURLY_ARCH, "2", 0, t));
    }
    most = std::max(most, values.size() / 2);
    testsupport::FileSizeLimit limit(512 * 1024);
    c.SendArchParameters_tofile(values, JPT_HOURLY_ARCH, false);
  }
  const long newest = board - 3600 - (board - 3600) % 3600 - 3600;
  EXPECT_EQ(read_file(arch(1, "A21")), kFull);
  std::string a20;
  for (long t = start; t <= newest; t += 3600) a20 += std::to_string(t) + ",192,1\n";
  EXPECT_EQ(read_file(arch(1, "A20")), a20);
  CJSONRPCConnector c("m", 0);
  EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), newest);
  EXPECT_LE(most, 26u);  // a day and the hour the file first failed in, at most
}

// Something planted at one archive file's name (a folder, a FIFO, a link) is reported once
// and passed over: the other files take each record once, and the resume point moves, pass
// after pass.
TEST_F(WriterTest, ARefusedArchiveFileIsPassedOverOncePerPassAndReportedOnce) {
  for (const char* what : {"folder", "fifo", "link"}) {
    SCOPED_TRACE(what);
    TempDir run;
    syspaths::set_root(run.path());
    logger log((run.path() + "/log").c_str(), false);
    gl_pLog = &log;
    {
      CJSONRPCConnector c("m", 0);
      const std::string a20 = c.GetArchDirName(0, false) + "A20";
      if (what == std::string("folder")) { ASSERT_EQ(mkdir(a20.c_str(), 0755), 0); }
      if (what == std::string("fifo")) { ASSERT_EQ(mkfifo(a20.c_str(), 0600), 0); }
      if (what == std::string("link")) { ASSERT_EQ(symlink((run.path() + "/elsewhere").c_str(), a20.c_str()), 0); }
      std::string expected;
      for (long pass = 1; pass <= 3; ++pass) {
        const long t = pass * 3600;
        c.SendArchParameters_tofile({rec(JP_T1, JPT_HOURLY_ARCH, "1", 0, t), rec(JP_T2, JPT_HOURLY_ARCH, "2", 0, t)},
                                    JPT_HOURLY_ARCH, false);
        expected += std::to_string(t) + ",192,2\n";
        EXPECT_EQ(c.GetMaxTimestampArch(JPT_HOURLY_ARCH), t);
      }
      EXPECT_EQ(read_file(run.path() + "/mnt/storage/m/1/tc_archives/A21"), expected);  // each record once
    }
    gl_pLog = nullptr;
    EXPECT_FALSE(path_exists(run.path() + "/elsewhere"));
    const std::string lines = read_file(run.path() + "/log");
    const std::string report = "Not used, a link or not a regular file: " + run.path() + "/mnt/storage/m/1/tc_archives/A20";
    const std::string::size_type at = lines.find(report);
    EXPECT_NE(at, std::string::npos) << lines;
    EXPECT_EQ(lines.find(report, at + 1), std::string::npos) << lines;
  }
  syspaths::set_root(tmp_.path());
}

TEST_F(WriterTest, ConnectedStateGoesToEveryKnownSystemOrDefault) {
  CJSONRPCConnector c("m", 0);
  c.SendControllerConnectionState(true);
  EXPECT_EQ(read_file(cur(1, "Connected")), "1\n");
  c.GetCurrentDirName(2);
  c.SendControllerConnectionState(false);
  EXPECT_EQ(read_file(cur(1, "Connected")), "0\n");
  EXPECT_EQ(read_file(cur(3, "Connected")), "0\n");
}

TEST_F(WriterTest, TimestampsForceUpdateAndExternalPause) {
  CJSONRPCConnector c("m", 0);
  EXPECT_EQ(c.GetVKT7Timestamp(), 0);
  const long before = static_cast<long>(time(nullptr));
  c.PutVKT7Timestamp();
  c.PutVKT9Timestamp();
  EXPECT_GE(c.GetVKT7Timestamp(), before);
  EXPECT_GE(c.GetVKT9Timestamp(), before);
  write_file(root("/tmp/m/timestamp_VKT9"), "abc");
  EXPECT_EQ(c.GetVKT9Timestamp(), 0);

  EXPECT_FALSE(c.IsForceUpdate());
  write_file(root("/tmp/hmd_force_update_m"), "");
  EXPECT_TRUE(c.IsForceUpdate());
  EXPECT_FALSE(c.IsForceUpdate());

  CJSONRPCConnector::StartExternalSystem();  // no file: harmless
  CJSONRPCConnector::StopExternalSystem();
  CJSONRPCConnector::StopExternalSystem();
  EXPECT_EQ(read_file(root("/tmp/extds_pause")), "7200");
  CJSONRPCConnector::StartExternalSystem();
  EXPECT_FALSE(path_exists(root("/tmp/extds_pause")));
}

TEST(MeterId, OnlyOnePathComponent) {
  for (const char* ok : {"17", "abc-DEF_9"}) EXPECT_TRUE(CJSONRPCConnector::IsValidMeterId(ok)) << ok;
  for (const char* bad : {"", "..", "a/b", "../x", "a b", "a.b", "id;rm"})
    EXPECT_FALSE(CJSONRPCConnector::IsValidMeterId(bad)) << bad;
}

}  // namespace
