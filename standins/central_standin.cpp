// central_standin: a stand-in for the central server, for tests and local runs.
//
//   central_standin [--port N] [--poll SECONDS]
//
// Listens on 127.0.0.1 (port N, else CTL_PORT_CENTRAL, else 4680), one controller at a time.
// Every message both ways is a netstring "<len>:<json array>,". After HELLO it answers
// ["LAST_ID", db_id, record_id] with what it holds for that board (null, -1 at first);
// PING gets ["PONG"], GET_LAST_ID gets LAST_ID; HISTORY rows are kept and confirmed by a
// LAST_ID naming the last row's id. With --poll it sends GET_INFO, GET_SENSORS and UPDATE
// every N seconds while a controller is identified.
//
// Standard output: one JSON line per happening: {"event":"listening","port":N},
// {"event":"connected"}, {"event":"closed"}, {"in":[...]}, {"out":[...]},
// {"event":"bad_frame","text":...}. Standard input, one command a line: a JSON array (sent
// as a message), "close" (drops the connection), "raw TEXT" (TEXT sent as it is).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "common/json_text.h"

namespace {

struct Board {
  Json::Value db_id;  // null until the first HISTORY
  Json::Int64 last_id = -1;
};

std::map<std::string, Board> boards;
int conn = -1;
std::string board;  // of the connection, once HELLO came
std::string inbuf;

std::string compact(const Json::Value& v) {
  jsontext::Options o;
  o.emit_utf8 = true;
  return jsontext::write(v, o);
}

void print(const Json::Value& line) { std::cout << compact(line) << std::endl; }

void event(const char* name) {
  Json::Value e;
  e["event"] = name;
  print(e);
}

void close_conn() {
  if (conn < 0) return;
  ::close(conn);
  conn = -1;
  board.clear();
  inbuf.clear();
  event("closed");
}

void send_raw(const std::string& bytes) {
  if (conn < 0) return;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(conn, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close_conn();
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void send(const Json::Value& msg) {
  Json::Value line;
  line["out"] = msg;
  print(line);
  std::string payload = compact(msg);
  send_raw(std::to_string(payload.size()) + ":" + payload + ",");
}

Json::Value arr(std::initializer_list<Json::Value> items) {
  Json::Value v(Json::arrayValue);
  for (const auto& i : items) v.append(i);
  return v;
}

Json::Value last_id_msg() {
  const Board& b = boards[board];
  return arr({"LAST_ID", b.db_id, b.last_id});
}

void handle(const Json::Value& msg) {
  Json::Value line;
  line["in"] = msg;
  print(line);
  if (!msg.isArray() || msg.empty() || !msg[0].isString()) return;
  const std::string name = msg[0].asString();
  if (name == "HELLO" && msg.size() >= 2) {
    board = compact(msg[1]);
    send(last_id_msg());
  } else if (name == "PING") {
    send(arr({"PONG"}));
  } else if (name == "GET_LAST_ID" && !board.empty()) {
    send(last_id_msg());
  } else if (name == "HISTORY" && msg.size() == 3 && msg[2].isArray() && !board.empty()) {
    Board& b = boards[board];
    if (!(b.db_id == msg[1])) {
      b.db_id = msg[1];
      b.last_id = -1;
    }
    for (const Json::Value& row : msg[2])
      if (row.isArray() && !row.empty() && row[0].isIntegral() && row[0].asInt64() > b.last_id)
        b.last_id = row[0].asInt64();
    send(last_id_msg());
  }
}

// Takes every complete frame out of inbuf; false when the stream is malformed.
bool drain() {
  for (;;) {
    size_t colon = inbuf.find(':');
    if (colon == std::string::npos) return inbuf.size() < 8;
    if (colon == 0 || colon > 7 || inbuf.find_first_not_of("0123456789") != colon) return false;
    size_t len = std::strtoul(inbuf.c_str(), nullptr, 10);
    if (inbuf.size() < colon + 1 + len + 1) return true;
    if (inbuf[colon + 1 + len] != ',') return false;
    std::string payload = inbuf.substr(colon + 1, len);
    inbuf.erase(0, colon + 2 + len);
    Json::CharReaderBuilder rb;
    rb["allowSpecialFloats"] = true;
    Json::Value msg;
    std::string err;
    std::unique_ptr<Json::CharReader> r(rb.newCharReader());
    if (!r->parse(payload.data(), payload.data() + payload.size(), &msg, &err)) {
      Json::Value e;
      e["event"] = "bad_frame";
      e["text"] = payload;
      print(e);
      continue;
    }
    handle(msg);
  }
}

void stdin_line(const std::string& line) {
  if (line == "close") {
    close_conn();
  } else if (line.rfind("raw ", 0) == 0) {
    Json::Value e;
    e["raw"] = line.substr(4);
    print(e);
    send_raw(line.substr(4));
  } else if (!line.empty()) {
    Json::CharReaderBuilder rb;
    rb["allowSpecialFloats"] = true;
    Json::Value msg;
    std::string err;
    std::unique_ptr<Json::CharReader> r(rb.newCharReader());
    if (r->parse(line.data(), line.data() + line.size(), &msg, &err) && msg.isArray())
      send(msg);
    else
      std::cerr << "not a JSON array: " << line << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int port = 4680;
  if (const char* p = std::getenv("CTL_PORT_CENTRAL")) port = std::atoi(p);
  double poll_period = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--poll") poll_period = std::atof(argv[i + 1]);
    else {
      std::cerr << "usage: central_standin [--port N] [--poll SECONDS]\n";
      return 2;
    }
  }
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 4) != 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  Json::Value e;
  e["event"] = "listening";
  e["port"] = port;
  print(e);

  using clock = std::chrono::steady_clock;
  auto next_poll = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(poll_period));
  std::string stdin_buf;
  bool stdin_open = true;
  for (;;) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = {ls, POLLIN, 0};
    int conn_at = -1, stdin_at = -1;
    if (conn >= 0) { conn_at = n; fds[n++] = {conn, POLLIN, 0}; }
    if (stdin_open) { stdin_at = n; fds[n++] = {0, POLLIN, 0}; }
    ::poll(fds, static_cast<nfds_t>(n), 100);
    if (fds[0].revents & POLLIN) {
      int c = ::accept(ls, nullptr, nullptr);
      if (c >= 0 && conn >= 0) {
        ::close(c);  // one controller at a time
      } else if (c >= 0) {
        conn = c;
        event("connected");
      }
    }
    if (conn_at >= 0 && fds[conn_at].revents) {
      char buf[65536];
      ssize_t r = ::recv(conn, buf, sizeof buf, 0);
      if (r <= 0) {
        close_conn();
      } else {
        inbuf.append(buf, static_cast<size_t>(r));
        if (!drain()) {
          Json::Value b;
          b["event"] = "bad_stream";
          print(b);
          close_conn();
        }
      }
    }
    if (stdin_at >= 0 && fds[stdin_at].revents) {
      char buf[4096];
      ssize_t r = ::read(0, buf, sizeof buf);
      if (r <= 0) {
        stdin_open = false;
      } else {
        stdin_buf.append(buf, static_cast<size_t>(r));
        size_t nl;
        while ((nl = stdin_buf.find('\n')) != std::string::npos) {
          stdin_line(stdin_buf.substr(0, nl));
          stdin_buf.erase(0, nl + 1);
        }
      }
    }
    if (poll_period > 0 && clock::now() >= next_poll) {
      next_poll = clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(poll_period));
      if (conn >= 0 && !board.empty()) {
        send(arr({"GET_INFO"}));
        send(arr({"GET_SENSORS"}));
        const Board& b = boards[board];
        send(arr({"UPDATE", b.db_id, b.last_id}));
      }
    }
  }
}
