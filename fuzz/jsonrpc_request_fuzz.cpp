// The monitor's JSON-RPC servers, the whole handling of one request body: parse, batch,
// request checks, method dispatch, argument checks and the method itself, on a real
// configuration manager (file storages under a temporary root) and a real sensor manager
// (test sensor classes, an in-memory configuration). The first byte picks the server, the
// rest is the HTTP body. The HTTP layer itself is cpp-httplib's and not ours to fuzz.
//
// Every reply must be empty (a notification) or valid JSON: a JSON-RPC reply object or
// a batch of them.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "sentrel/confstore.h"
#include "sentrel/events.h"
#include "base/jsonrpc_server.h"
#include "sentrel/msgqueue.h"
#include "sentrel/testing/sensorhub_testing.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace sentrel;

// A confirmation timer that never fires: a trial started by a request stays pending.
class IdleTimer : public ConfirmationTimer {
 public:
  void start() override {}
  void cancel() override {}
  bool is_alive() const override { return false; }
};

class NoLogSettings : public LogFacility {
 public:
  void apply_settings(const Json::Value&) override {}
};

struct Servers {
  Servers() {
    fuzzing::temp_root("jsonrpc_request");
    register_event_classes(event_reg);
    testing::register_test_class(sensor_reg, "SensorTest", "plain test sensor");
    testing::register_test_class(sensor_reg, "SensorBroken", "fails to build", true);

    ConfigStore::Options co;
    co.rpc_port = 0;
    co.timer_factory = [](double, std::function<void()>) { return std::make_unique<IdleTimer>(); };
    confstore = std::make_unique<ConfigStore>(&log, co);

    SensorHub::Options ho;
    ho.port = 0;
    ho.sensor_modules = &sensor_reg;
    ho.event_modules = &event_reg;
    hub = std::make_unique<SensorHub>(conf, qe, qa, ho);
  }

  NoLogSettings log;
  std::unique_ptr<ConfigStore> confstore;
  host::SensorRegistry sensor_reg;
  EventRegistry event_reg;
  testing::MemoryConfig conf;
  MessageQueue qe{"events"};
  MessageQueue qa{"actions"};
  std::unique_ptr<SensorHub> hub;
};

bool valid_reply(const std::string& reply) {
  if (reply.empty()) return true;
  Json::CharReaderBuilder b;
  b["allowSpecialFloats"] = true;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  if (!r->parse(reply.data(), reply.data() + reply.size(), &v, nullptr)) return false;
  auto one = [](const Json::Value& o) {
    return o.isObject() && o["jsonrpc"] == "2.0" && o.isMember("id") &&
           (o.isMember("result") != o.isMember("error"));
  };
  if (v.isArray()) {
    if (v.empty()) return false;
    for (const Json::Value& o : v)
      if (!one(o)) return false;
    return true;
  }
  return one(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Servers* servers = new Servers();  // kept for the whole run: servers are costly
  if (size < 1) return 0;
  const host::JsonRpcServer* server =
      (data[0] & 1) ? servers->hub->rpc_server() : servers->confstore->rpc_server();
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bodies are handled on the server's worker threads, with the stack the server gives them.
  fuzzing::on_production_stack(host::JsonRpcServer::kThreadStackBytes, [&] {
    if (!valid_reply(server->handle_body(body))) std::abort();
  });
  // Nothing consumes the sensor manager's queues here: drop what the call queued.
  servers->qe.consume(false);
  servers->qa.consume(false);
  return 0;
}
