/*
 * Gives tests several ways to talk to an HTTP server on the loopback address. Whole JSON-RPC calls
 * go through httplib, curl_post() sends the body from a separate curl process, and RawConnection
 * drives a bare socket so that a test controls the exact bytes and the reuse of the connection. On
 * a raw connection a request is sent first and its reply read next; bytes received beyond that
 * reply stay buffered for the following read.
 */
#include "base/testing/jsonrpc_test_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace host::testing {

// When no reply arrives at all, a default HttpReply is returned and nothing is thrown.
HttpReply post(int port, const std::string& body, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  auto res = client.Post(path.c_str(), body, "application/json");
  if (!res) return {};
  return {res->status, res->body};
}

Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder builder;
  // Lets NaN and Infinity through, which the reader otherwise refuses.
  builder["allowSpecialFloats"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value out;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors))
    throw std::runtime_error("not JSON: " + text);
  return out;
}

// Returns the whole response object, so an "error" member reaches the caller as data. It throws
// only for an HTTP status other than 200 or a body that does not parse.
Json::Value jsonrpc_call(int port, const std::string& method, const Json::Value& params) {
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  // Null params leave the member out of the request altogether instead of sending "params": null.
  if (!params.isNull()) request["params"] = params;
  request["id"] = 1;
  Json::StreamWriterBuilder writer;
  HttpReply reply = post(port, Json::writeString(writer, request));
  if (reply.status != 200) throw std::runtime_error("HTTP status " + std::to_string(reply.status));
  return parse_json(reply.body);
}

// The result is the body, a newline and the HTTP status: a body of {} with status 200 comes back
// as {}, a newline and 200. curl prints 000 as the status when it got no response.
std::string curl_post(int port, const std::string& body, const std::string& content_type) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in order, so its standard output must be duplicated before
  // the original pipe ends are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<std::string> args = {"curl", "-s", "--max-time", "30", "-H",
                                   "Content-Type: " + content_type, "--data-binary", body,
                                   "-w", "\n%{http_code}", "--", url};
  // The pointers lead into the strings of `args`, which must therefore stay alive and unchanged
  // until the spawn. The null pointer added last marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read loop below would never see the end of the
  // output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start curl");
  }
  std::string printed;
  char buf[4096];
  // The pipe is emptied before waitpid(), because curl would block on a full pipe and never exit.
  // An interrupted read is tried again; another error ends the loop and keeps what was read so
  // far.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    printed.append(buf, std::size_t(n));
  }
  close(out[0]);
  int status = 0;
  // Collects the child so that no zombie stays behind. The exit status is not passed on.
  waitpid(pid, &status, 0);
  return printed;
}

// A failed socket or connect leaves `fd_` negative; send() then returns false, read_reply() an
// empty reply, and closed_by_peer() true.
RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program. The kernel may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// One deadline covers the header and the body together, so a server that sends slowly cannot
// stretch the time-out. The body's length comes from Content-Length alone; without that header the
// body is empty.
HttpReply RawConnection::read_reply(int timeout_ms) {
  if (fd_ < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Reads more into buffer_; false on end, error or time-out.
  auto fill = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, std::size_t(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return {};
  HttpReply reply;
  // Keeps the line break of the last header, so every header line ends in one. For "HTTP/1.1 200
  // OK" and "Content-Length: 2", `end` is 15 + 2 + 17 = 34, the body starts at 38, and the reply
  // is complete at 40 bytes.
  const std::string head = buffer_.substr(0, end + 2);
  if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &reply.status) != 1) return {};
  std::size_t length = 0;
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();
       pos = head.find("\r\n", pos + 2)) {
    const char* line = head.c_str() + pos + 2;
    if (strncasecmp(line, "Content-Length:", 15) == 0) length = std::strtoul(line + 15, nullptr, 10);
    if (strncasecmp(line, "Connection: close", 17) == 0) closing_ = true;
  }
  const std::size_t start = end + 4;
  while (buffer_.size() < start + length)
    if (!fill()) return {};
  reply.body = buffer_.substr(start, length);
  // Removes just this reply, so the start of a next one that arrived in the same read is kept.
  buffer_.erase(0, start + length);
  return reply;
}

// A server that announced "Connection: close" counts as closed at once, even if its end is still
// open.
bool RawConnection::closed_by_peer() {
  if (fd_ < 0 || closing_) return true;
  char c;
  // Looks without waiting and without taking the byte, so a later read_reply() still gets it. A
  // result of 0 means the peer closed; EAGAIN means the connection is open and idle.
  ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Only builds the text; the caller passes it to send(). Content-Length counts bytes, not
// characters, as body.size() does.
std::string RawConnection::request(const std::string& body, bool keep_alive) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(keep_alive ? "" : "Connection: close\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace host::testing
