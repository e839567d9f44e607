// One full handshake between a client and a server session engine on loopback UDP:
// Diffie-Hellman on both sides, key derivation, the client's RSA signature, the server's
// authorization request to a fake daemon and its verification, up to ESTABLISHED.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "tunnel/auth_client.h"
#include "tunnel/log.h"
#include "tunnel/test_support.h"
#include "tunnel/transport_layer.h"
#include "tunnel/crypto/ktl_registry.h"

namespace {

// Runs a client and a server session engine against each other on one thread, with a poll loop as
// the only driver. Datagrams read from either socket go to receivePacket of the engine that owns
// it, and the server's authorization answer comes back through the auth client's notify
// descriptor. An iteration is one handshake with a new client socket and new engines; the server
// socket, the auth client and the key live across iterations. Both engines use this class, with
// fixed answers for connection id and identity.
class Engine : public KTLTransportLayer {
 public:
  using KTLTransportLayer::KTLTransportLayer;
  uint32_t assignConnectionId(uint32_t) override { return 7; }
  // A null buffer asks only for the length, 6; a buffer smaller than that gets -1 and is left
  // untouched. The type is written in all cases.
  int getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity) override {
    *type = 1;
    if (!buffer) return 6;
    if (capacity < 6) return -1;
    memset(buffer, 0x42, 6);
    return 6;
  }
};

int boundSocket(sockaddr_in& addr) {
  return ktltest::boundLoopbackSocket(SOCK_DGRAM | SOCK_CLOEXEC, addr);
}

void BM_FullHandshake(benchmark::State& state) {
  logInit(3, nullptr);  // quiet
  ktltest::TempDir dir;
  ktltest::FakeAuthDaemon daemon(dir.file("auth.sock"));
  // Must be the public half of the private key imported below, or the client's signature would not
  // verify.
  daemon.publicKey = ktltest::testKey().publicDer;
  KTLAuthClient auth(dir.file("auth.sock"), 0, 100);
  auth.Start();
  auto key = createHostAuth("rsa");
  const auto& der = ktltest::testKey().privateDer;
  key->importPrivateKey(der.data(), static_cast<int>(der.size()));
  sockaddr_in serverAddr, clientAddr;
  int serverSocket = boundSocket(serverAddr);
  TimerList timers;
  for (auto _ : state) {
    int clientSocket = boundSocket(clientAddr);
    Engine client(timers, key.get(), nullptr);
    std::unique_ptr<Engine> server;
    client.startClient(clientSocket, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr, false);
    while (client.state() != KTL_STATE_ESTABLISHED && client.state() != KTL_STATE_CLOSED) {
      pollfd p[3] = {{serverSocket, POLLIN, 0}, {clientSocket, POLLIN, 0}, {auth.NotifyFd(), POLLIN, 0}};
      // Two seconds without an event end the loop, so a stalled handshake is reported below rather
      // than hanging the benchmark.
      if (poll(p, 3, 2000) <= 0) break;
      uint8_t buf[4096];
      sockaddr_in from;
      socklen_t len = sizeof from;
      if (p[0].revents) {
        ssize_t n = recvfrom(serverSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The server engine is made on the first datagram because startServer needs the client's
        // address, which recvfrom has just supplied.
        if (!server) {
          server.reset(new Engine(timers, nullptr, &auth));
          server->startServer(serverSocket, reinterpret_cast<sockaddr*>(&from), len);
        }
        server->receivePacket(buf, static_cast<int>(n), reinterpret_cast<sockaddr*>(&from), len);
      }
      if (p[1].revents) {
        ssize_t n = recvfrom(clientSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        client.receivePacket(buf, static_cast<int>(n), reinterpret_cast<sockaddr*>(&from), len);
      }
      if (p[2].revents) {
        uint8_t b;
        if (read(auth.NotifyFd(), &b, 1) == 1) {
          if (KTLAuthRequest* r = auth.TakeCompleted()) {
            if (server) server->onAuthResult(r);
            // The request taken from the auth client is freed here, even when there is no server
            // to receive it.
            freeAuthRequest(r);
          }
        }
      }
    }
    if (client.state() != KTL_STATE_ESTABLISHED) state.SkipWithError("handshake failed");
    server.reset();
    close(clientSocket);
  }
  close(serverSocket);
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
