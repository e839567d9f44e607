// meterd end to end: the configuration service stand-in, a pseudo-terminal as the meter
// line, two meter ids, a private root; flags and files as the outside data service sees them.
#include <gtest/gtest.h>

#include <algorithm>

#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "tests/integration/meterd/test_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "standins/metersim/vkt_family.h"
#include "tests/support/wait_until.h"

namespace {

// A VKT-9 and a VKT-7 on one line, both at address 0: the VKT-7's frames start with FF FF,
// which tells the two apart.
class VktPairMake : public metersim::Make {
 public:
  std::string Key() const override { return "vkt-pair"; }
  int FrameLength(const uint8_t* buf, size_t len) const override {
    return buf[0] == 0xFF ? vkt7_.FrameLength(buf, len) : vkt9_.FrameLength(buf, len);
  }
  int AddressOf(const metersim::Bytes& r) const override { return r[0] == 0xFF ? 256 + r[2] : r[0]; }
  std::string CommandOf(const metersim::Bytes& r) const override {
    return r[0] == 0xFF ? vkt7_.CommandOf(r) : vkt9_.CommandOf(r);
  }
  std::unique_ptr<metersim::Meter> NewMeter(const metersim::MeterOptions&) const override { return nullptr; }
  void BreakChecksum(metersim::Bytes& a) const override { metersim::BreakModbusCrc(a); }
  void SetAddress(metersim::Bytes& a, int address) const override { metersim::SetModbusAddress(a, address); }

  metersim::Vkt9Make vkt9_;
  metersim::Vkt7Make vkt7_;
};

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class MeterdE2E : public ::testing::Test {
 protected:
  std::string root(const std::string& p) const { return tmp_.path() + "/root" + p; }

  // Starts the stand-in with `settings` and returns its port.
  int start_config_service(const std::string& settings) {
    write_file(tmp_.path() + "/settings.json", settings);
    cfg_.reset(new Process({HMCONFIG_BINARY, tmp_.path() + "/settings.json", "0"}, {}, tmp_.path() + "/cfg.out",
                           tmp_.path() + "/cfg.err"));
    int port = 0;
    testsupport::wait_until([&] { return sscanf(read_file(tmp_.path() + "/cfg.out").c_str(), "port %d", &port) == 1; }, std::chrono::seconds(20));
    return port;
  }

  std::unique_ptr<Process> start_meterd(int port, std::vector<std::string> args, const std::string& tag) {
    args.insert(args.begin(), METERD_BINARY);
    return std::unique_ptr<Process>(new Process(args, {"CTL_ROOT=" + root(""), "CTL_PORT_HMCONFIG=" + std::to_string(port)},
                                                tmp_.path() + "/" + tag + ".out", tmp_.path() + "/" + tag + ".err"));
  }

  void SetUp() override {
    mkdir(root("").c_str(), 0755);
    mkdir(root("/tmp").c_str(), 0755);
  }

  TempDir tmp_;
  PtyPair pty_;
  std::unique_ptr<Process> cfg_;
};

TEST_F(MeterdE2E, TwoMetersFlagsPausesAndOrderlyStop) {
  const int port = start_config_service(
      R"({"a1": {"manufacturer": "vkt-9", "period_current": "2", "port_alias": "serial485.4",
                 "port_params": {"name": ")" + pty_.slave_path + R"(", "speed": "9600"}},
          "b2": {"manufacturer": "vkt-7", "period_current": "3600",
                 "port_params": {"name": "/dev/not-used"}, "systems": {"system_1_type": "1", "system_2_type": "2"}}})");
  ASSERT_GT(port, 0);
  // The meters on the line of the first meter (the one port of the process).
  VktPairMake make;
  const metersim::Clock clock;
  metersim::MeterOptions o;
  o.address = 0;
  o.clock = &clock;
  o.hours = 2;
  o.days = 1;
  metersim::Line line(make, pty_.master, metersim::LineOptions());
  line.AddMeter(0, make.vkt9_.NewMeter(o));
  line.AddMeter(256, make.vkt7_.NewMeter(o));
  line.Start();
  write_file(root("/tmp/extds_pause"), "7200");
  auto m = start_meterd(port, {"-i", "a1", "-i", "b2", "-e", "-v", "7"}, "m");

  // Both meters connect: Connected, connection timestamps.
  ASSERT_TRUE(testsupport::wait_until([&] {
    return read_file(root("/tmp/a1/1/tc_items/Connected")) == "1\n" &&
           read_file(root("/tmp/b2/1/tc_items/Connected")) == "1\n" &&
           read_file(root("/tmp/b2/2/tc_items/Connected")) == "1\n";
  }, std::chrono::seconds(30))) << m->err();
  EXPECT_GT(std::stol("0" + read_file(root("/tmp/a1/timestamp_VKT9"))), 1600000000L);
  EXPECT_GT(std::stol("0" + read_file(root("/tmp/b2/timestamp_VKT7"))), 1600000000L);
  EXPECT_EQ(readlink_target(root("/tmp/b2/default")), root("/tmp/b2/1"));
  EXPECT_TRUE(path_exists(root("/mnt/storage/b2/2/tc_archives")));
  // The one port of the process comes from the first meter; b2's port is never opened.
  EXPECT_EQ(m->err().find("/dev/not-used"), std::string::npos);
  EXPECT_NE(m->err().find("The CConnector is created in as simple UART."), std::string::npos);
  // The exempt first meter never counts as up to date, so each pass writes the pause file.
  ASSERT_TRUE(testsupport::wait_until([&] { return read_file(root("/tmp/extds_pause")) == "7200"; }, std::chrono::seconds(20))) << m->err();

  // b2 sleeps out its hour: the force-update flag wakes it, and it takes the flag away.
  const std::string cycle_line = "CHcdBaseDriver::functionThread begin all current values.";
  write_file(root("/tmp/hmd_force_update_b2"), "");
  EXPECT_TRUE(testsupport::wait_until([&] { return !path_exists(root("/tmp/hmd_force_update_b2")); }, std::chrono::seconds(20)));

  // /tmp/pause_hmd_all stops every reading.
  write_file(root("/tmp/pause_hmd_all"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a cycle in progress ends
  const int paused = count_of(m->err(), cycle_line);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(count_of(m->err(), cycle_line), paused);
  // /tmp/pause_hmd does not stop the meter on the exempt port alias.
  write_file(root("/tmp/pause_hmd"), "");
  unlink(root("/tmp/pause_hmd_all").c_str());
  EXPECT_TRUE(testsupport::wait_until([&] { return count_of(m->err(), cycle_line) > paused + 1; }, std::chrono::seconds(15))) << m->err();

  m->signal(SIGTERM);
  EXPECT_EQ(m->wait(20), 0) << m->err();
  EXPECT_NE(m->err().find("System signal number 15 (Terminated) is received from address"), std::string::npos);
  EXPECT_GE(count_of(m->err(), "has been STOPED."), 2);
  // The configuration requests were printed on standard output.
  EXPECT_NE(m->out().find("CJSONRPCConnector::ExecJSONRPCFunc query is "
                          "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"get_config\",\"params\":{\"heat_meter\":\"a1\"}}"),
            std::string::npos);
}

TEST_F(MeterdE2E, UpToDateArchivesRemoveThePauseFile) {
  const int port = start_config_service(
      R"({"c3": {"manufacturer": "x", "period_current": "2",
                 "port_params": {"name": ")" + pty_.slave_path + R"("}}})");
  write_file(root("/tmp/extds_pause"), "7200");
  auto m = start_meterd(port, {"-i", "c3", "-l", tmp_.path() + "/meterd.log", "-v", "6"}, "m");
  EXPECT_TRUE(testsupport::wait_until([&] { return !path_exists(root("/tmp/extds_pause")); }, std::chrono::seconds(20))) << m->err();
  EXPECT_TRUE(testsupport::wait_until([&] { return read_file(root("/tmp/c3/1/tc_items/Connected")) == "1\n"; }, std::chrono::seconds(20)));
  m->signal(SIGINT);
  EXPECT_EQ(m->wait(20), 0);
  const std::string log = read_file(tmp_.path() + "/meterd.log");
  EXPECT_NE(log.find(" Warning: CHcdBaseDriver::functionThread system info is absent."), std::string::npos);
  EXPECT_EQ(log.find(" Debug: "), std::string::npos);  // level 6
}

TEST_F(MeterdE2E, InterruptDuringStartUpExitsAtOnce) {
  int closed;
  {
    const int p = start_config_service("{}");
    closed = p;
    cfg_.reset();  // the service is gone again
  }
  auto m = start_meterd(closed, {"-i", "x", "-e"}, "m");
  // The fetch keeps failing and retrying; an interrupt ends the process with status 1.
  ASSERT_TRUE(testsupport::wait_until([&] { return m->err().find("Error while sending data! retry!!!") != std::string::npos; }, std::chrono::seconds(20)));
  m->signal(SIGINT);
  EXPECT_EQ(m->wait(10), 1);
  EXPECT_NE(m->err().find("Application done due to SIGINT. Immediate exit!"), std::string::npos);
}

// With the configuration service down the fetch retries for ever: a service manager's
// stop signal must end it, not be lost, and the daemon stops as it does after a pass.
TEST_F(MeterdE2E, StopSignalDuringTheConfigurationFetchStopsTheDaemon) {
  int closed;
  {
    const int p = start_config_service("{}");
    closed = p;
    cfg_.reset();
  }
  for (int sig : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    auto m = start_meterd(closed, {"-i", "x", "-i", "y", "-e"}, "m" + std::to_string(sig));
    ASSERT_TRUE(testsupport::wait_until([&] { return m->err().find("Error while sending data! retry!!!") != std::string::npos; }, std::chrono::seconds(20)));
    m->signal(sig);
    EXPECT_EQ(m->wait(3), 0) << m->err();
    EXPECT_NE(m->err().find("System signal number " + std::to_string(sig)), std::string::npos);
    // The second meter's fetch was never begun.
    EXPECT_EQ(count_of(m->err(), "Error while sending data! retry!!!"), 1) << m->err();
  }
}

// A driver that holds its cycle while the pause file stands does not hold up a stop.
TEST_F(MeterdE2E, StopWhileTheMeterIsPausedEndsTheDaemonAtOnce) {
  const int port = start_config_service(
      R"({"d4": {"manufacturer": "x", "period_current": "3600", "port_params": {"name": ")" + pty_.slave_path +
      R"("}}})");
  write_file(root("/tmp/pause_hmd"), "");  // the driver holds its cycle until the pause ends
  auto m = start_meterd(port, {"-i", "d4", "-e"}, "m");
  ASSERT_TRUE(testsupport::wait_until([&] { return read_file(root("/tmp/d4/1/tc_items/Connected")) == "0\n"; }, std::chrono::seconds(20)));
  m->signal(SIGTERM);
  EXPECT_EQ(m->wait(5), 0) << m->err();
  EXPECT_EQ(read_file(root("/tmp/d4/1/tc_items/Connected")), "0\n");
}

}  // namespace

namespace {

TEST_F(MeterdE2E, SegmentationFaultLogsBacktraceAndAborts) {
  const int port = start_config_service(
      R"({"e5": {"manufacturer": "x", "period_current": "3600", "port_params": {"name": ")" + pty_.slave_path +
      R"("}}})");
  auto m = start_meterd(port, {"-i", "e5", "-l", tmp_.path() + "/crash.log"}, "m");
  ASSERT_TRUE(testsupport::wait_until([&] { return read_file(root("/tmp/e5/1/tc_items/Connected")) == "1\n"; }, std::chrono::seconds(20)));
  m->signal(SIGSEGV);
  EXPECT_EQ(m->wait(10), -1000 - SIGABRT);
  const std::string log = read_file(tmp_.path() + "/crash.log");
  EXPECT_NE(log.find("System signal number 11 (Segmentation fault) is received from address"), std::string::npos);
  EXPECT_NE(log.find("Application done due to SIGSEGV."), std::string::npos);
  EXPECT_NE(log.find("backtrace:"), std::string::npos);
}

}  // namespace

namespace {

// Run in a private mount namespace whose /dev has a log socket of our own: what meterd
// sends to the system log lands in a file. Exit status 77: no namespace to be had here.
const char kSyslogScript[] = R"(
W=$1; METERD=$2; HMCONFIG=$3
pids=
trap 'kill $pids 2>/dev/null' EXIT
mkdir -p $W/olddev $W/root/tmp || exit 77
mount --rbind /dev $W/olddev && mount -t tmpfs none /dev || exit 77
touch /dev/null /dev/urandom && mkdir /dev/pts || exit 77
mount --bind $W/olddev/null /dev/null && mount --bind $W/olddev/urandom /dev/urandom &&
  mount --rbind $W/olddev/pts /dev/pts && ln -s /dev/pts/ptmx /dev/ptmx || exit 77
socat -u UNIX-RECV:/dev/log,mode=666 OPEN:$W/syslog.txt,creat,append & pids="$pids $!"
socat PTY,link=$W/pty,raw PTY,link=$W/pty2,raw & pids="$pids $!"
echo '{"s1": {"manufacturer": "x", "period_current": "3600", "port_params": {"name": "'$W/pty'"}}}' >$W/cfg.json
$HMCONFIG $W/cfg.json 0 >$W/cfg.out & pids="$pids $!"
for i in $(seq 100); do [ -S /dev/log ] && [ -e $W/pty ] && grep -q port $W/cfg.out && break; sleep 0.05; done
CTL_ROOT=$W/root CTL_PORT_HMCONFIG=$(sed -n 's/port //p' $W/cfg.out) $METERD -i s1 -v 2 >$W/m.out 2>$W/m.err &
m=$!
for i in $(seq 200); do grep -q 'STARTED' $W/syslog.txt 2>/dev/null && [ -e $W/root/tmp/s1/1/tc_items/Connected ] && break; sleep 0.05; done
kill -TERM $m
wait $m
status=$?
# socat copies each datagram to the file on its own time: wait for the last line meterd sends.
for i in $(seq 200); do grep -q 'Thread "x" (PID = ' $W/syslog.txt 2>/dev/null && break; sleep 0.05; done
echo "meterd exit $status"
)";

TEST(MeterdSyslog, StopSignalLinesReachTheSystemLog) {
  TempDir tmp;
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  write_file(tmp.path() + "/run.sh", kSyslogScript);
  Process p({"/usr/bin/unshare", "-m", "/bin/bash", tmp.path() + "/run.sh", tmp.path(), METERD_BINARY, HMCONFIG_BINARY},
            {}, tmp.path() + "/out", tmp.path() + "/err");
  const int status = p.wait(60);
  if (status == 77 || status == 1) GTEST_SKIP() << "no private mount namespace here: " << p.err();
  ASSERT_EQ(status, 0) << p.err();
  EXPECT_EQ(p.out(), "meterd exit 0\n") << p.err();
  // The handler cannot write the system log; the main thread writes the three lines
  // there, in order, before the threads stop.
  const std::string log = read_file(tmp.path() + "/syslog.txt");
  const std::string sep = "\033[1;31m---------------------------------------------------------\033[0m";
  const size_t signal_line = log.find("\033[1;31mSystem signal number 15 (Terminated) is received from address ");
  ASSERT_NE(signal_line, std::string::npos) << log;
  const size_t before = log.rfind(sep, signal_line), after = log.find(sep, signal_line);
  ASSERT_NE(before, std::string::npos) << log;
  ASSERT_NE(after, std::string::npos) << log;
  EXPECT_LT(after, log.find("Thread \"x\" (PID = ")) << log;
  EXPECT_EQ(read_file(tmp.path() + "/m.err").find("System signal"), std::string::npos);
}

}  // namespace

namespace {

// State letter of a process from /proc, or 0 when it is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The session of a process from /proc (field 6 of stat), or -1.
long process_session(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string state;
  long ppid, pgrp, session;
  in >> state >> ppid >> pgrp >> session;
  return in ? session : -1;
}

TEST_F(MeterdE2E, DaemonModeDetachesAndRunsOn) {
  const int port = start_config_service(
      R"({"f6": {"manufacturer": "x", "period_current": "3600", "port_params": {"name": ")" + pty_.slave_path +
      R"("}}})");
  const std::string log = tmp_.path() + "/daemon.log";
  auto parent = start_meterd(port, {"-d", "-i", "f6", "-l", log}, "m");
  EXPECT_EQ(parent->wait(10), 0);  // the parent leaves at once

  // The daemon names its process id in its thread lines.
  pid_t daemon = 0;
  ASSERT_TRUE(testsupport::wait_until([&] {
    const std::string text = read_file(log);
    const size_t at = text.find("has been STARTED with PID = ");
    return at != std::string::npos && (daemon = std::atoi(text.c_str() + at + 28)) > 0;
  }, std::chrono::seconds(20))) << read_file(log);
  struct Reaper {  // the daemon is not our child: stop it by its id whatever happens
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && process_state(pid) != 0 && process_state(pid) != 'Z') kill(pid, SIGKILL);
    }
  } reaper{daemon};
  EXPECT_NE(daemon, parent->pid());
  EXPECT_EQ(process_session(daemon), daemon);  // a session of its own

  EXPECT_TRUE(testsupport::wait_until([&] { return read_file(root("/tmp/f6/1/tc_items/Connected")) == "1\n"; }, std::chrono::seconds(20)));
  // Its standard output is /dev/null: the request print did not reach the launcher's file.
  EXPECT_EQ(parent->out(), "");
  EXPECT_EQ(parent->err(), "");

  kill(daemon, SIGTERM);
  EXPECT_TRUE(testsupport::wait_until([&] {
    const char s = process_state(daemon);
    return s == 0 || s == 'Z';
  }, std::chrono::seconds(20)));
  EXPECT_NE(read_file(log).find("System signal number 15 (Terminated)"), std::string::npos);
}

}  // namespace
