// KTLTransportLayer: one KTL session with one peer, either role.
//
// Runs the handshake (client: HELLO -> HELLO_REPLY -> AUTH_REQUEST -> AUTH_SIGNATURE ->
// AUTH_OK; server: the other half, checking the client's RSA signature with the public
// key the authorization daemon returns), then carries channel data with optional
// acknowledged delivery, keepalives and the dead-peer rule until a KTL_DISCONNECT ends
// it. Messages are sealed with AES-GCM once keys exist; the receive side keeps a
// sliding window that refuses any sequence number already accepted.
//
// States: 0 IDLE, 1 WAIT_HELLO, 2 HELLO_SENT, 3 KEYED, 4 WAIT_SIGNATURE,
// 5 AUTHENTICATING, 6 ESTABLISHED, 8 CLOSING (server linger), 10 CLOSED.
//
// The session never deletes itself: state changes reach the owner through
// onStateChanged, and the owner deletes a CLOSED session at a safe point. Timers live on
// the TimerList given at construction; the owner's loop hands each fired timer to
// onTimer and deletes it afterwards. Main thread only; no locks.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/ktl_message.h"
#include "tunnel/timer_list.h"
#include "tunnel/crypto/ktl_crypto.h"

class KTLAuthClient;
struct KTLAuthRequest;

enum KtlState {
  KTL_STATE_IDLE = 0,
  KTL_STATE_WAIT_HELLO = 1,
  KTL_STATE_HELLO_SENT = 2,
  KTL_STATE_KEYED = 3,
  KTL_STATE_WAIT_SIGNATURE = 4,
  KTL_STATE_AUTHENTICATING = 5,
  KTL_STATE_ESTABLISHED = 6,
  KTL_STATE_CLOSING = 8,
  KTL_STATE_CLOSED = 10,
};

// Timings in milliseconds.
constexpr uint32_t kKtlClientHandshakeMs = 15000;
constexpr uint32_t kKtlServerHandshakeMs = 300000;
constexpr uint32_t kKtlLingerMs = 300000;
constexpr uint32_t kKtlKeepaliveMs = 30000;
constexpr uint32_t kKtlRetransmitMs = 10000;
constexpr uint32_t kKtlMaxTries = 3;
constexpr uint32_t kKtlMaxReliable = 50;
// A peer's keepalive interval is held within these bounds.
constexpr uint32_t kKtlMinPeerKeepaliveMs = 1000;
constexpr uint32_t kKtlMaxPeerKeepaliveMs = 3600000;
// Receive window: numbers up to this far ahead move it; this far behind may arrive late.
constexpr uint32_t kKtlWindowAhead = 500;
constexpr uint32_t kKtlWindowBehind = 10;
// Bytes a TCP session may hold unsent before further messages are refused.
constexpr size_t kKtlMaxStreamBacklog = 4u << 20;

class KTLTransportLayer {
 public:
  KTLTransportLayer(TimerList& timers, KTLCryptoHostAuth* hostAuth, KTLAuthClient* authClient);
  virtual ~KTLTransportLayer();
  KTLTransportLayer(const KTLTransportLayer&) = delete;
  KTLTransportLayer& operator=(const KTLTransportLayer&) = delete;

  // Virtual operations, in this order.
  virtual bool sendPacket(const uint8_t* data, int length);
  virtual void onStateChanged(int oldState);
  virtual void onData(uint8_t channel, uint16_t id, uint8_t flags, const uint8_t* data,
                      uint32_t length);
  virtual uint32_t assignConnectionId(uint32_t proposed);
  virtual int getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity);
  virtual void fallBackToTcp();

  // Client: connects `socket` (not owned) and sends KTL_HELLO. False leaves state 0.
  bool startClient(int socket, const sockaddr* address, socklen_t length, bool useTcp);
  // Server: makes a fresh session the server side of the peer at `address`.
  bool startServer(int socket, const sockaddr* address, socklen_t length);
  // One whole received message (decrypted in place). True when a handler accepted it.
  bool receivePacket(uint8_t* message, int length, const sockaddr* source,
                     socklen_t sourceLength);
  bool onTimer(Timer* timer);
  bool onAuthResult(KTLAuthRequest* request);
  void setState(int state);
  bool hasIdentity(uint16_t type, const uint8_t* data, uint16_t length) const;

  bool sendData(uint8_t channel, uint16_t id, uint8_t flags, const uint8_t* data,
                uint32_t length);
  void sendKeepalive(uint32_t counter);
  void sendDisconnect(uint16_t reason);
  bool closeSession(uint16_t reason);
  void clearTimers();

  // TCP: bytes waiting for the socket to accept them; flushOutput writes what it can.
  bool hasPendingOutput() const { return outOffset_ < out_.size(); }
  void flushOutput();

  int state() const { return state_; }
  bool isServer() const { return server_; }
  bool usesTcp() const { return tcp_; }
  uint32_t connectionId() const { return connectionId_; }
  uint16_t lastDisconnectReason() const { return lastReason_; }
  uint16_t peerIdentityType() const { return identityType_; }
  const std::vector<uint8_t>& peerIdentity() const { return identity_; }
  const sockaddr* peerAddress() const { return reinterpret_cast<const sockaddr*>(&peer_); }
  socklen_t peerAddressLength() const { return peerLength_; }
  uint32_t keepaliveInterval() const { return keepaliveInterval_; }
  // The interval this side announces and re-arms its keepalive timer with.
  void setKeepaliveInterval(uint32_t ms) { keepaliveInterval_ = ms; }
  size_t reliableQueued() const { return reliable_.size(); }
  uint64_t nextExpected() const { return nextExpected_; }
  uint64_t initialSequence() const { return initialSequence_; }

 protected:
  TimerList& timers_;

  // Starts the message of `type` with room for `payloadLength` bytes and returns where the
  // payload goes; sealAndSend() then seals it (once keys exist) and hands it to sendPacket.
  // Protected so that a harness can send any message as a peer would (the fuzz target).
  uint8_t* beginMessage(uint32_t payloadLength, uint8_t type, uint8_t flags);
  bool sealAndSend();

 private:
  struct Reliable {
    uint32_t tries = 1;
    Timer* timer = nullptr;
    uint8_t channel = 0;
    uint8_t flags = 0;
    uint16_t id = 0;
    std::vector<uint8_t> data;
  };

  void sendDataMessage(const Reliable& r);

  bool dispatch(uint8_t type, const uint8_t* payload, uint32_t length);
  bool onHello(const uint8_t* p, uint32_t n);
  bool onHelloReply(const uint8_t* p, uint32_t n);
  bool onAuthRequest(const uint8_t* p, uint32_t n);
  bool onAuthSignature(const uint8_t* p, uint32_t n);
  bool onAuthOk(const uint8_t* p, uint32_t n);
  bool onDisconnect(const uint8_t* p, uint32_t n);
  bool onKeepalive(const uint8_t* p, uint32_t n);
  bool onDataMessage(const uint8_t* p, uint32_t n);

  void enterEstablished();
  void armHandshakeTimer(uint32_t delay);
  void armTimer(Timer*& timer, uint32_t delay);
  void cancelTimer(Timer*& timer);
  void submitNotice(int32_t kind);
  std::vector<uint8_t> identityRecord() const;
  // Both session ciphers from the negotiated selection; consumes the key exchange.
  bool makeCiphers(const uint8_t* selection, int selectionLength,
                   std::unique_ptr<KTLCrypto>& tx, std::unique_ptr<KTLCrypto>& rx);

  uint32_t connectionId_ = 0;
  uint64_t initialSequence_ = 0;
  uint64_t sendCounter_ = 0;
  uint64_t nextExpected_ = 0;
  uint64_t acceptedBehind_ = 0;  // bit i: sequence (next expected - 1 - i) was accepted
  uint32_t startTime_ = 0;

  const uint8_t* dispatching_ = nullptr;
  int dispatchingLength_ = 0;

  std::vector<uint8_t> helloPrefix_;
  std::vector<uint8_t> transcript_;
  std::vector<uint8_t> signature_;

  KTLCryptoHostAuth* hostAuth_;
  KTLAuthClient* authClient_;
  KTLAuthRequest* pendingAuth_ = nullptr;

  Timer* handshakeTimer_ = nullptr;
  Timer* keepaliveTimer_ = nullptr;
  Timer* deadPeerTimer_ = nullptr;
  uint32_t keepaliveCounter_ = 0;
  uint32_t keepaliveInterval_ = 0;
  std::list<Reliable> reliable_;

  int state_ = KTL_STATE_IDLE;
  int socket_ = -1;
  bool server_ = false;
  bool tcp_ = false;
  sockaddr_storage peer_{};
  socklen_t peerLength_ = 0;
  uint16_t identityType_ = 0;
  std::vector<uint8_t> identity_;

  std::vector<uint8_t> tx_;
  size_t txLength_ = 0;  // header + payload of the message being built
  std::unique_ptr<KTLCryptoKEX> kex_;
  std::unique_ptr<KTLCrypto> rxCipher_;
  std::unique_ptr<KTLCrypto> txCipher_;
  uint16_t lastReason_ = KTL_REASON_NONE;

  std::string out_;  // TCP bytes not yet written
  size_t outOffset_ = 0;
  bool streamBroken_ = false;
};
