// Load test of the JSON-RPC server base, on loopback, in one run:
//   1. requests a second over a new connection each, from several clients;
//   2. the same over one kept-alive connection per client;
//   3. the latency of a lone caller (a new connection per call) while 200 idle
//      connections and 4 connections that trickle header bytes are held open; the idle
//      and trickling ones are opened again whenever the server closes them.
// Usage: bench_jsonrpc_load [seconds per load phase, default 3] [clients, default 8]
// Every phase is bounded in time; the program stops by itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonrpc_server.h"
#include "base/testing/jsonrpc_test_client.h"

namespace {

using host::testing::HttpReply;
using host::testing::RawConnection;
using Clock = std::chrono::steady_clock;

// main() may overwrite this before the first load() call; the client threads are started
// afterwards, so a plain int is enough.
int gClients = 8;
constexpr int kIdleConnections = 200;
constexpr int kTricklers = 4;
// Slept in 50 ms slices, so 1000 gives 20 slices between two bytes.
constexpr int kTrickleGapMs = 1000;
constexpr int kLoneCalls = 20;
constexpr int kLoneCallTimeoutMs = 15000;
constexpr int kLonePhaseSeconds = 60;

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

struct Load {
  long ok = 0;
  long failed = 0;
  double seconds = 0;
};

// Runs gClients closed-loop clients until a shared deadline: each sends its next request only
// after the previous one was answered or failed, so at most gClients requests are in flight.
// keep_alive false forces a new connection for each request.
Load load(int port, bool keep_alive, int seconds) {
  std::atomic<long> ok{0}, failed{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < gClients; ++i) {
    clients.emplace_back([&] {
      std::unique_ptr<RawConnection> conn;
      while (Clock::now() < end) {
        if (!conn || !keep_alive || conn->closed_by_peer()) conn.reset(new RawConnection(port));
        HttpReply r;
        if (conn->send(RawConnection::request(kBody))) r = conn->read_reply(10000);
        if (r.status == 200) {
          ++ok;
        } else {
          ++failed;
          // A late reply to this request must not be read as the answer to the next one, so the
          // connection is dropped even in keep-alive mode.
          conn.reset();
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  Load out;
  out.ok = ok;
  out.failed = failed;
  // Taken after the joins: a request begun just before the deadline still counts, and so does the
  // time it ran past it.
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

struct Lone {
  std::vector<double> ms;  // answered calls
  int failed = 0;
  long idle_reopened = 0;
  long trickle_reopened = 0;
};

// Holds the idle and trickling connections open from background threads while this thread makes
// one call at a time. The threads use this function's locals by reference, so they must be joined
// before it returns.
Lone lone_caller(int port) {
  std::atomic<bool> stop{false};
  std::atomic<long> idle_reopened{0}, trickle_reopened{0};
  std::thread idle([&] {
    std::vector<std::unique_ptr<RawConnection>> conns(kIdleConnections);
    while (!stop) {
      for (auto& c : conns) {
        if (c && !c->closed_by_peer()) continue;
        // The first opening finds a null pointer and is not counted, only replacements are.
        if (c) ++idle_reopened;
        c.reset(new RawConnection(port));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::thread> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.emplace_back([&] {
      const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      std::unique_ptr<RawConnection> c;
      std::size_t sent = 0;
      while (!stop) {
        if (!c || c->closed_by_peer()) {
          if (c) ++trickle_reopened;
          c.reset(new RawConnection(port));
          sent = 0;
        }
        // Once head is used up, 'a' extends the X-Slow value for ever; no line end follows, so the
        // request never completes.
        c->send(std::string(1, sent < head.size() ? head[sent] : 'a'));
        ++sent;
        // Checking stop in every slice lets the join below return without waiting out the whole
        // gap.
        for (int w = 0; w < kTrickleGapMs / 50 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // all held open

  Lone out;
  const auto end = Clock::now() + std::chrono::seconds(kLonePhaseSeconds);
  // The pauses alone take 20 x 400 ms = 8 s. The deadline is tested only between calls, so the
  // last one may run beyond it.
  for (int i = 0; i < kLoneCalls && Clock::now() < end; ++i) {
    const auto t0 = Clock::now();
    // Constructed after t0, so the latency includes opening the connection.
    RawConnection c(port);
    HttpReply r;
    if (c.send(RawConnection::request(kBody, false))) r = c.read_reply(kLoneCallTimeoutMs);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.status == 200)
      out.ms.push_back(ms);
    else
      ++out.failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the phase outlasts the server's limits
  }
  stop = true;
  idle.join();
  for (auto& t : tricklers) t.join();
  // Read after the joins, when the counts are final.
  out.idle_reopened = idle_reopened;
  out.trickle_reopened = trickle_reopened;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which max raises to 1.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (argc > 2) gClients = std::max(1, std::min(64, std::atoi(argv[2])));
  host::JsonRpcServer server(0);
  server.add_method("ping", [](const host::Params&) { return Json::Value("pong"); });
  server.start();
  const int port = server.port();

  const Load fresh = load(port, false, seconds);
  const Load kept = load(port, true, seconds);
  Lone lone = lone_caller(port);
  server.stop();

  std::printf("JSON-RPC server load, %d clients, %d s per phase\n", gClients, seconds);
  std::printf("%-34s %12s %10s\n", "phase", "requests/s", "failed");
  std::printf("%-34s %12.0f %10ld\n", "new connection per request", fresh.ok / fresh.seconds, fresh.failed);
  std::printf("%-34s %12.0f %10ld\n", "kept-alive connections", kept.ok / kept.seconds, kept.failed);
  std::sort(lone.ms.begin(), lone.ms.end());
  std::printf("lone caller beside %d idle and %d trickling connections: %zu answered, %d failed"
              " (no reply within %d ms)\n",
              kIdleConnections, kTricklers, lone.ms.size(), lone.failed, kLoneCallTimeoutMs);
  // back() needs a non-empty vector, and is the maximum because of the sort above. With 20 answers
  // the median is ms[10], the upper of the two middle values.
  if (!lone.ms.empty())
    std::printf("  latency ms: median %.1f, max %.1f\n", lone.ms[lone.ms.size() / 2], lone.ms.back());
  std::printf("  closed by the server and opened again: %ld idle, %ld trickling\n", lone.idle_reopened,
              lone.trickle_reopened);
  return 0;
}
