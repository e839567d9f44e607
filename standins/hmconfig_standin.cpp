// hmconfig_standin: a stand-in for the local configuration service of the heat-meter
// daemons, which is outside this system. It answers the JSON-RPC 2.0 method "get_config"
// over HTTP POST on 127.0.0.1 with the settings of the asked meter, taken from a JSON file:
//
//   { "<meter id>": { "manufacturer": "...", "port_params": {...}, "systems": {...}, ... }, ... }
//
// The meter is named by "params": {"heat_meter": "<meter id>"} (meterd) or
// ["<meter id>"] (vistpoller). The file is read again for every request, so a test may change it while we run.
// Usage: hmconfig_standin <settings.json> [port]   (port default: CTL_PORT_HMCONFIG or 8082;
// port 0 takes a free port and prints "port <n>" on standard output). Stops on SIGTERM/SIGINT.
#include <httplib.h>
#include <json/json.h>

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/json_text.h"
#include "common/syspaths.h"

namespace {

Json::Value parse(const std::string& text, bool* ok) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  *ok = r->parse(text.data(), text.data() + text.size(), &v, nullptr);
  return v;
}

Json::Value error_reply(const Json::Value& id, int code, const std::string& message) {
  Json::Value reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"]["code"] = code;
  reply["error"]["message"] = message;
  return reply;
}

Json::Value answer(const std::string& settings_file, const std::string& body) {
  bool ok = false;
  const Json::Value req = parse(body, &ok);
  if (!ok || !req.isObject()) return error_reply(Json::Value(), -32700, "Parse error");
  const Json::Value id = req["id"];
  if (req["method"] != Json::Value("get_config")) return error_reply(id, -32601, "Method not found");
  // meterd names the meter in an object {"heat_meter": id}, vistpoller in an array [id].
  const Json::Value& params = req["params"];
  Json::Value meter;
  if (params.isObject())
    meter = params["heat_meter"];
  else if (params.isArray() && params.size() == 1)
    meter = params[0];
  if (!meter.isString()) return error_reply(id, -32602, "Invalid params");
  std::ifstream in(settings_file);
  std::stringstream ss;
  ss << in.rdbuf();
  const Json::Value all = parse(ss.str(), &ok);
  if (!ok || !all.isObject() || !all[meter.asString()].isObject())
    return error_reply(id, -32000, "No configuration for heat meter " + meter.asString());
  Json::Value reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = all[meter.asString()];
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <settings.json> [port]" << std::endl;
    return 2;
  }
  const std::string settings_file = argv[1];
  const int port = argc > 2 ? std::atoi(argv[2]) : syspaths::port("HMCONFIG", 8082);
  // Stop signals are taken by one thread with sigwait, which may stop the server safely.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  httplib::Server server;
  server.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(jsontext::write(answer(settings_file, req.body)), "application/json-rpc");
  });
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "hmconfig_standin: cannot listen on 127.0.0.1:" << port << std::endl;
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  stopper.detach();
  std::cout << "port " << bound << std::endl;
  server.listen_after_bind();
  return 0;
}
