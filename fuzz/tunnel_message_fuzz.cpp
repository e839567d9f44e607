// The tunnel session's message decoder, for every message type, before and after keys
// exist. Sessions talk to each other in memory (sendPacket is caught); the server half
// checks the client's signature through the real authorization client and a stand-in
// daemon, as in the session tests. The first byte picks the receiving session:
//
//   0  a fresh server waiting for HELLO         raw messages
//   1  a client that sent HELLO                 raw messages
//   2  the server, keyed, awaiting a signature  messages sealed by its client
//   3  the client, keyed                        messages sealed by its server
//   4  the server, established                  messages sealed by its client
//   5  the client, established                  messages sealed by its server
//
// Raw messages are [u16 length][bytes] (the whole datagram, header included). Sealed
// messages are [type][flags][u16 length][payload], built and sealed by the peer as any
// message of its own; type 0xFF instead replays the last sealed message. Sessions are kept
// from one input to the next while they stay in their state (a handshake costs several
// big-number operations) and rebuilt once an input moved them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "tunnel/auth_client.h"
#include "tunnel/log.h"
#include "tunnel/test_support.h"
#include "tunnel/transport_layer.h"
#include "tunnel/crypto/ktl_registry.h"

namespace {

// Every session alive: a finished key request goes to its own session, as the connection
// manager routes it, and never to one already deleted.
std::set<const KTLTransportLayer*>& live() {
  static std::set<const KTLTransportLayer*> sessions;
  return sessions;
}

class FuzzSession : public KTLTransportLayer {
 public:
  FuzzSession(TimerList& timers, KTLCryptoHostAuth* hostAuth, KTLAuthClient* authClient)
      : KTLTransportLayer(timers, hostAuth, authClient) {
    live().insert(this);
  }
  ~FuzzSession() override { live().erase(this); }
  std::deque<std::vector<uint8_t>> sent;

  bool sendPacket(const uint8_t* data, int length) override {
    sent.emplace_back(data, data + length);
    return true;
  }
  uint32_t assignConnectionId(uint32_t) override { return 0x51525354; }
  int getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity) override {
    static const uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    *type = 1;
    if (!buffer) return 6;
    if (capacity < 6) return -1;
    std::memcpy(buffer, mac, 6);
    return 6;
  }
  // Sends one message of any type as this side would: sealed once keys exist.
  std::vector<uint8_t> sendAny(uint8_t type, uint8_t flags, const uint8_t* payload, uint32_t n) {
    uint8_t* p = beginMessage(n, type, flags);
    if (n) std::memcpy(p, payload, n);
    sent.clear();
    sealAndSend();
    std::vector<uint8_t> out = sent.empty() ? std::vector<uint8_t>() : sent.back();
    sent.clear();
    return out;
  }
};

class FakeClockTimers : public TimerList {
 public:
  uint32_t clock = 0x7FFF0000;
  FakeClockTimers() { setClock([this] { return clock; }); }
};

// Everything a pair of sessions needs, made once.
struct World {
  World() {
    logInit(0, stderr);
    daemon = std::make_unique<ktltest::FakeAuthDaemon>(dir.file("auth.sock"));
    daemon->publicKey = ktltest::testKey().publicDer;
    auth = std::make_unique<KTLAuthClient>(dir.file("auth.sock"), 0, 100);
    auth->Start();
    clientKey = createHostAuth("rsa");
    const auto& der = ktltest::testKey().privateDer;
    if (!clientKey->importPrivateKey(der.data(), static_cast<int>(der.size()))) std::abort();
    socketFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_port = htons(9);
    serverAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    clientAddr = serverAddr;
    clientAddr.sin_port = htons(10);
  }
  ktltest::TempDir dir;
  FakeClockTimers timers;
  std::unique_ptr<ktltest::FakeAuthDaemon> daemon;
  std::unique_ptr<KTLAuthClient> auth;
  std::unique_ptr<KTLCryptoHostAuth> clientKey;
  int socketFd = -1;
  sockaddr_in serverAddr{}, clientAddr{};
};

World& world() {
  static World* w = new World();
  return *w;
}

struct Pair {
  std::unique_ptr<FuzzSession> client, server;
};

std::unique_ptr<FuzzSession> newClient() {
  World& w = world();
  auto c = std::make_unique<FuzzSession>(w.timers, w.clientKey.get(), nullptr);
  if (!c->startClient(w.socketFd, reinterpret_cast<const sockaddr*>(&w.serverAddr),
                      sizeof w.serverAddr, false))
    std::abort();
  return c;
}

std::unique_ptr<FuzzSession> newServer() {
  World& w = world();
  auto s = std::make_unique<FuzzSession>(w.timers, nullptr, w.auth.get());
  if (!s->startServer(w.socketFd, reinterpret_cast<const sockaddr*>(&w.clientAddr), sizeof w.clientAddr))
    std::abort();
  return s;
}

void deliverTo(FuzzSession& to, std::vector<uint8_t> bytes, bool toServer) {
  World& w = world();
  const sockaddr_in& from = toServer ? w.clientAddr : w.serverAddr;
  to.receivePacket(bytes.data(), static_cast<int>(bytes.size()), reinterpret_cast<const sockaddr*>(&from),
                   sizeof from);
}

// Moves one message each way at a time until both are quiet; with `established` also
// waits for the server's key request to the authorization daemon.
void pump(Pair& p, bool established) {
  for (int quiet = 0; quiet < 3;) {
    bool moved = false;
    if (!p.client->sent.empty()) {
      auto m = std::move(p.client->sent.front());
      p.client->sent.pop_front();
      deliverTo(*p.server, std::move(m), true);
      moved = true;
    }
    if (!p.server->sent.empty()) {
      if (!established && p.client->state() == KTL_STATE_KEYED) break;  // hold AUTH_REQUEST back
      auto m = std::move(p.server->sent.front());
      p.server->sent.pop_front();
      deliverTo(*p.client, std::move(m), false);
      moved = true;
    }
    if (established && p.server->state() == KTL_STATE_AUTHENTICATING) {
      KTLAuthClient& auth = *world().auth;
      pollfd pfd = {auth.NotifyFd(), POLLIN, 0};
      if (poll(&pfd, 1, 10000) == 1) {  // generous: a loaded CI machine is slow
        uint8_t b[64];
        if (read(auth.NotifyFd(), b, sizeof b) <= 0) std::abort();
      }
      // One wake-up may stand for several finished requests: take them all.
      while (KTLAuthRequest* r = auth.TakeCompleted()) {
        if (live().count(r->owner)) r->owner->onAuthResult(r);
        freeAuthRequest(r);
        moved = true;
      }
    }
    quiet = moved ? 0 : quiet + 1;
  }
}

int clientState(bool established) { return established ? KTL_STATE_ESTABLISHED : KTL_STATE_KEYED; }
int serverState(bool established) {
  return established ? KTL_STATE_ESTABLISHED : KTL_STATE_WAIT_SIGNATURE;
}

// A pair with the client KEYED and the server WAIT_SIGNATURE, or both ESTABLISHED.
Pair makePair(bool established) {
  Pair p;
  p.client = newClient();
  p.server = newServer();
  pump(p, established);
  const int cs = clientState(established), ss = serverState(established);
  if (p.client->state() != cs || p.server->state() != ss) {
    fprintf(stderr, "pair not made: client %d server %d\n", p.client->state(), p.server->state());
    std::abort();
  }
  p.client->sent.clear();
  p.server->sent.clear();
  return p;
}

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool take(size_t k, const uint8_t** out) {
    if (n_ - at_ < k) return false;
    *out = d_ + at_;
    at_ += k;
    return true;
  }
  size_t left() const { return n_ - at_; }

 private:
  const uint8_t* d_;
  size_t n_, at_ = 0;
};

void feedRaw(FuzzSession& to, bool toServer, Reader& in) {
  const uint8_t* h;
  while (in.take(2, &h)) {
    size_t n = getLe16(h);
    if (n > in.left()) n = in.left();
    const uint8_t* m;
    in.take(n, &m);
    deliverTo(to, std::vector<uint8_t>(m, m + n), toServer);
    to.sent.clear();
    if (to.state() == KTL_STATE_CLOSED) return;
  }
}

void feedSealed(FuzzSession& from, FuzzSession& to, bool toServer, Reader& in) {
  std::vector<uint8_t> last;
  const uint8_t* h;
  while (in.take(4, &h)) {
    uint32_t n = getLe16(h + 2);
    if (n > in.left()) n = static_cast<uint32_t>(in.left());
    const uint8_t* payload;
    in.take(n, &payload);
    if (h[0] != 0xFF) last = from.sendAny(h[0], h[1], payload, n);
    if (last.empty()) continue;
    deliverTo(to, last, toServer);
    to.sent.clear();
    if (to.state() == KTL_STATE_CLOSED) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept for the whole run, never destroyed (sessions must not outlive the set of live ones).
  struct Kept {
    std::unique_ptr<FuzzSession> helloSent;
    Pair keyed, established;
  };
  static Kept* kept = new Kept();
  std::unique_ptr<FuzzSession>& helloSent = kept->helloSent;
  Pair& keyed = kept->keyed;
  Pair& established = kept->established;
  if (size < 1) return 0;
  Reader in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto server = newServer();
      feedRaw(*server, true, in);
      break;
    }
    case 1:
      if (!helloSent || helloSent->state() != KTL_STATE_HELLO_SENT) helloSent = newClient();
      feedRaw(*helloSent, false, in);
      break;
    default: {
      const bool done = data[0] % 6 >= 4;
      Pair& p = done ? established : keyed;
      if (!p.client || p.client->state() != clientState(done) || p.server->state() != serverState(done))
        p = makePair(done);
      if (data[0] % 2 == 0)
        feedSealed(*p.client, *p.server, true, in);
      else
        feedSealed(*p.server, *p.client, false, in);
      break;
    }
  }
  return 0;
}
