// The session engine, client and server half against each other over loopback UDP (and
// one TCP case), in virtual time: the test owns the clock and fires due timers itself.
#include "tunnel/transport_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "tunnel/auth_client.h"
#include "tunnel/log.h"
#include "tunnel/test_support.h"
#include "tunnel/crypto/ktl_registry.h"
#include "tunnel/crypto/random_source.h"

namespace {

using ktltest::FakeAuthDaemon;
using ktltest::TempDir;

struct Received {
  uint8_t channel;
  uint16_t id;
  uint8_t flags;
  std::string data;
};

class TestSession : public KTLTransportLayer {
 public:
  using KTLTransportLayer::KTLTransportLayer;
  std::vector<int> states;
  std::vector<Received> data;
  bool fellBack = false;
  uint32_t assignedId = 0x51525354;

  void onStateChanged(int) override {
    states.push_back(state());
    size_t owned = 0;
    for (Timer* t = timers_.head(); t; t = t->next) owned += t->owner == this;
    timersAtChange.push_back(owned);
  }
  std::vector<size_t> timersAtChange;  // timers this session owned at each state change
  void onData(uint8_t c, uint16_t id, uint8_t f, const uint8_t* d, uint32_t n) override {
    data.push_back(Received{c, id, f, std::string(reinterpret_cast<const char*>(d), n)});
  }
  uint32_t assignConnectionId(uint32_t) override { return assignedId; }
  int getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity) override {
    static const uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    *type = 1;
    if (!buffer) return 6;
    if (capacity < 6) return -1;
    memcpy(buffer, mac, 6);
    return 6;
  }
  void fallBackToTcp() override { fellBack = true; }
};

struct Datagram {
  bool toServer;
  std::vector<uint8_t> bytes;
};

class FakeClockTimers : public TimerList {
 public:
  uint32_t clock = 0x7FFF0000;  // the session timers cross no wrap here
  FakeClockTimers() { setClock([this] { return clock; }); }
};

int udpSocket(sockaddr_in& addr) {
  return ktltest::boundLoopbackSocket(SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, addr);
}

// A client session and a server session on two loopback UDP sockets, with the real
// authorization client talking to a fake daemon.
class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    logInit(3, stderr);
    daemon_.reset(new FakeAuthDaemon(dir_.file("auth.sock")));
    daemon_->publicKey = ktltest::testKey().publicDer;
    auth_.reset(new KTLAuthClient(dir_.file("auth.sock"), 0, 100));
    auth_->Start();
    clientKey_ = createHostAuth("rsa");
    const auto& der = ktltest::testKey().privateDer;
    ASSERT_TRUE(clientKey_->importPrivateKey(der.data(), static_cast<int>(der.size())));
    serverSocket_ = udpSocket(serverAddr_);
    clientSocket_ = udpSocket(clientAddr_);
    client_.reset(new TestSession(timers_, clientKey_.get(), nullptr));
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    auth_.reset();
    close(serverSocket_);
    close(clientSocket_);
  }

  bool startClient() {
    return client_->startClient(clientSocket_, reinterpret_cast<sockaddr*>(&serverAddr_),
                                sizeof serverAddr_, false);
  }

  // Moves every datagram in flight (and finished authorization requests) until quiet.
  void pump() {
    for (int quiet = 0; quiet < 3;) {
      bool moved = false;
      uint8_t buf[70000];
      sockaddr_in from;
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(serverSocket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
      if (n > 0) {
        moved = true;
        deliver(true, std::vector<uint8_t>(buf, buf + n), from);
      }
      fromLen = sizeof from;
      n = recvfrom(clientSocket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                   &fromLen);
      if (n > 0) {
        moved = true;
        deliver(false, std::vector<uint8_t>(buf, buf + n), from);
      }
      if (waitForAuth_ && server_ && server_->state() == KTL_STATE_AUTHENTICATING) {
        pollfd p = {auth_->NotifyFd(), POLLIN, 0};
        if (poll(&p, 1, 2000) == 1) {
          uint8_t b;
          if (read(auth_->NotifyFd(), &b, 1) == 1) {
            if (KTLAuthRequest* r = auth_->TakeCompleted()) {
              server_->onAuthResult(r);
              freeAuthRequest(r);
              moved = true;
            }
          }
        }
      }
      if (moved)
        quiet = 0;
      else
        ++quiet;
    }
  }

  void deliver(bool toServer, std::vector<uint8_t> bytes, const sockaddr_in& from) {
    wire_.push_back(Datagram{toServer, bytes});
    if (filter_ && !filter_(toServer, bytes)) return;
    if (toServer) {
      if (!server_) {
        server_.reset(new TestSession(timers_, nullptr, auth_.get()));
        server_->startServer(serverSocket_, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      }
      server_->receivePacket(bytes.data(), static_cast<int>(bytes.size()),
                             reinterpret_cast<const sockaddr*>(&from), sizeof from);
    } else {
      client_->receivePacket(bytes.data(), static_cast<int>(bytes.size()),
                             reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
  }

  // Advances virtual time, firing due timers in order and moving traffic after each.
  void advance(uint32_t ms) {
    const uint32_t end = timers_.clock + ms;
    while (true) {
      timers_.updateNow();
      Timer* head = timers_.head();
      if (!head || static_cast<int32_t>(head->due - end) > 0) break;
      timers_.clock = static_cast<int32_t>(head->due - timers_.clock) > 0 ? head->due : timers_.clock;
      timers_.updateNow();
      Timer* t = timers_.popFirst();
      t->owner->onTimer(t);
      delete t;
      pump();
    }
    timers_.clock = end;
    timers_.updateNow();
  }

  void establish() {
    ASSERT_TRUE(startClient());
    pump();
    ASSERT_EQ(KTL_STATE_ESTABLISHED, client_->state());
    ASSERT_TRUE(server_);
    ASSERT_EQ(KTL_STATE_ESTABLISHED, server_->state());
    wire_.clear();
  }

  std::vector<Datagram> sentBy(bool client) const {
    std::vector<Datagram> out;
    for (const auto& d : wire_)
      if (d.toServer == client) out.push_back(d);
    return out;
  }

  TempDir dir_;
  FakeClockTimers timers_;
  std::unique_ptr<FakeAuthDaemon> daemon_;
  std::unique_ptr<KTLAuthClient> auth_;
  std::unique_ptr<KTLCryptoHostAuth> clientKey_;
  int serverSocket_ = -1, clientSocket_ = -1;
  sockaddr_in serverAddr_{}, clientAddr_{};
  std::unique_ptr<TestSession> client_, server_;
  std::vector<Datagram> wire_;
  std::function<bool(bool toServer, const std::vector<uint8_t>&)> filter_;
  bool waitForAuth_ = true;  // pump waits for the server's key request to complete
};

uint32_t seqOf(const Datagram& d) { return getLe32(d.bytes.data() + 4); }

TEST_F(SessionPair, HandshakeReachesEstablishedWithTheSizesOnTheWire) {
  ASSERT_TRUE(startClient());
  EXPECT_EQ(KTL_STATE_HELLO_SENT, client_->state());
  pump();
  ASSERT_EQ(KTL_STATE_ESTABLISHED, client_->state());
  ASSERT_EQ(KTL_STATE_ESTABLISHED, server_->state());
  EXPECT_EQ((std::vector<int>{2, 3, 5, 6}), client_->states);
  EXPECT_EQ((std::vector<int>{1, 4, 5, 6}), server_->states);
  EXPECT_EQ(0x51525354u, client_->connectionId());

  auto c = sentBy(true), s = sentBy(false);
  ASSERT_EQ(2u, c.size());  // HELLO, AUTH_SIGNATURE
  ASSERT_EQ(3u, s.size());  // HELLO_REPLY, AUTH_REQUEST, AUTH_OK
  EXPECT_EQ(196u, c[0].bytes.size());
  EXPECT_EQ(KTL_HELLO, c[0].bytes[10]);
  EXPECT_EQ(0u, getLe32(c[0].bytes.data()));
  EXPECT_EQ(158u, c[1].bytes.size());
  EXPECT_EQ(182u, s[0].bytes.size());
  EXPECT_EQ(KTL_HELLO_REPLY, s[0].bytes[10]);
  EXPECT_EQ(2036u, s[1].bytes.size());
  EXPECT_EQ(28u, s[2].bytes.size());
  // The first sealed message of each side carries its initial number + 1.
  EXPECT_EQ(seqOf(c[0]) + 1, seqOf(c[1]));
  EXPECT_EQ(seqOf(s[0]) + 1, seqOf(s[1]));
  EXPECT_EQ(seqOf(s[0]) + 2, seqOf(s[2]));
  EXPECT_EQ(0x51525354u, getLe32(s[0].bytes.data()));
  // The offer block follows the 6-byte identity: every registry name, per category.
  const uint8_t offer[18] = {7, 0, 'a', 'e', 's', '-', 'g', 'c', 'm', 0, 0,
                             3, 0, 'r', 's', 'a', 0, 0};
  EXPECT_EQ(0, memcmp(offer, c[0].bytes.data() + 16 + 28 + 6, sizeof offer));

  // The authorization daemon was asked for the client's key, then told it is connected.
  ASSERT_TRUE(daemon_->waitFrames(3, 2000));
  auto frames = daemon_->frames();
  EXPECT_EQ(5, frames[0].type);
  EXPECT_EQ(1, frames[1].type);
  EXPECT_EQ(3, frames[2].type);
  EXPECT_EQ((std::vector<uint8_t>{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}), frames[2].payload);
}

TEST_F(SessionPair, DataTravelsBothWaysWithItsSizeLimits) {
  establish();
  EXPECT_TRUE(client_->sendData(7, 42, 0, reinterpret_cast<const uint8_t*>("hi"), 2));
  std::vector<uint8_t> big(64000, 0x5A);
  EXPECT_TRUE(server_->sendData(8, 1, 0x80, big.data(), 64000));
  EXPECT_FALSE(server_->sendData(8, 1, 0, big.data(), 64001));
  EXPECT_TRUE(client_->sendData(9, 3, 0, nullptr, 0));
  pump();
  ASSERT_EQ(2u, server_->data.size());
  EXPECT_EQ(7, server_->data[0].channel);
  EXPECT_EQ(42, server_->data[0].id);
  EXPECT_EQ("hi", server_->data[0].data);
  EXPECT_EQ("", server_->data[1].data);
  ASSERT_EQ(1u, client_->data.size());
  EXPECT_EQ(0x80, client_->data[0].flags);  // bits beyond 0 and 1 are passed through
  EXPECT_EQ(std::string(64000, 0x5A), client_->data[0].data);
  auto s = sentBy(false);
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(64032u, s[0].bytes.size());
  auto c = sentBy(true);
  ASSERT_EQ(2u, c.size());
  EXPECT_EQ(32u, c[1].bytes.size());  // empty data: 16 + 4 + 12
}

TEST_F(SessionPair, DataIsRefusedBeforeEstablished) {
  ASSERT_TRUE(startClient());
  filter_ = [](bool toServer, const std::vector<uint8_t>&) { return !toServer; };
  EXPECT_FALSE(client_->sendData(1, 1, 0, nullptr, 0));
  EXPECT_FALSE(client_->closeSession(KTL_REASON_SHUTDOWN));
}

TEST_F(SessionPair, UnacknowledgedReliableDataIsSentThreeTimesThenTheSessionEnds) {
  establish();
  ASSERT_TRUE(client_->sendData(5, 77, 1, reinterpret_cast<const uint8_t*>("r"), 1));
  pump();
  advance(9999);
  EXPECT_EQ(1u, server_->data.size());
  advance(1);
  EXPECT_EQ(2u, server_->data.size());
  advance(10000);
  EXPECT_EQ(3u, server_->data.size());
  EXPECT_EQ(KTL_STATE_ESTABLISHED, client_->state());
  advance(10000);
  EXPECT_EQ(3u, server_->data.size());
  EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
  EXPECT_EQ(KTL_REASON_TIMEOUT, server_->lastDisconnectReason());
  EXPECT_EQ(KTL_STATE_CLOSED, server_->state());
}

TEST_F(SessionPair, AcknowledgementRemovesOnlyTheFirstMatchingEntry) {
  establish();
  client_->sendData(5, 77, 1, nullptr, 0);
  client_->sendData(5, 77, 1, nullptr, 0);
  client_->sendData(5, 78, 1, nullptr, 0);
  pump();
  EXPECT_EQ(3u, client_->reliableQueued());
  server_->sendData(5, 77, 2, nullptr, 0);
  pump();
  EXPECT_EQ(2u, client_->reliableQueued());
  ASSERT_EQ(1u, client_->data.size());  // the acknowledgement is delivered too
  EXPECT_EQ(2, client_->data[0].flags);
  server_->sendData(5, 99, 2, nullptr, 0);  // matches nothing
  pump();
  EXPECT_EQ(2u, client_->reliableQueued());
}

TEST_F(SessionPair, FiftyFirstReliableMessageIsSentOnceWithoutQueueing) {
  establish();
  for (int i = 0; i < 51; ++i) EXPECT_TRUE(client_->sendData(1, static_cast<uint16_t>(i), 1, nullptr, 0));
  EXPECT_EQ(50u, client_->reliableQueued());
  pump();
  EXPECT_EQ(51u, server_->data.size());
}

TEST_F(SessionPair, IdleSessionSendsKeepalivesEveryInterval) {
  establish();
  advance(29999);
  EXPECT_TRUE(sentBy(true).empty());
  advance(1);
  auto c = sentBy(true);
  ASSERT_EQ(1u, c.size());
  EXPECT_EQ(36u, c[0].bytes.size());
  // Sending data pushes the next keepalive back by a whole interval.
  advance(10000);
  client_->sendData(1, 1, 0, nullptr, 0);
  pump();
  advance(29999);
  EXPECT_EQ(2u, sentBy(true).size());
  advance(1);
  EXPECT_EQ(3u, sentBy(true).size());
  EXPECT_EQ(KTL_STATE_ESTABLISHED, client_->state());
  EXPECT_EQ(KTL_STATE_ESTABLISHED, server_->state());
}

TEST_F(SessionPair, SilentPeerIsDeclaredDeadAfterThreeIntervalsAndTenSeconds) {
  establish();
  filter_ = [](bool toServer, const std::vector<uint8_t>&) { return toServer; };
  const uint64_t before = logCount(1);
  advance(99999);
  EXPECT_EQ(KTL_STATE_ESTABLISHED, client_->state());
  advance(1);
  EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
  EXPECT_EQ(before + 1, logCount(1));  // "Keepalive timeout"
  EXPECT_EQ(KTL_REASON_TIMEOUT, server_->lastDisconnectReason());
}

TEST_F(SessionPair, ServerAdoptsThePeersKeepaliveInterval) {
  establish();
  client_->setKeepaliveInterval(45000);
  advance(30000);  // the armed timer sends the first keepalive, carrying 45000
  EXPECT_EQ(45000u, server_->keepaliveInterval());
  // Server dead-peer delay is now 3 x 45000 + 10000 from that keepalive.
  filter_ = [](bool toServer, const std::vector<uint8_t>&) { return !toServer; };
  advance(144999);
  EXPECT_EQ(KTL_STATE_ESTABLISHED, server_->state());
  advance(1);
  EXPECT_EQ(KTL_STATE_CLOSING, server_->state());
}

TEST_F(SessionPair, PeerKeepaliveIntervalIsClampedNotZero) {
  establish();
  client_->setKeepaliveInterval(0);
  advance(30000);
  EXPECT_EQ(kKtlMinPeerKeepaliveMs, server_->keepaliveInterval());
  // A zero interval would have switched the server's dead-peer detection off.
  filter_ = [](bool toServer, const std::vector<uint8_t>&) { return !toServer; };
  advance(3 * kKtlMinPeerKeepaliveMs + 10000);
  EXPECT_EQ(KTL_STATE_CLOSING, server_->state());
}

TEST_F(SessionPair, ServerLingersInClosingThenCloses) {
  establish();
  server_->sendData(1, 1, 1, nullptr, 0);  // a queued reliable message and its timer
  server_->sendDisconnect(KTL_REASON_TIMEOUT);
  EXPECT_EQ(KTL_STATE_CLOSING, server_->state());
  // Keepalive, dead-peer and retransmission timers were gone before the change was told.
  EXPECT_EQ(0u, server_->timersAtChange.back());
  EXPECT_EQ(0u, server_->reliableQueued());
  pump();
  EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
  EXPECT_EQ(KTL_REASON_TIMEOUT, client_->lastDisconnectReason());
  advance(299999);
  EXPECT_EQ(KTL_STATE_CLOSING, server_->state());
  advance(1);
  EXPECT_EQ(KTL_STATE_CLOSED, server_->state());
  // Leaving ESTABLISHED told the daemon once.
  ASSERT_TRUE(daemon_->waitFrames(4, 2000));
  int disconnects = 0;
  for (auto& f : daemon_->frames()) disconnects += f.type == 4;
  EXPECT_EQ(1, disconnects);
}

TEST_F(SessionPair, OnlyTheClientLogsStateChangesAndItLogsEveryCall) {
  establish();
  const uint64_t before = logCount(3);
  client_->setState(KTL_STATE_ESTABLISHED);  // no change, still logged
  EXPECT_EQ(before + 1, logCount(3));
  server_->setState(KTL_STATE_ESTABLISHED);
  EXPECT_EQ(before + 1, logCount(3));
}

TEST_F(SessionPair, ClosingServerRejectsEverything) {
  establish();
  filter_ = [](bool toServer, const std::vector<uint8_t>&) { return toServer; };
  server_->sendDisconnect(KTL_REASON_TIMEOUT);
  pump();
  client_->sendData(1, 1, 0, nullptr, 0);
  pump();
  EXPECT_TRUE(server_->data.empty());
  EXPECT_EQ(KTL_STATE_CLOSING, server_->state());
}

TEST_F(SessionPair, CloseSessionSendsReasonAndEndsAtOnce) {
  establish();
  EXPECT_TRUE(server_->closeSession(KTL_REASON_REPLACED));
  EXPECT_EQ(KTL_STATE_CLOSED, server_->state());
  pump();
  EXPECT_EQ(KTL_REASON_REPLACED, client_->lastDisconnectReason());
  auto s = sentBy(false);
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(30u, s[0].bytes.size());
}

// Captures `count` sealed data messages from the client without delivering them.
std::vector<std::vector<uint8_t>> captureData(SessionPair* t, TestSession& client,
                                              std::vector<Datagram>& wire, int count,
                                              std::function<void()> pump) {
  wire.clear();
  for (int i = 0; i < count; ++i) {
    client.sendData(1, static_cast<uint16_t>(i), 0, nullptr, 0);
    if (i % 50 == 49) pump();  // stay within the socket's receive buffer
  }
  pump();
  std::vector<std::vector<uint8_t>> out;
  for (auto& d : wire)
    if (d.toServer) out.push_back(d.bytes);
  (void)t;
  return out;
}

TEST_F(SessionPair, ReceiveWindowRefusesRepeatsAndStaleNumbers) {
  establish();
  filter_ = [](bool, const std::vector<uint8_t>&) { return false; };
  auto msgs = captureData(this, *client_, wire_, 13, [this] { pump(); });
  ASSERT_EQ(13u, msgs.size());
  auto feed = [&](size_t i) {
    std::vector<uint8_t> copy = msgs[i];
    return server_->receivePacket(copy.data(), static_cast<int>(copy.size()),
                                  reinterpret_cast<sockaddr*>(&clientAddr_), sizeof clientAddr_);
  };
  EXPECT_TRUE(feed(12));   // jumps ahead: the next expected number is now that of 13
  EXPECT_TRUE(feed(3));    // 10 behind: still accepted
  EXPECT_FALSE(feed(3));   // but only once
  EXPECT_FALSE(feed(2));   // 11 behind: outside the window
  EXPECT_FALSE(feed(12));  // a repeat of the newest
  EXPECT_TRUE(feed(11));
  EXPECT_EQ(3u, server_->data.size());
}

TEST_F(SessionPair, WindowAcceptsUpTo499AheadAndCarriesTheUpperHalf) {
  establish();
  filter_ = [](bool, const std::vector<uint8_t>&) { return false; };
  auto msgs = captureData(this, *client_, wire_, 501, [this] { pump(); });
  ASSERT_EQ(501u, msgs.size());
  const uint64_t d = server_->nextExpected();
  EXPECT_EQ(static_cast<uint32_t>(d), getLe32(msgs[0].data() + 4));
  auto feed = [&](size_t i) {
    std::vector<uint8_t> copy = msgs[i];
    return server_->receivePacket(copy.data(), static_cast<int>(copy.size()),
                                  reinterpret_cast<sockaddr*>(&clientAddr_), sizeof clientAddr_);
  };
  EXPECT_FALSE(feed(500));  // d + 500
  EXPECT_TRUE(feed(499));   // d + 499 moves the window to d + 500
  EXPECT_EQ(d + 500, server_->nextExpected());
  EXPECT_TRUE(feed(500));
}

// Every 4-byte draw (initial sequence numbers) is 2^32 - 16; everything else is random.
int nearWrapRandom(uint8_t* buffer, int length) {
  if (length == 4) {
    putLe32(buffer, 0xFFFFFFF0u);
    return 4;
  }
  for (int i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(rand());
  return length;
}

TEST_F(SessionPair, SequenceNumbersCarryAcrossTheWrapOfTheirLowHalf) {
  setRandomSourceForTesting(nearWrapRandom);
  client_.reset(new TestSession(timers_, clientKey_.get(), nullptr));
  establish();
  setRandomSourceForTesting(nullptr);
  for (int i = 0; i < 40; ++i) client_->sendData(1, static_cast<uint16_t>(i), 0, nullptr, 0);
  pump();
  // Each message is sealed with the carried 64-bit number; a wrong IV fails the tag.
  EXPECT_EQ(40u, server_->data.size());
  EXPECT_GT(server_->nextExpected(), uint64_t{0xFFFFFFFF});
  server_->sendData(1, 1, 0, nullptr, 0);
  pump();
  EXPECT_EQ(1u, client_->data.size());
}

bool g_failNonces = false;
// Fails every 16-byte draw (handshake nonces) while g_failNonces is set.
int failingNonceRandom(uint8_t* buffer, int length) {
  if (g_failNonces && length == 16) return -1;
  for (int i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(rand());
  return length;
}

TEST_F(SessionPair, RandomSourceFailureEndsTheHandshake) {
  setRandomSourceForTesting(failingNonceRandom);
  g_failNonces = true;
  EXPECT_FALSE(startClient());  // no HELLO with a half-made nonce
  EXPECT_EQ(KTL_STATE_IDLE, client_->state());
  g_failNonces = false;
  client_.reset(new TestSession(timers_, clientKey_.get(), nullptr));
  ASSERT_TRUE(startClient());
  g_failNonces = true;  // now the server cannot make its reply's nonce
  pump();
  setRandomSourceForTesting(nullptr);
  g_failNonces = false;
  ASSERT_TRUE(server_);
  EXPECT_EQ(KTL_STATE_CLOSED, server_->state());
  EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
  EXPECT_EQ(KTL_REASON_KEY_EXCHANGE, client_->lastDisconnectReason());
}

TEST_F(SessionPair, FailedTagLeavesTheWindowAlone) {
  establish();
  filter_ = [](bool, const std::vector<uint8_t>&) { return false; };
  auto msgs = captureData(this, *client_, wire_, 1, [this] { pump(); });
  const uint64_t d = server_->nextExpected();
  std::vector<uint8_t> bad = msgs[0];
  bad[bad.size() - 1] ^= 1;
  EXPECT_FALSE(server_->receivePacket(bad.data(), static_cast<int>(bad.size()),
                                      reinterpret_cast<sockaddr*>(&clientAddr_), sizeof clientAddr_));
  EXPECT_EQ(d, server_->nextExpected());
  std::vector<uint8_t> good = msgs[0];
  EXPECT_TRUE(server_->receivePacket(good.data(), static_cast<int>(good.size()),
                                     reinterpret_cast<sockaddr*>(&clientAddr_), sizeof clientAddr_));
  std::vector<uint8_t> shortMsg(27, 0);
  putLe32(shortMsg.data() + 4, static_cast<uint32_t>(server_->nextExpected()));
  EXPECT_FALSE(server_->receivePacket(shortMsg.data(), 27,
                                      reinterpret_cast<sockaddr*>(&clientAddr_), sizeof clientAddr_));
}

TEST_F(SessionPair, ClearDisconnectIsIgnoredOnceKeysExist) {
  establish();
  // A forged clear disconnect, even with the server's own initial number.
  uint8_t m[18] = {};
  putLe32(m, client_->connectionId());
  putLe32(m + 4, static_cast<uint32_t>(wire_.empty() ? 0 : 0));
  putLe16(m + 8, 10);
  m[10] = KTL_DISCONNECT;
  putLe16(m + 16, KTL_REASON_HOST_AUTH);
  for (uint64_t seq : {uint64_t{0}, client_->nextExpected(), client_->nextExpected() - 1}) {
    putLe32(m + 4, static_cast<uint32_t>(seq));
    uint8_t copy[18];
    memcpy(copy, m, 18);
    EXPECT_FALSE(client_->receivePacket(copy, 18, reinterpret_cast<sockaddr*>(&serverAddr_),
                                        sizeof serverAddr_));
  }
  EXPECT_EQ(KTL_STATE_ESTABLISHED, client_->state());
  EXPECT_EQ(KTL_REASON_NONE, client_->lastDisconnectReason());
}

TEST_F(SessionPair, ForgedMessageOfUnknownTypeIsDroppedWithoutALogLine) {
  establish();
  const uint64_t before = logCount(2);
  uint8_t m[40] = {};
  putLe32(m, client_->connectionId());
  putLe32(m + 4, static_cast<uint32_t>(client_->nextExpected()));
  EXPECT_FALSE(client_->receivePacket(m, 40, reinterpret_cast<sockaddr*>(&serverAddr_),
                                      sizeof serverAddr_));
  EXPECT_EQ(before, logCount(2));
}

TEST_F(SessionPair, ClearMessageOfATypeWithoutHandlerIsLoggedExceptTypes0And7) {
  const struct {
    uint8_t type;
    bool logged;
  } cases[] = {{0, false}, {7, false}, {9, true}, {200, true}, {255, true}};
  FILE* log = tmpfile();
  ASSERT_NE(nullptr, log);
  logInit(3, log);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TestSession server(timers_, nullptr, nullptr);
    ASSERT_TRUE(server.startServer(serverSocket_, reinterpret_cast<sockaddr*>(&clientAddr_),
                                   sizeof clientAddr_));
    uint8_t m[16] = {};
    putLe16(m + 8, 8);
    m[10] = c.type;
    const uint64_t before = logCount(2);
    EXPECT_FALSE(server.receivePacket(m, sizeof m, reinterpret_cast<sockaddr*>(&clientAddr_),
                                      sizeof clientAddr_));
    EXPECT_EQ(before + (c.logged ? 1 : 0), logCount(2));
    EXPECT_EQ(KTL_STATE_WAIT_HELLO, server.state());
  }
  logInit(3, stderr);
  fflush(log);
  rewind(log);
  std::string text;
  char line[200];
  while (fgets(line, sizeof line, log))
    if (const char* at = strstr(line, "KTL unknown message type")) text += at;
  fclose(log);
  // The type is printed as an unsigned byte.
  EXPECT_EQ("KTL unknown message type - 9\nKTL unknown message type - 200\n"
            "KTL unknown message type - 255\n",
            text);
}

TEST_F(SessionPair, ClientDropsMessagesFromAnotherAddress) {
  establish();
  filter_ = [](bool, const std::vector<uint8_t>&) { return false; };
  auto msgs = captureData(this, *client_, wire_, 1, [this] { pump(); });
  (void)msgs;
  server_->sendData(1, 1, 0, nullptr, 0);
  pump();
  std::vector<uint8_t> m = sentBy(false).back().bytes;
  sockaddr_in other = serverAddr_;
  other.sin_port = htons(static_cast<uint16_t>(ntohs(other.sin_port) + 1));
  EXPECT_FALSE(client_->receivePacket(m.data(), static_cast<int>(m.size()),
                                      reinterpret_cast<sockaddr*>(&other), sizeof other));
  EXPECT_TRUE(client_->receivePacket(m.data(), static_cast<int>(m.size()),
                                     reinterpret_cast<sockaddr*>(&serverAddr_), sizeof serverAddr_));
}

TEST_F(SessionPair, BadHelloReplyWordMakesClientSendReason7InClear) {
  filter_ = [](bool toServer, std::vector<uint8_t> const&) { return true; (void)toServer; };
  ASSERT_TRUE(startClient());
  const uint32_t initial = static_cast<uint32_t>(client_->initialSequence());
  filter_ = [](bool toServer, const std::vector<uint8_t>& b) {
    if (!toServer && b[10] == KTL_HELLO_REPLY) {
      std::vector<uint8_t>& m = const_cast<std::vector<uint8_t>&>(b);
      m[16 + 4] = 1;
    }
    return true;
  };
  pump();
  EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
  auto c = sentBy(true);
  ASSERT_EQ(2u, c.size());
  EXPECT_EQ(18u, c[1].bytes.size());
  EXPECT_EQ(KTL_DISCONNECT, c[1].bytes[10]);
  EXPECT_EQ(initial, seqOf(c[1]));
  EXPECT_EQ(KTL_REASON_BAD_HELLO_REPLY, getLe16(c[1].bytes.data() + 16));
}

TEST_F(SessionPair, HelloWithNonzeroWordGetsNoAnswer) {
  filter_ = [](bool toServer, const std::vector<uint8_t>& b) {
    if (toServer && b[10] == KTL_HELLO) const_cast<std::vector<uint8_t>&>(b)[16 + 4] = 1;
    return true;
  };
  ASSERT_TRUE(startClient());
  pump();
  ASSERT_TRUE(server_);
  EXPECT_EQ(KTL_STATE_WAIT_HELLO, server_->state());
  EXPECT_TRUE(sentBy(false).empty());
}

struct HelloFault {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> change;
  uint16_t reason;
};

TEST_F(SessionPair, FaultyHelloEndsBothSidesWithItsReason) {
  const size_t dh = 196 - 128;  // where the client's public value starts
  const HelloFault cases[] = {
      {"cipher nobody supports", [](std::vector<uint8_t>& m) { m[52] = 'd'; }, KTL_REASON_ALGORITHMS},
      {"public value one byte short", [](std::vector<uint8_t>& m) { m.pop_back(); putLe16(&m[8], 187); },
       KTL_REASON_KEY_EXCHANGE},
      {"public value 1",
       [](std::vector<uint8_t>& m) {
         std::fill(m.begin() + dh, m.end(), 0);
         m[dh] = 1;
       },
       KTL_REASON_KEY_EXCHANGE},
      {"public value not below p",
       [](std::vector<uint8_t>& m) { std::fill(m.begin() + dh, m.end(), 0xFF); },
       KTL_REASON_KEY_EXCHANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.reset(new TestSession(timers_, clientKey_.get(), nullptr));
    server_.reset();
    wire_.clear();
    filter_ = [&c](bool toServer, const std::vector<uint8_t>& b) {
      if (toServer && b[10] == KTL_HELLO) c.change(const_cast<std::vector<uint8_t>&>(b));
      return true;
    };
    ASSERT_TRUE(startClient());
    pump();
    ASSERT_TRUE(server_);
    EXPECT_EQ(KTL_STATE_CLOSED, server_->state());
    // The disconnect goes in clear before keys exist; the waiting client takes it.
    EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
    EXPECT_EQ(c.reason, client_->lastDisconnectReason());
    auto s = sentBy(false);
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(18u, s[0].bytes.size());
  }
}

TEST_F(SessionPair, AuthorizationAnswerForAnotherRequestChangesNothing) {
  daemon_.reset();  // the key request stays unanswered
  waitForAuth_ = false;
  ASSERT_TRUE(startClient());
  pump();
  ASSERT_TRUE(server_);
  ASSERT_EQ(KTL_STATE_AUTHENTICATING, server_->state());
  KTLAuthRequest foreign{};
  foreign.owner = server_.get();
  foreign.ok = 1;
  EXPECT_FALSE(server_->onAuthResult(&foreign));
  EXPECT_EQ(KTL_STATE_AUTHENTICATING, server_->state());
}

TEST_F(SessionPair, ClientHandshakeTimesOutSilentlyAndFallsBackToTcpWhenKeyed) {
  // The server's reply arrives, its authentication request never does. Only the first
  // message from the server is the plain reply: later ones are sealed, and a byte of their
  // ciphertext may happen to equal the reply's type.
  auto fromServer = std::make_shared<int>(0);
  filter_ = [fromServer](bool toServer, const std::vector<uint8_t>& b) {
    return toServer || ((*fromServer)++ == 0 && b[10] == KTL_HELLO_REPLY);
  };
  ASSERT_TRUE(startClient());
  pump();
  ASSERT_EQ(KTL_STATE_KEYED, client_->state());
  const size_t sent = sentBy(true).size();
  advance(14999);
  EXPECT_EQ(KTL_STATE_KEYED, client_->state());
  advance(1);
  EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
  EXPECT_TRUE(client_->fellBack);
  EXPECT_EQ(sent, sentBy(true).size());
}

TEST_F(SessionPair, ClientHandshakeTimeoutInHelloSentDoesNotFallBack) {
  filter_ = [](bool, const std::vector<uint8_t>&) { return false; };
  ASSERT_TRUE(startClient());
  pump();
  advance(15000);
  EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
  EXPECT_FALSE(client_->fellBack);
}

struct AuthFailure {
  const char* name;
  uint32_t lookupValue;
  int keyReplySize;
  bool otherKey;
};

TEST_F(SessionPair, FailedHostAuthenticationEndsWithReason5) {
  const AuthFailure cases[] = {
      {"unknown identity", 0, -1, false},
      {"key reply without a key", 1, 8, false},
      {"key not importable", 1, 20, false},
      {"signature made with another key", 1, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->lookupValue = c.lookupValue;
    daemon_->keyReplySize = c.keyReplySize;
    daemon_->publicKey = c.otherKey ? ktltest::otherTestKey().publicDer : ktltest::testKey().publicDer;
    client_.reset(new TestSession(timers_, clientKey_.get(), nullptr));
    server_.reset();
    ASSERT_TRUE(startClient());
    pump();
    EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
    EXPECT_EQ(KTL_REASON_HOST_AUTH, client_->lastDisconnectReason());
    ASSERT_TRUE(server_);
    EXPECT_EQ(KTL_STATE_CLOSED, server_->state());
  }
}

TEST_F(SessionPair, ServerHandshakeTimerSendsReason1AndCancelsTheKeyRequest) {
  daemon_.reset();  // no daemon: the key request waits
  waitForAuth_ = false;
  ASSERT_TRUE(startClient());
  pump();
  ASSERT_EQ(KTL_STATE_AUTHENTICATING, server_->state());
  // The client gives up first (15 s), silently.
  timers_.clock += 15000;
  timers_.updateNow();
  while (timers_.pollTimeout() == 0) {
    Timer* t = timers_.popFirst();
    t->owner->onTimer(t);
    delete t;
  }
  EXPECT_EQ(KTL_STATE_CLOSED, client_->state());
  timers_.clock += kKtlServerHandshakeMs - 15000;
  timers_.updateNow();
  while (timers_.pollTimeout() == 0) {
    Timer* t = timers_.popFirst();
    t->owner->onTimer(t);
    delete t;
  }
  EXPECT_EQ(KTL_STATE_CLOSED, server_->state());
  uint8_t buf[100];
  ssize_t n = recv(clientSocket_, buf, sizeof buf, 0);
  ASSERT_EQ(30, n);  // sealed KTL_DISCONNECT
}

TEST(SessionTcp, MessagesArePrefixedWithTheirBigEndianLength) {
  logInit(3, stderr);
  const auto& der = ktltest::testKey().privateDer;
  auto key = createHostAuth("rsa");
  ASSERT_TRUE(key->importPrivateKey(der.data(), static_cast<int>(der.size())));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  FakeClockTimers timers;
  TestSession client(timers, key.get(), nullptr);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(client.startClient(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr, true));
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  pollfd p = {s, POLLOUT, 0};
  while (client.hasPendingOutput() && poll(&p, 1, 1000) == 1) client.flushOutput();
  uint8_t buf[300];
  size_t got = 0;
  while (got < 198) {
    ssize_t n = recv(peer, buf + got, sizeof buf - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(0x00, buf[0]);
  EXPECT_EQ(0xC4, buf[1]);  // 196
  EXPECT_EQ(KTL_HELLO, buf[2 + 10]);
  close(peer);
  close(listener);
  close(s);
}

}  // namespace
