// The server connection's costs: the HISTORY message (1,200 rows of a history database, 500
// sensor views for the aliases) built and framed; the CURRENT message of 500 sensors built
// and framed; and the CPU share of an identified, idle session (client thread, send buffer,
// pinger) against a loopback server that greets and then stays silent.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "services/history/testing/history_rig.h"
#include "services/kv_protocol/protocol.h"
#include "services/uplink/uplinksvc.h"

namespace {

constexpr int kSensors = 500;
constexpr int kRows = 1200;

std::string sensors_json() {
  std::string s = "{";
  for (int i = 0; i < kSensors; ++i) {
    std::string id = "s" + std::to_string(i);
    s += (i ? "," : "") + std::string("\"") + id + "\": {\"sensor_class\": \"SensorFlagged\", " +
         "\"alias\": \"T" + std::to_string(i) + "\", \"view\": {\"name\": \"Sensor " +
         std::to_string(i) + "\", \"hidden\": false, \"dim\": \"C\"}}";
  }
  return s + "}";
}

struct Rig : services::testing::HistoryRig {
  explicit Rig(const std::string& server)
      : HistoryRig(R"({"db": {}, "syslog": {}, "archive": {"enabled": false, "period": 10},
                       "server": )" + server + R"(, "sensors": )" + sensors_json() + "}") {
    for (const char* l : {"sensorhub", "msgqueue", "confstore", "uplinksvc", "kv_protocol.client",
                          "kv_protocol.protocol"})
      host::log::get_logger(l).set_level(host::log::WARNING);
    Json::Value sensors = conf->read_config({"sensors"});
    for (const std::string& id : sensors.getMemberNames()) {
      hub->load_sensor(id, sensors[id]);
      hub->put_value_pair(id, sentrel::ValuePair(21.5 + id.size(), "norm"));
    }
    service = std::make_unique<services::ServiceServerConnection>(sm);
    service->read_board_number = [] { return std::string("4711"); };
  }
  ~Rig() {
    service->shutdown();
    service.reset();
  }
  std::unique_ptr<services::ServiceServerConnection> service;
};

void BM_HistoryBuiltAndFramed(benchmark::State& state) {
  Rig rig(R"({"enabled": false})");
  rig.service->update_config();
  for (int i = 0; i < kRows; ++i)
    rig.db->add_record(2, "Sensor " + std::to_string(i % kSensors), 20.25 + i, 1, "20.25 °C",
                       1700000000 + i);
  Json::Value db_id = rig.service->get_db_id();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Json::Value rows = rig.service->get_history_server(-1);
    if (rows.size() != kRows) state.SkipWithError("wrong row count");
    Json::Value m(Json::arrayValue);  // as the client frames it: the rows move in
    m.append("HISTORY");
    m.append(db_id);
    m.append(std::move(rows));
    bytes = kv_protocol::encode_message(m).size();
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryBuiltAndFramed)->Unit(benchmark::kMillisecond);

void BM_CurrentBuiltAndFramed(benchmark::State& state) {
  Rig rig(R"({"enabled": false})");
  rig.service->update_config();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Json::Value values = rig.service->get_current_values();
    if (values.size() != kSensors) state.SkipWithError("wrong value count");
    Json::Value m(Json::arrayValue);
    m.append("CURRENT");
    m.append(Json::Int64(1700000000));
    m.append(std::move(values));
    bytes = kv_protocol::encode_message(m).size();
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CurrentBuiltAndFramed)->Unit(benchmark::kMillisecond);

// The part of both messages that is the sensor manager's: the views of all 500 sensors.
void BM_AllSensorViews(benchmark::State& state) {
  Rig rig(R"({"enabled": false})");
  for (auto _ : state) benchmark::DoNotOptimize(rig.hub->get_all_sensors_views());
}
BENCHMARK(BM_AllSensorViews)->Unit(benchmark::kMillisecond);

// A server that answers HELLO and GET_LAST_ID with LAST_ID and otherwise stays silent.
class QuietServer {
 public:
  QuietServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~QuietServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (conn_ >= 0) ::close(conn_);
  }
  int port = 0;

 private:
  void run() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    kv_protocol::FrameDecoder decoder;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      for (const Json::Value& m : decoder.feed(buf, static_cast<std::size_t>(n))) {
        if (m[0] != "HELLO" && m[0] != "GET_LAST_ID") continue;
        Json::Value reply(Json::arrayValue);
        reply.append("LAST_ID");
        reply.append(Json::Value());
        reply.append(-1);
        std::string f = kv_protocol::encode_message(reply);
        ::send(conn_, f.data(), f.size(), MSG_NOSIGNAL);
      }
    }
  }
  int listen_ = -1;
  int conn_ = -1;
  std::thread thread_;
};

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU of the whole process over a wall-clock window, as a share of one core, before the
// service starts (the rig alone) and while the session is identified and idle.
void BM_IdentifiedIdleSessionCpuShare(benchmark::State& state) {
  QuietServer server;
  Rig rig(R"({"enabled": true, "host": "127.0.0.1", "port": )" + std::to_string(server.port) +
          R"(, "connection_error_delay": 1})");
  const double window = 10;
  auto share = [window] {
    double c0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    return (process_cpu_seconds() - c0) / window * 100;
  };
  double baseline = 0, idle = 0;
  for (auto _ : state) {
    baseline = share();
    rig.service->start();
    // Greeting, LAST_ID, the first CURRENT and HISTORY: let them pass before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto protocol = rig.service->get_protocol();
    if (!protocol || std::string(protocol->state()->name()) != "IDENTIFIED")
      state.SkipWithError("session not identified");
    idle = share();
  }
  state.counters["rig_alone_pct_core"] = baseline;
  state.counters["identified_idle_pct_core"] = idle;
  state.counters["added_pct_core"] = idle - baseline;
}
BENCHMARK(BM_IdentifiedIdleSessionCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
