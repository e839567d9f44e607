// The SNMP sub-agent with 500 sensors, against the real monitor as its JSON-RPC peer.
//
// BM_TableRebuild500: one full rebuild of the sensor table (two JSON-RPC requests, 500
// rows of seven cells in net-snmp's table) in this process.
// BM_RowRefresh500: a row refresh of 10 marked rows among 500.
// BM_AgentxsvcFullRefreshes: the agentxsvc program under snmpd, driven through 1,000 full
// refreshes ("all" on its standard input, then one GET); reports its private resident
// memory (Anonymous of smaps_rollup, and resident minus shared as the program's own limit
// counts it) before, in between and after.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "services/agentx/agentx_agent.h"
#include "services/agentx/agentx_netsnmp.h"
#include "services/agentx/agentx_sensor_table.h"
#include "services/agentx/testing/agentx_registry.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"
#include "sentrel/config_archive.h"
#include "base/execute_cmd.h"
#include "base/testing/jsonrpc_test_client.h"
#include "bench/support/proc_memory.h"

namespace {

using namespace std::chrono_literals;
constexpr int kSensors = 500;

std::string config_json(int cache_delay) {
  std::ostringstream out;
  out << "{\"sensors\": {";
  for (int i = 0; i < kSensors; ++i) {
    char alias[16];
    // 7919 and 500 share no factor, so the product modulo 500 hits each number once: aliases are
    // unique but out of order, i = 1 giving S419 and i = 2 giving S338.
    std::snprintf(alias, sizeof alias, "S%03d", (i * 7919) % kSensors);
    // Values rotate through a fraction, the lowest 32-bit integer and a string, so the table has
    // to render mixed types.
    out << (i ? "," : "") << "\"id-" << i << "\": {\"sensor_class\": \"SensorFixedValue\", \"alias\": \"" << alias
        << "\", \"value\": " << (i % 3 == 0 ? "21.5" : i % 3 == 1 ? "-2147483648" : "\"open\"")
        << ", \"state\": \"norm\", \"view\": {\"name\": \"Sensor number " << i << " in the boiler room\", \"dim\": \"C\"},"
        << " \"param_rate\": {\"capture_type\": \"poll\", \"capture_period\": 3600}}";
  }
  out << R"(}, "info": {"id": "QRV-1", "address": "Main St 1", "owner": "Ann"}, "snmp": {"cache_delay": )"
      << cache_delay << "}}";
  return out.str();
}

// A monitor with 500 sensors under a private root.
struct MonitorWith500 {
  // Returns only once the monitor has printed its start message, so a caller can connect at once;
  // after 60 s without it the constructor throws with the child's output as the message.
  explicit MonitorWith500(int cache_delay) {
    root = testsupport::make_temp_dir("bench-agentx");
    for (const char* d : {"/home/qx", "/tmp", "/etc", "/usr/sbin", "/usr/share/snmp/mibs", "/snmpd", "/client"})
      std::filesystem::create_directories(root + d);
    std::filesystem::copy_file(std::string(CTL_SOURCE_DIR) + "/services/agentx/mibs/TARNIX-QRV-MIB.mib",
                               root + "/usr/share/snmp/mibs/TARNIX-QRV-MIB.mib");
    sentrel::write_config_archive(root + "/home/qx/default_config.tar", config_json(cache_delay));
    // The ports are picked here because the monitor learns them through its environment, and the
    // benchmarks read the same fields to reach it.
    confstore_port = testsupport::free_tcp_port();
    sensorhub_port = testsupport::free_tcp_port();
    monitor = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::build_path("monitor/monitor")},
        std::map<std::string, std::string>{{"CTL_ROOT", root},
                                           {"CTL_PORT_CONFSTORE", std::to_string(confstore_port)},
                                           {"CTL_PORT_SENSORHUB", std::to_string(sensorhub_port)}});
    if (!monitor->wait_for_output("monitor started", 60s)) throw std::runtime_error(monitor->output());
  }
  ~MonitorWith500() {
    // The child handle goes first, so the monitor's files are still in place during its teardown.
    monitor.reset();
    testsupport::remove_tree(root);
  }
  std::string root;
  int confstore_port = 0, sensorhub_port = 0;
  std::unique_ptr<testsupport::ChildProcess> monitor;
};

// One net-snmp agent library per process, shared by the in-process benchmarks.
agentx::NetSnmpAgent& library(const std::string& root) {
  // The lambda runs on the first call only: that call's root fixes the paths, and later calls get
  // the same agent whatever root they pass.
  static agentx::NetSnmpAgent agent([&] {
    agentx::NetSnmpAgent::Settings s;
    s.app_name = "BenchAgentX";
    s.master_socket = root + "/tmp/none.sock";
    s.persistent_dir = root + "/tmp/agentxsvc";
    s.mib_file = root + "/usr/share/snmp/mibs/TARNIX-QRV-MIB.mib";
    agentx::ensure_private_dir(s.persistent_dir);
    return s;
  }());
  return agent;
}

// Members are initialized in declaration order, which matters here: the proxy needs the port of a
// monitor that is already up, and the table needs the proxy. Destruction runs the other way, so
// the monitor goes last.
struct InProcess {
  InProcess()
      : monitor(10),
        proxy("http://127.0.0.1:" + std::to_string(monitor.sensorhub_port) + "/"),
        table(library(monitor.root), proxy) {}
  MonitorWith500 monitor;
  Json::Rpc::HttpProxy proxy;
  agentx::SensorsTable table;
};

// Built on first use and shared by the in-process benchmarks, which call it before their timed
// loops, so the monitor's start-up is not measured. The static agent in library() is completed
// during this construction and therefore destroyed after it.
InProcess& in_process() {
  static InProcess p;
  return p;
}

void BM_TableRebuild500(benchmark::State& state) {
  InProcess& p = in_process();
  // An untimed first rebuild fills the table, so heap_before already includes a full set of rows
  // and the growth counter shows only what later rebuilds add.
  p.table.update();
  const double heap_before = static_cast<double>(mallinfo2().uordblks);
  for (auto _ : state) p.table.update();
  state.counters["rows"] = static_cast<double>(kSensors);
  // Heap in use after all rebuilds minus before them: what the rebuilds leave behind.
  state.counters["heap_growth_B"] = static_cast<double>(mallinfo2().uordblks) - heap_before;
}
BENCHMARK(BM_TableRebuild500)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Heap in use and anonymous memory of this process along many rebuilds: flat when the
// rebuilds leave nothing behind.
void BM_TableRebuildMemory(benchmark::State& state) {
  InProcess& p = in_process();
  const int rebuilds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    p.table.update();
    // Taken after one rebuild, as the baseline for the heap counters; the anonymous memory
    // counters are absolute figures instead.
    const double heap0 = static_cast<double>(mallinfo2().uordblks);
    for (int i = 1; i <= rebuilds; ++i) {
      p.table.update();
      // Samples at each quarter: 2000 rebuilds give counters at 500, 1000, 1500 and 2000. The
      // argument must be at least 4, or the divisor becomes zero.
      if (i % (rebuilds / 4) == 0) {
        const std::string at = std::to_string(i);
        state.counters["heap_B_at_" + at] = static_cast<double>(mallinfo2().uordblks) - heap0;
        state.counters["anon_kB_at_" + at] = benchsupport::anonymous_kb();
      }
    }
  }
}
BENCHMARK(BM_TableRebuildMemory)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RowRefresh500(benchmark::State& state) {
  InProcess& p = in_process();
  // The rows must exist before any can be marked, so one full rebuild comes first, outside the
  // timing.
  p.table.update();
  for (auto _ : state) {
    // Marks S000 to S009. Because config_json scatters the aliases, these rows belong to distant
    // ids; S001, for example, is id-179. Marking is part of the measured time.
    for (int i = 0; i < 10; ++i) p.table.set_update_flag("S" + std::string(i < 10 ? "00" : "0") + std::to_string(i));
    p.table.update_values();
  }
}
BENCHMARK(BM_RowRefresh500)->Unit(benchmark::kMillisecond);

// statm counts in pages: 3000 resident and 1000 shared pages of 4096 bytes give 8000 kB. If the
// process is gone the file does not open, the fields stay zero and the result is 0.
double statm_private_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long long size = 0, resident = 0, shared = 0;
  in >> size >> resident >> shared;
  return static_cast<double>(resident - shared) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

size_t count_in(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match's start, so overlapping matches count too:
  // "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void BM_AgentxsvcFullRefreshes(benchmark::State& state) {
  // Writing to the standard input of an agent that has died would otherwise end the whole
  // benchmark with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const int refreshes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    MonitorWith500 m(0);
    const std::string socket = m.root + "/tmp/ax.sock";
    const int port = testsupport::free_udp_port();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // snmpd starts and reads it.
    std::ofstream(m.root + "/snmpd.conf") << "rocommunity public 127.0.0.1\nmaster agentx\nagentXSocket " << socket
                                          << "\n";
    testsupport::ChildProcess snmpd({"/usr/sbin/snmpd", "-f", "-C", "-c", m.root + "/snmpd.conf", "-Lo",
                                     "udp:127.0.0.1:" + std::to_string(port)},
                                    {{"SNMP_PERSISTENT_DIR", m.root + "/snmpd"}, {"MIBS", ""}});
    // Gives snmpd up to 5 s (200 waits of 25 ms) to create the AgentX socket that the agent is
    // told to connect to.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(25ms);
    // The DEBUG log level is needed for the result: full_refreshes is counted from a debug line in
    // this output.
    testsupport::ChildProcess agent({testsupport::build_path("services/agentx/agentxsvc"), socket},
                                    {{"CTL_ROOT", m.root},
                                     {"CTL_PORT_CONFSTORE", std::to_string(m.confstore_port)},
                                     {"CTL_PORT_SENSORHUB", std::to_string(m.sensorhub_port)},
                                     {"CTL_SUDO", ""},
                                     {"CTL_LOG_LEVEL", "DEBUG"}},
                                    true);
    setenv("SNMP_PERSISTENT_DIR", (m.root + "/client").c_str(), 1);
    const auto registered = [&] { return agentx::testing::all_objects_registered(port, "public"); };
    // The wait ends on registration, on the agent's death or after 20 s, so registration is
    // checked again below to tell these apart.
    testsupport::wait_until([&] { return !agent.running() || registered(); }, 20s, 50ms);
    if (!registered()) {
      state.SkipWithError(("agentxsvc did not register its objects: " + agent.output()).c_str());
      return;
    }
    // With -r 0 snmpget does not retry, so each run sends one request and a slow answer cannot
    // turn into a second GET within a cycle.
    const std::vector<std::string> get = {"/usr/bin/snmpget", "-v2c", "-c", "public", "-On", "-t", "5", "-r", "0",
                                          "127.0.0.1:" + std::to_string(port), ".1.3.6.1.4.1.32473.1.1.1.0"};
    // The first request does the start-up's full refresh.
    host::execute_cmd(get);
    // Taken after the first refresh, so the baseline already includes a filled table.
    const double start_anon = benchsupport::anonymous_kb(agent.pid());
    const double start_private = statm_private_kb(agent.pid());
    std::vector<double> samples;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= refreshes; ++i) {
      agent.write_stdin("all\n");
      // Wait until the reader has taken the line, so that the GET finds the refresh pending.
      for (int k = 0; k < 1000; ++k) {
        // FIONREAD gives the bytes still unread in the pipe. The polling stops after 1000 tries,
        // so a stuck reader delays a cycle rather than hanging the run.
        int pending = 0;
        ioctl(agent.stdin_fd(), FIONREAD, &pending);
        if (pending == 0) break;
        std::this_thread::sleep_for(100us);
      }
      // An empty pipe shows only that the line was read; the pause leaves the reader time to act
      // on it.
      std::this_thread::sleep_for(1ms);
      host::execute_cmd(get);
      if (i % (refreshes / 4) == 0)
        samples.push_back(benchsupport::anonymous_kb(agent.pid()));
    }
    host::execute_cmd(get);  // the last refresh has finished once this is answered
    // Includes the pauses, the snmpget launches and the closing GET, so ms_per_cycle is the cost
    // of a whole cycle and not of the refresh alone.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["anon_kB_start"] = start_anon;
    state.counters["private_kB_start"] = start_private;
    // Rebuilds the cycle number from the sample's index: with 1000 refreshes the step is 250, so
    // index 0 becomes anon_kB_at_250.
    for (size_t s = 0; s < samples.size(); ++s)
      state.counters["anon_kB_at_" + std::to_string((s + 1) * (refreshes / 4))] = samples[s];
    state.counters["private_kB_end"] = statm_private_kb(agent.pid());
    // The kernel's peak resident size, which also catches a spike between two samples.
    state.counters["VmHWM_kB"] =
        benchsupport::proc_kb("/proc/" + std::to_string(agent.pid()) + "/status", "VmHWM:");
    state.counters["ms_per_cycle"] = seconds * 1000.0 / refreshes;
    if (!agent.running()) state.SkipWithError(("agentxsvc ended: " + agent.output()).c_str());
    const std::string log = agent.output();
    // Counting log lines shows how many refreshes really ran, as a GET that found none pending
    // would make the memory figures look better than they are.
    state.counters["full_refreshes"] = static_cast<double>(count_in(log, "DEBUG: update all"));
    state.counters["update_exceptions"] = static_cast<double>(count_in(log, "update exception"));
  }
}
// One iteration is enough, since the argument sets the number of refreshes inside it and each
// iteration starts new processes.
BENCHMARK(BM_AgentxsvcFullRefreshes)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
