// Memory of the monitor on the whole `make run` site under an operator's and a manager's load.
//
// Starts tools/run-local (every service, the meter daemons, snmpd and the sub-agent) on a
// temporary root with every port moved, then drives the monitor as an operator and its
// peers would, and prints the monitor's Anonymous memory (smaps_rollup) after each phase and
// the highest seen during it:
//   1. idle, once every service has started;
//   2. sensors added at run time one by one: write_config of the record, load_sensor,
//      start_sensor, confirm_sensors (--sensors, default 200);
//   3. two bursts of keep-alive JSON-RPC clients (--clients, default 8; --burst-s, default 8);
//   4. value changes at --rate a second (default 200) spread over the added sensors, with an
//      SNMP walk of the sensor table every 10 s, for --soak-s seconds (default 30; the
//      30-minute soak is --soak-s 1800);
//   5. load/delete cycles of one more sensor (--cycles, default 500; the 10,000-cycle figure
//      is --cycles 10000): growth after a first tenth of them, which warms the caches. After
//      each tenth the cycles pause: one reading 6 s later (the work a cycle sets off done, the
//      heap released), then the lowest of --reads readings a second apart (default 6, so a
//      second heap release falls among them); the line fitted through each kind of reading
//      from the first tenth on gives the growth a cycle, with its standard error.
// Usage: bench_monitor_memory [--sensors N] [--clients N] [--burst-s S] [--rate N]
//                             [--soak-s S] [--cycles N] [--reads N]
// The tree it runs from must be built in its build/ folder (tools/run-local starts what is
// there); RelWithDebInfo for the figures of bench/README.md.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "base/execute_cmd.h"
#include "base/testing/jsonrpc_test_client.h"
#include "bench/support/proc_memory.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int sensors = 200;
  int clients = 8;
  int burst_s = 8;
  int rate = 200;
  int soak_s = 30;
  int cycles = 500;
  int reads = 6;
};

Options parse(int argc, char** argv) {
  Options o;
  const std::map<std::string, int*> flags = {{"--sensors", &o.sensors}, {"--clients", &o.clients},
                                             {"--burst-s", &o.burst_s}, {"--rate", &o.rate},
                                             {"--soak-s", &o.soak_s},   {"--cycles", &o.cycles},
                                             {"--reads", &o.reads}};
  for (int i = 1; i < argc; ++i) {
    auto f = flags.find(argv[i]);
    if (f == flags.end() || i + 1 >= argc) throw std::invalid_argument(std::string("unknown or bare option ") + argv[i]);
    *f->second = std::stoi(argv[++i]);
  }
  if (o.cycles < 1 || o.reads < 1) throw std::invalid_argument("--cycles and --reads take 1 or more");
  return o;
}

// The least-squares line through (cycle, kB) readings: its slope, the standard error of
// the slope (from the residuals; 0 with fewer than three readings) and the largest distance
// of a reading from the line.
struct Line {
  double slope_kb = 0;
  double slope_se_kb = 0;
  double spread_kb = 0;
};

Line fit(const std::vector<std::pair<double, double>>& points) {
  const double n = static_cast<double>(points.size());
  double sx = 0, sy = 0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
  }
  const double mx = sx / n, my = sy / n;
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  Line l;
  l.slope_kb = sxx > 0 ? sxy / sxx : 0;
  double sse = 0;
  for (const auto& [x, y] : points) {
    const double r = y - (my + l.slope_kb * (x - mx));
    sse += r * r;
    l.spread_kb = std::max(l.spread_kb, std::abs(r));
  }
  if (points.size() > 2 && sxx > 0) l.slope_se_kb = std::sqrt(sse / (n - 2) / sxx);
  return l;
}

// One kept-alive JSON-RPC connection; reconnects when the server closed it.
class Rpc {
 public:
  explicit Rpc(int port) : port_(port), conn_(std::make_unique<host::testing::RawConnection>(port)) {}
  Json::Value call(const std::string& method, const Json::Value& params) {
    Json::Value req(Json::objectValue);
    req["jsonrpc"] = "2.0";
    req["id"] = ++id_;
    req["method"] = method;
    req["params"] = params;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const std::string body = Json::writeString(w, req);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_->connected() || conn_->closed_by_peer())
        conn_ = std::make_unique<host::testing::RawConnection>(port_);
      if (conn_->send(host::testing::RawConnection::request(body))) {
        host::testing::HttpReply r = conn_->read_reply(30000);
        if (r.status != 0) {
          Json::Value reply = host::testing::parse_json(r.body);
          if (reply.isMember("error"))
            throw std::runtime_error(method + ": " + Json::writeString(w, reply["error"]));
          return reply["result"];
        }
      }
      conn_ = std::make_unique<host::testing::RawConnection>(port_);
    }
    throw std::runtime_error(method + ": no reply");
  }

 private:
  int port_;
  int id_ = 0;
  std::unique_ptr<host::testing::RawConnection> conn_;
};

Json::Value list(std::initializer_list<Json::Value> items) {
  Json::Value out(Json::arrayValue);
  for (const auto& i : items) out.append(i);
  return out;
}

// The monitor program of this site: the process named "monitor" whose environment holds
// the site's root (a wrapper such as a heap profiler may stand between it and run-local).
pid_t find_monitor(const std::string& root) {
  const std::string marker = "CTL_ROOT=" + root;
  DIR* d = opendir("/proc");
  pid_t found = 0;
  for (dirent* e; d && (e = readdir(d)) != nullptr && found == 0;) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "monitor") continue;
    std::ifstream environ(proc + "/environ");
    for (std::string entry; std::getline(environ, entry, '\0');)
      if (entry == marker) found = pid;
  }
  if (d) closedir(d);
  return found;
}

int thread_count(pid_t pid) {
  return static_cast<int>(benchsupport::proc_kb("/proc/" + std::to_string(pid) + "/status", "Threads:"));
}

// The highest Anonymous figure of a process while a phase runs, sampled every 100 ms.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : pid_(pid), peak_(benchsupport::anonymous_kb(pid)), thread_([this] { run(); }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  double take_peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double p = peak_;
    peak_ = 0;
    return p;
  }

 private:
  void run() {
    while (!stop_) {
      const double kb = benchsupport::anonymous_kb(pid_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        peak_ = std::max(peak_, kb);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  double peak_ = 0;
  std::thread thread_;
};

void report(const char* phase, pid_t monitor, PeakSampler& sampler) {
  std::printf("%-44s Anonymous %7.0f kB (peak %7.0f kB), %d threads\n", phase, benchsupport::anonymous_kb(monitor),
              sampler.take_peak(), thread_count(monitor));
  std::fflush(stdout);
}

Json::Value sensor_record(int n) {
  char alias[16];
  std::snprintf(alias, sizeof alias, "B%03d", n);
  Json::Value r(Json::objectValue);
  r["sensor_class"] = "SensorFixedValue";
  r["alias"] = alias;
  r["group"] = "Bench";
  r["value"] = 20.0 + n % 10;
  r["state"] = "norm";
  r["view"]["name"] = "Boiler room sensor " + std::to_string(n);
  r["view"]["dim"] = "C";
  r["param_rate"]["capture_type"] = "poll";
  r["param_rate"]["capture_period"] = 60;
  return r;
}

std::string sensor_id(int n) { return "bench-" + std::to_string(n); }

// What an operator's tool does to add one sensor.
void add_sensor(Rpc& conf, Rpc& hub, int n) {
  const std::string id = sensor_id(n);
  const Json::Value rec = sensor_record(n);
  conf.call("write_config", list({list({"sensors", id}), rec}));
  if (!hub.call("load_sensor", list({id, rec})).asBool()) throw std::runtime_error("load_sensor " + id + " failed");
  hub.call("start_sensor", list({id}));
  hub.call("confirm_sensors", Json::Value(Json::arrayValue));
}

void burst(int port, int clients, int seconds, int sensors) {
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      Rpc hub(port);
      for (int i = 0; Clock::now() < end; ++i) {
        const std::string id = sensor_id((c * 31 + i) % sensors);
        if (i % 2 == 0)
          hub.call("get_value_pair", list({id}));
        else
          hub.call("get_view_dict", list({id}));
        ++calls;
      }
    });
  for (auto& t : threads) t.join();
  std::printf("  burst: %ld calls in %d s from %d clients\n", calls.load(), seconds, clients);
}

void walk(const std::string& root, int snmpd_port) {
  host::CmdResult r = host::execute_cmd(
      {"/usr/bin/snmpwalk", "-v2c", "-c", "tormel", "-On", "-t", "5", "-r", "1",
       "127.0.0.1:" + std::to_string(snmpd_port), "1.3.6.1.4.1.32473"},
      std::nullopt, {{"MIBS", ""}, {"SNMP_PERSISTENT_DIR", root + "/snmp-client"}});
  size_t rows = 0;
  for (size_t at = r.output.find('\n'); at != std::string::npos; at = r.output.find('\n', at + 1)) ++rows;
  std::printf("  walk: %zu lines (exit %d)\n", rows, r.code);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const std::string root = testsupport::make_temp_dir("bench-monitor-memory");
  std::map<std::string, std::string> env = {{"CTL_ROOT", root}};
  std::map<std::string, int> ports;
  for (const char* name : {"CONFSTORE", "SENSORHUB", "SMTP", "SNMPDEV", "SNMPD", "SNMPTRAPD", "CENTRAL", "HMCONFIG",
                           "OWSERVER"}) {
    int p = 0;
    do p = (std::string(name) == "SNMPDEV" || std::string(name) == "SNMPD" || std::string(name) == "SNMPTRAPD")
               ? testsupport::free_udp_port() : testsupport::free_tcp_port();
    while (std::any_of(ports.begin(), ports.end(), [&](const auto& e) { return e.second == p; }));
    ports[name] = p;
    env[std::string("CTL_PORT_") + name] = std::to_string(p);
  }
  int rc = 0;
  {
    testsupport::ChildProcess site({std::string(CTL_SOURCE_DIR) + "/tools/run-local"}, env);
    try {
      pid_t monitor = 0;
      const auto start_deadline = Clock::now() + 120s;
      Rpc hub(ports["SENSORHUB"]);
      Rpc conf(ports["CONFSTORE"]);
      for (;;) {
        if (Clock::now() > start_deadline) throw std::runtime_error("the site did not start:\n" + site.output());
        if (monitor == 0) monitor = find_monitor(root);
        try {
          if (monitor != 0 && hub.call("list_sensor_ids", Json::Value(Json::arrayValue)).isArray()) break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(500ms);
      }
      // Every service up, the first device cycles and the sub-agent's first table done.
      std::this_thread::sleep_for(20s);
      PeakSampler sampler(monitor);
      report("idle, every service started", monitor, sampler);

      const auto t0 = Clock::now();
      for (int n = 0; n < o.sensors; ++n) add_sensor(conf, hub, n);
      std::printf("  %d sensors added in %.1f s\n", o.sensors,
                  std::chrono::duration<double>(Clock::now() - t0).count());
      std::this_thread::sleep_for(3s);
      report("sensors added at run time", monitor, sampler);

      for (int b = 1; b <= 2; ++b) {
        burst(ports["SENSORHUB"], o.clients, o.burst_s, o.sensors);
        report(b == 1 ? "after the first client burst" : "after the second client burst", monitor, sampler);
      }

      const auto soak_end = Clock::now() + std::chrono::seconds(o.soak_s);
      auto next_walk = Clock::now();
      auto next_report = Clock::now() + 60s;
      long changes = 0;
      const auto period = std::chrono::microseconds(1000000 / std::max(1, o.rate));
      auto next_change = Clock::now();
      while (Clock::now() < soak_end) {
        if (Clock::now() >= next_walk) {
          walk(root, ports["SNMPD"]);
          next_walk += 10s;
        }
        if (Clock::now() >= next_report) {
          report("  during the change load", monitor, sampler);
          next_report += 60s;
        }
        const int n = static_cast<int>(changes % o.sensors);
        hub.call("put_value_pair", list({sensor_id(n), list({static_cast<double>(changes % 1000) / 10.0, "norm"})}));
        ++changes;
        next_change += period;
        std::this_thread::sleep_until(next_change);
      }
      std::printf("  %ld changes in %d s\n", changes, o.soak_s);
      report("after the change load and walks", monitor, sampler);

      // What the cycles leave behind, read after every tenth of them once the work a cycle
      // sets off is done (the sub-agent's refresh of its table, the monitor's heap release
      // every 5 s), so that a copy still in flight is not counted. A single reading moves by
      // a hundred kB or so with what happens to be resident at that moment; the lowest of a
      // few readings a second apart, taken across a second heap release, moves less. The
      // slope through the readings from the first tenth on tells growth from that noise.
      const int tenth = std::max(1, o.cycles / 10);
      std::vector<std::pair<double, double>> at6s, lowest;  // (cycle, kB)
      const auto c0 = Clock::now();
      double paused_s = 0;  // the readings, not counted as cycle time
      for (int c = 0; c < o.cycles; ++c) {
        add_sensor(conf, hub, o.sensors);
        if (!hub.call("delete_sensor", list({sensor_id(o.sensors)})).asBool())
          throw std::runtime_error("delete_sensor failed");
        if ((c + 1) % tenth == 0 || c + 1 == o.cycles) {
          const auto p0 = Clock::now();
          if (c + 1 == tenth) report("load/delete cycles, after the first tenth", monitor, sampler);
          if (c + 1 == o.cycles) report("load/delete cycles, after all", monitor, sampler);
          std::this_thread::sleep_for(6s);
          at6s.emplace_back(c + 1, benchsupport::anonymous_kb(monitor));
          double low = at6s.back().second, high = low;
          for (int r = 1; r < o.reads; ++r) {
            std::this_thread::sleep_for(1s);
            const double kb = benchsupport::anonymous_kb(monitor);
            low = std::min(low, kb);
            high = std::max(high, kb);
          }
          lowest.emplace_back(c + 1, low);
          std::printf("  after %d cycles, settled 6 s: %.0f kB; lowest of %d readings: %.0f kB (highest %.0f)\n",
                      c + 1, at6s.back().second, o.reads, low, high);
          std::fflush(stdout);
          paused_s += std::chrono::duration<double>(Clock::now() - p0).count();
        }
      }
      const double cycles_s = std::chrono::duration<double>(Clock::now() - c0).count() - paused_s;
      const double span = lowest.back().first - lowest.front().first;
      std::printf("  %d cycles in %.1f s\n", o.cycles, cycles_s);
      const std::pair<const char*, const std::vector<std::pair<double, double>>*> kinds[] = {
          {"settled 6 s", &at6s}, {"settled lowest", &lowest}};
      for (const auto& [name, points] : kinds) {
        const Line l = fit(*points);
        std::printf("  %s: growth from the first tenth to the end: %.0f kB; fitted slope %.2f +- %.2f B a cycle "
                    "(%.0f kB over the last %.0f), readings within %.0f kB of the line\n",
                    name, points->back().second - points->front().second, l.slope_kb * 1024.0,
                    l.slope_se_kb * 1024.0, l.slope_kb * span, span, l.spread_kb);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_monitor_memory: %s\n", e.what());
      rc = 1;
    }
    // run-local stops everything it started on a TERM.
    site.signal(SIGTERM);
    site.wait(30s);
  }
  testsupport::remove_tree(root);
  return rc;
}
