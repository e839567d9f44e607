// The server connection in the running monitor, against the central-server stand-in: the
// frames both ways are read from the stand-in's JSON lines; commands go to it through a
// FIFO on its standard input. The boot-loader environment is a file-backed one made with
// Debian's fw_setenv; the history database is seeded with the sqlite3 tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "base/testing/jsonrpc_test_client.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;
using host::testing::parse_json;
using testsupport::ChildProcess;

// `server_extra` lands inside the "server" object right after its last key, so a non-empty value
// must start with a comma. It may repeat a key given earlier: DisabledConnectsNowhere passes a
// second "enabled" and relies on the later one winning.
std::string config_json(int server_port, const std::string& server_extra) {
  return R"({
  "db": {"sensorset": "selected"}, "syslog": {"sensorset": "selected"},
  "archive": {"enabled": false, "period": 10}, "1w": {"enabled": false},
  "info": {"id": "site-7", "address": "Main St", "owner": "o", "installer": "i",
           "responsible": "r", "comments": "c"},
  "system": {"config_revision": 5},
  "server": {"enabled": true, "host": "127.0.0.1", "port": )" +
         std::to_string(server_port) + R"(, "polling_delay": 0.1, "select_timeout": 2,
             "connection_error_delay": 1)" + server_extra + R"(},
  "sensors": {
    "cnt": {"sensor_class": "SensorFixedValue", "alias": "CNT", "value": "armed",
            "state": "norm", "view": {"name": "Controller"},
            "param_rate": {"capture_type": "none"}},
    "t1": {"sensor_class": "SensorFixedValue", "alias": "T001", "value": 21.5,
           "state": "norm", "view": {"name": "Room", "hidden": false},
           "param_rate": {"capture_type": "none"}}}})";
}

// SetUp starts neither process. A test calls start_central() first if it needs a server, then
// start_monitor(), since the monitor starts connecting as soon as it runs. The files, the boot
// environment and the database all live under `root`, so each test begins from nothing.
class UplinkInMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::make_temp_dir("uplink_monitor");
    for (const char* d : {"/home/qx", "/etc", "/usr/sbin", "/mnt/storage", "/tmp"})
      sentrel::make_dirs(root + d);
    make_boot_environment();
    // Chosen here and not in start_central(), because the monitor's configuration needs a port
    // even in the test that starts no server.
    central_port = testsupport::free_tcp_port();
  }
  void TearDown() override {
    if (monitor) {
      monitor->signal(SIGTERM);
      EXPECT_EQ(monitor->wait(15s), 0) << monitor->output();
    }
    if (commands >= 0) ::close(commands);
    central.reset();
    testsupport::remove_tree(root);
  }

  // The image is 4096 bytes to match the size 0x1000 in fw_env.config. Its stream sits in a block
  // of its own so that it is closed, and the bytes written out, before fw_setenv opens the file.
  void make_boot_environment() {
    { std::ofstream(root + "/etc/fw_env.bin") << std::string(4096, '\0'); }
    std::ofstream(root + "/etc/fw_env.config") << root << "/etc/fw_env.bin 0x0 0x1000\n";
    std::ofstream(root + "/etc/fw_defaults") << "bootdelay=3\n";
    // This first call names the defaults file and sets no variable; the calls in the loop set one
    // variable each and go without the defaults.
    ChildProcess set({"/usr/bin/fw_setenv", "-c", root + "/etc/fw_env.config", "-f",
                      root + "/etc/fw_defaults"});
    ASSERT_EQ(set.wait(10s), 0) << set.output();
    for (auto kv : {std::pair<const char*, const char*>{"boardno", "4711"}, {"active", "1"},
                    {"fwinfo1", "fw-1.2"}, {"cid", "CID-9"}}) {
      ChildProcess s({"/usr/bin/fw_setenv", "-c", root + "/etc/fw_env.config", kv.first, kv.second});
      ASSERT_EQ(s.wait(10s), 0) << s.output();
    }
    // A wrapper in the private root that adds `-c` with this test's fw_env.config and passes its
    // arguments on unchanged, so a caller reads the file-backed environment and not the machine's
    // own.
    const std::string tool = root + "/usr/sbin/fw_printenv";
    std::ofstream(tool) << "#!/bin/sh\nexec /usr/bin/fw_printenv -c '" << root
                        << "/etc/fw_env.config' \"$@\"\n";
    ::chmod(tool.c_str(), 0755);
    // The spaces and the second line are deliberate: the INFO test expects "r1234", which is the
    // first line trimmed.
    std::ofstream(root + "/etc/svnbuild") << " r1234 \nsecond\n";
  }

  // Returns void because ASSERT_* can only be used in such functions; say() and start_monitor() do
  // the same.
  void start_central(const std::vector<std::string>& extra = {}) {
    const std::string fifo = root + "/central.in";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> argv = {testsupport::build_path("standins/central_standin"),
                                     "--port", std::to_string(central_port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    central = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, fifo);
    commands = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(commands, 0);
    ASSERT_TRUE(central->wait_for_output("listening", 10s)) << central->output();
  }
  void say(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(commands, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // `env` is taken by value and completed here. The CTL_ROOT, CTL_SUDO and port entries overwrite
  // whatever the caller gave under those names; others, such as CTL_REBOOT_CMD, pass through.
  void start_monitor(const std::string& server_extra = "",
                     std::map<std::string, std::string> env = {}) {
    sentrel::write_config_archive(root + "/home/qx/default_config.tar",
                                  config_json(central_port, server_extra));
    env["CTL_ROOT"] = root;
    env["CTL_SUDO"] = "";
    // The port is also kept in `conf_port`, through which tests change the configuration of the
    // running monitor.
    env["CTL_PORT_CONFSTORE"] = std::to_string(conf_port = testsupport::free_tcp_port());
    env["CTL_PORT_SENSORHUB"] = std::to_string(testsupport::free_tcp_port());
    monitor = std::make_unique<ChildProcess>(
        std::vector<std::string>{testsupport::build_path("monitor/monitor")}, env);
    ASSERT_TRUE(monitor->wait_for_output("monitor started", 20s)) << monitor->output();
  }

  // The stand-in's lines so far, parsed.
  std::vector<Json::Value> lines() {
    std::vector<Json::Value> out;
    std::istringstream in(central->output());
    // Output that does not start with a brace, such as the "listening" notice, is passed over.
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l[0] == '{') out.push_back(parse_json(l));
    return out;
  }
  // Frames of one direction ("in": from the controller) named `name`.
  std::vector<Json::Value> frames(const std::string& dir, const std::string& name) {
    // Each element is the frame itself, in order of arrival: [0] is its name and the arguments
    // start at [1].
    std::vector<Json::Value> out;
    for (const Json::Value& l : lines())
      if (l.isMember(dir) && l[dir][0].asString() == name) out.push_back(l[dir]);
    return out;
  }
  bool wait_frames(const std::string& name, size_t n, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (frames("in", name).size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string sql(const std::string& statement) {
    ChildProcess q({"/usr/bin/sqlite3", root + "/mnt/storage/history.db", statement});
    // EXPECT and not ASSERT, because the function returns a value.
    EXPECT_EQ(q.wait(10s), 0) << q.output();
    // The tool ends its output with a newline; without it the result can be compared or joined
    // into a command as it is.
    std::string out = q.output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A single transaction, so the running monitor sees all the rows or none. With n = 60 the values
  // run from 20 to 79 and the timestamps from 1000 to 1059; the database assigns the ids.
  void seed_rows(int n) {
    std::string s = "BEGIN;";
    for (int i = 0; i < n; ++i)
      s += "INSERT INTO history(name, value, state, caption, type, timestamp) VALUES "
           "('Room', " + std::to_string(20 + i) + ", 1, 'norm', 2, " + std::to_string(1000 + i) + ");";
    sql(s + "COMMIT;");
  }

  // A reboot command that appends its moment (seconds since the epoch) to `reboots`.
  std::string reboot_recorder() {
    const std::string recorder = root + "/reboot-recorder";
    // The script appends one line per call, so the number of lines is the number of reboots asked
    // for.
    std::ofstream(recorder) << "#!/bin/sh\ndate +%s.%N >> '" << root << "/reboots'\n";
    ::chmod(recorder.c_str(), 0755);
    return recorder;
  }
  std::vector<double> reboots() {
    std::vector<double> out;
    // Until the recorder has run there is no file; the stream then fails to open and the result is
    // empty, meaning no reboot.
    std::ifstream in(root + "/reboots");
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(std::stod(l));
    return out;
  }
  static double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  size_t count_in_monitor(const std::string& text) {
    const std::string out = monitor->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  std::string root;
  int central_port = 0, conf_port = 0;
  // -1 means that no FIFO is open.
  int commands = -1;
  std::unique_ptr<ChildProcess> central;
  std::unique_ptr<ChildProcess> monitor;
};

TEST_F(UplinkInMonitor, HelloThenIdentifiedWithCurrentAndHistoryFromTheServersPosition) {
  start_central();
  start_monitor();
  ASSERT_TRUE(wait_frames("HELLO", 1, 20s)) << central->output() << monitor->output();
  ASSERT_TRUE(wait_frames("CURRENT", 1, 10s)) << central->output();
  // Exactly one HELLO, and nothing from the controller before the server's first LAST_ID.
  std::vector<Json::Value> all = lines();
  // `first_out` stays 0 until a frame from the server is found, so a run without one fails the
  // EXPECT_LT below.
  size_t first_out = 0, hello_at = 0, count = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].isMember("out") && !first_out) first_out = i;
    if (all[i].isMember("in") && all[i]["in"][0] == "HELLO") hello_at = i, ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_LT(hello_at, first_out);
  Json::Value hello = frames("in", "HELLO")[0];
  EXPECT_EQ(hello[1], "4711");
  EXPECT_EQ(hello[2], 2);
  EXPECT_EQ(hello[3][0], 3);  // the controller sensor has no value yet: no caption
  EXPECT_EQ(hello[3][1]["T001"]["name"], "Room");
  EXPECT_FALSE(hello[3][1].isMember("CNT"));  // no "hidden": false
  Json::Value current = frames("in", "CURRENT")[0];
  EXPECT_TRUE(current[1].isIntegral());
  EXPECT_EQ(current[2].size(), 2u);

  // Rows in the database; the server names this database and record 57.
  seed_rows(60);
  const std::string db_id = sql("SELECT value FROM meta WHERE key = 'db_id'");
  ASSERT_FALSE(db_id.empty());
  // The seeded rows are the 60 highest "Room" rows; the server holds up to the 57th.
  const int first = std::stoi(sql("SELECT min(id) FROM history WHERE name = 'Room'"));
  const int last = std::stoi(sql("SELECT max(id) FROM history"));
  // With seeded ids 1 to 60, `held` is 57 and the history must begin at 58 and end at 60.
  const int held = first + 56;
  say("[\"LAST_ID\", \"" + db_id + "\", " + std::to_string(held) + "]");
  // Looks for a frame by the id of its first row, because HISTORY frames for another position may
  // already have arrived. Gives a null value after 15 s, which the caller must check.
  auto find_history = [&](int first_row) {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      for (const Json::Value& h : frames("in", "HISTORY"))
        if (h[2][0][0].asInt() == first_row) return h;
      std::this_thread::sleep_for(100ms);
    }
    return Json::Value();
  };
  Json::Value history = find_history(held + 1);
  ASSERT_FALSE(history.isNull()) << central->output();
  EXPECT_EQ(history[1].asString(), db_id);
  // Rows are stored under the view name "Room" but sent under the sensor's alias.
  EXPECT_EQ(history[2][0][1], "T001");
  EXPECT_EQ(history[2][history[2].size() - 1][0].asInt(), last);
  for (const Json::Value& row : history[2]) EXPECT_GT(row[0].asInt(), held);

  // Another database id: every row again, from the first.
  say("[\"LAST_ID\", \"other\", " + std::to_string(held) + "]");
  size_t before = frames("in", "HISTORY").size();
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until && frames("in", "HISTORY").size() == before)
    std::this_thread::sleep_for(100ms);
  std::vector<Json::Value> hs = frames("in", "HISTORY");
  ASSERT_GT(hs.size(), before) << central->output();
  // The command repeated the same `held`, so only the unknown database id can have sent the
  // history back to row 1.
  EXPECT_EQ(hs.back()[2][0][0].asInt(), 1);
}

TEST_F(UplinkInMonitor, GetInfoBurstGivesOneMoreInfoAfterTheSpacing) {
  start_central();
  start_monitor();
  ASSERT_TRUE(wait_frames("CURRENT", 1, 20s)) << central->output();
  say("[\"GET_INFO\"]");
  ASSERT_TRUE(wait_frames("INFO", 1, 5s)) << central->output();
  Json::Value info = frames("in", "INFO")[0][1];
  EXPECT_EQ(info["id"], "site-7");
  EXPECT_EQ(info["comments_str"], "c");
  EXPECT_EQ(info["filled"], true);
  EXPECT_EQ(info["svn_revision"], "r1234");
  EXPECT_EQ(info["fw_name"], "fw-1.2");
  EXPECT_EQ(info["crypto_id"], "CID-9");
  EXPECT_EQ(info["boardno"], "4711");
  // Taken once the first INFO has been seen, so the time measured below is no longer than the real
  // gap between the two.
  auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    say("[\"GET_INFO\"]");
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(wait_frames("INFO", 2, 10s)) << central->output();
  EXPECT_GT(std::chrono::steady_clock::now() - sent, 4s);
  // Five requests within about a second may yield only one more INFO; the extra 6 s leave time for
  // a third to show up.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(frames("in", "INFO").size(), 2u);
}

TEST_F(UplinkInMonitor, DropAndMalformedFrameAreFollowedByANewHello) {
  start_central();
  start_monitor();
  ASSERT_TRUE(wait_frames("CURRENT", 1, 20s)) << central->output();
  say("close");
  ASSERT_TRUE(wait_frames("HELLO", 2, 10s)) << central->output();
  ASSERT_TRUE(wait_frames("CURRENT", 2, 10s)) << central->output();
  // A netstring that announces 99999999 bytes and carries one.
  say("raw 99999999:x,");
  ASSERT_TRUE(wait_frames("HELLO", 3, 10s)) << central->output();
  // The length is right, as [1,2] is five bytes, so this frame can only be refused for its
  // content.
  say("raw 5:[1,2],");  // a list without a name
  ASSERT_TRUE(wait_frames("HELLO", 4, 10s)) << central->output();
}

TEST_F(UplinkInMonitor, ServerChangeRestartsWithOneSessionAndInfoChangeSendsInfo) {
  start_central();
  start_monitor();
  ASSERT_TRUE(wait_frames("CURRENT", 1, 20s)) << central->output();
  // An INFO may have been sent before this point, so the wait below is for one more than the
  // present count.
  size_t infos = frames("in", "INFO").size();
  jsonrpc_call(conf_port, "write_config", parse_json(R"([["info", "owner"], "someone else"])"));
  // No GET_INFO was sent: the configuration change alone has to bring this frame.
  ASSERT_TRUE(wait_frames("INFO", infos + 1, 10s)) << central->output() << monitor->output();
  EXPECT_EQ(frames("in", "INFO").back()[1]["owner"], "someone else");

  jsonrpc_call(conf_port, "write_config", parse_json(R"([["server", "ping_period"], 60])"));
  ASSERT_TRUE(wait_frames("HELLO", 2, 10s)) << central->output();
  // With a connection_error_delay of 1 s, a surplus reconnection would show within these 3 s.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(frames("in", "HELLO").size(), 2u);
  size_t connected = 0, closed = 0;
  for (const Json::Value& l : lines()) {
    if (l.get("event", "") == "connected") ++connected;
    if (l.get("event", "") == "closed") ++closed;
  }
  // The first session and its replacement; only the first has been closed.
  EXPECT_EQ(connected, 2u);
  EXPECT_EQ(closed, 1u);
}

TEST_F(UplinkInMonitor, DisabledConnectsNowhere) {
  start_central();
  start_monitor(R"(, "enabled": false)");
  // Absence can only be shown by waiting; the enabled monitor's HELLO is awaited in the other
  // tests.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(frames("in", "HELLO").empty());
  for (const Json::Value& l : lines()) EXPECT_NE(l.get("event", ""), "connected");
}

TEST_F(UplinkInMonitor, ConnectionMonitorRebootsOnceWithoutAServer) {
  // Nothing listens on central_port.
  start_monitor(R"(, "connection_monitor": true, "no_connection_timeout": 2)",
                {{"CTL_REBOOT_CMD", reboot_recorder()}});
  ASSERT_TRUE(testsupport::wait_until([&] { return !reboots().empty(); }, 30s)) << monitor->output();
  // Once: the client keeps trying (a second apart), and each failed try is a state that
  // would arm a timer again; four tries on, none has fired a second time.
  const size_t tries = count_in_monitor("protocol connect error");
  // Four more tries take about 4 s, twice the 2 s timeout, long enough for a timer armed again to
  // fire.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return count_in_monitor("protocol connect error") >= tries + 4; }, 30s))
      << monitor->output();
  EXPECT_EQ(reboots().size(), 1u);
}

TEST_F(UplinkInMonitor, ConnectionMonitorNeverRebootsWhileIdentified) {
  start_central();
  // Say the start is bracketed by 100 and 101 on this clock. With a timeout of 3 the timer is due
  // between 103 and 104, so the test watches until after 105 and counts only if identification was
  // seen before 103.
  const double before_start = wall_clock();
  start_monitor(R"(, "connection_monitor": true, "no_connection_timeout": 3)",
                {{"CTL_REBOOT_CMD", reboot_recorder()}});
  // The timer was armed between these two moments.
  const double started = wall_clock();
  ASSERT_TRUE(wait_frames("CURRENT", 1, 20s)) << central->output();
  // Read after the CURRENT frame was seen, so the session was identified no later than this.
  const double identified_by = wall_clock();
  // Past the moment the timer armed at start would have fired.
  testsupport::wait_until([&] { return wall_clock() > started + 3 + 1; }, 10s);
  // Only a session identified before the timer could fire shows that identification
  // stops it; on a machine too slow for that the reboot is due and proves nothing.
  if (identified_by >= before_start + 3)
    GTEST_SKIP() << "identified " << identified_by - before_start << " s after the start";
  EXPECT_TRUE(reboots().empty());
}

}  // namespace
