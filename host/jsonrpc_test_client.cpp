/*
 * Sends test requests to the server in two ways: through httplib, and through a spawned curl
 * process whose output is read from a pipe. jsonrpc_call() builds on post() and parse_json() and
 * throws when the HTTP status is not 200, so tests that expect another status use post() directly.
 */
#include "jsonrpc_test_client.h"

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace host::testing {

HttpReply post(int port, const std::string& body, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  auto res = client.Post(path.c_str(), body, "application/json");
  // No HTTP reply at all gives the default status 0 and an empty body.
  if (!res) return {};
  return {res->status, res->body};
}

Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value out;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors))
    throw std::runtime_error("not JSON: " + text);
  return out;
}

Json::Value jsonrpc_call(int port, const std::string& method, const Json::Value& params) {
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  // Null stands for a call without arguments, so the member is left out and not sent as null.
  if (!params.isNull()) request["params"] = params;
  request["id"] = 1;
  Json::StreamWriterBuilder writer;
  HttpReply reply = post(port, Json::writeString(writer, request));
  if (reply.status != 200) throw std::runtime_error("HTTP status " + std::to_string(reply.status));
  return parse_json(reply.body);
}

std::string curl_post(int port, const std::string& body) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<std::string> args = {"curl", "-s", "--max-time", "30", "-H",
                                   "Content-Type: application/json", "--data-binary", body,
                                   "-w", "\n%{http_code}", "--", url};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read() would not report the end of output after curl
  // exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start curl");
  }
  std::string printed;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    printed.append(buf, std::size_t(n));
  }
  close(out[0]);
  int status = 0;
  // Waiting comes after reading, since curl could block on a full pipe.
  waitpid(pid, &status, 0);
  return printed;
}

}  // namespace host::testing
