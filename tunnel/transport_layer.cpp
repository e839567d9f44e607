/*
 * Runs one tunnel session: handshake, sealed messages, acknowledged data, keepalives and closing,
 * over UDP or TCP. A client sends HELLO and a server waits for it; afterwards receivePacket checks
 * and opens each message and dispatch passes it to a handler, which may advance state_. The
 * handshake order is HELLO, HELLO_REPLY, AUTH_REQUEST, AUTH_SIGNATURE, AUTH_OK, with ciphers in
 * place after the first two. Outgoing messages share tx_, so beginMessage, filling the payload and
 * sealAndSend must not be interleaved with another message. Deadlines sit on the shared timer list
 * and return through onTimer, while setState handles the cleanup and notices tied to a state
 * change.
 */
#include "tunnel/transport_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "tunnel/auth_client.h"
#include "tunnel/log.h"
#include "tunnel/crypto/ktl_dh.h"
#include "tunnel/crypto/ktl_registry.h"
#include "tunnel/crypto/random_source.h"

namespace {

// Opens the payload of both hello messages; a hello without it is refused without an answer.
const uint8_t kMagic[4] = {'K', 'T', 'L', '1'};
constexpr int kNonceBytes = 16;

// Extends a received 32-bit number to 64 bits by its signed distance from `ref`.
uint64_t extend(uint64_t ref, uint32_t low) {
  // With ref 0x100000005 and low 0xFFFFFFFE the distance is -7, giving 0xFFFFFFFE, the number just
  // before the 32-bit wrap rather than one far ahead.
  const int32_t distance = static_cast<int32_t>(low - static_cast<uint32_t>(ref));
  return ref + static_cast<uint64_t>(static_cast<int64_t>(distance));
}

// A short read counts as failure, so no message goes out with a partly filled random field.
bool randomFill(uint8_t* buffer, int length) { return readRandom(buffer, length) == length; }

}  // namespace

// The timer list is held by reference and must outlive the session, whose destructor still uses
// it. Either pointer may be null; the code tests them before use.
KTLTransportLayer::KTLTransportLayer(TimerList& timers, KTLCryptoHostAuth* hostAuth,
                                     KTLAuthClient* authClient)
    : timers_(timers), hostAuth_(hostAuth), authClient_(authClient) {}

KTLTransportLayer::~KTLTransportLayer() {
  clearTimers();
  // Catches timers with this owner that are not held in the fields clearTimers knows, such as ones
  // a subclass scheduled. This path bypasses setState, so it submits no disconnect notice.
  timers_.cancelOwnedBy(this);
  // A key request still in flight would otherwise come back naming a deleted session.
  if (pendingAuth_ && authClient_) authClient_->Cancel(pendingAuth_);
  pendingAuth_ = nullptr;
}

// ---- virtual operations: base behaviour ----

bool KTLTransportLayer::sendPacket(const uint8_t* data, int length) {
  // For TCP, true means the message was queued, perhaps not yet sent; for UDP it means the socket
  // took the whole datagram.
  if (socket_ < 0 || length < 0) return false;
  if (tcp_) {
    // A full backlog, counted in unsent bytes, refuses just this message and leaves the stream
    // intact.
    if (streamBroken_) return false;
    if (out_.size() - outOffset_ + 2 + static_cast<size_t>(length) > kKtlMaxStreamBacklog)
      return false;
    // The length prefix and the message are queued together, so a partial write can
    // never leave the peer reading the middle of a message as a length.
    const char prefix[2] = {static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
    out_.append(prefix, 2);
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    flushOutput();
    return !streamBroken_;
  }
  // startClient connected the client's socket, so send needs no address; the server has to name
  // its peer for each datagram.
  ssize_t n;
  if (server_)
    n = sendto(socket_, data, static_cast<size_t>(length), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&peer_), peerLength_);
  else
    n = send(socket_, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  return n == length;
}

void KTLTransportLayer::onStateChanged(int) {}
void KTLTransportLayer::onData(uint8_t, uint16_t, uint8_t, const uint8_t*, uint32_t) {}
// onHello proposes 0, so a session class that needs distinct ids has to override this.
uint32_t KTLTransportLayer::assignConnectionId(uint32_t proposed) { return proposed; }
// startClient calls this twice, first with a null buffer to learn the length and then to fill it;
// an override must return the same length both times.
int KTLTransportLayer::getLocalIdentity(uint16_t* type, uint8_t*, int) {
  if (type) *type = 0;
  return 0;
}
void KTLTransportLayer::fallBackToTcp() {}

void KTLTransportLayer::flushOutput() {
  // Resumes at outOffset_, where the last partial send stopped. ENOTCONN and EINPROGRESS are not
  // errors here, because the non-blocking connect may still be under way.
  while (outOffset_ < out_.size() && !streamBroken_) {
    ssize_t n = send(socket_, out_.data() + outOffset_, out_.size() - outOffset_,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outOffset_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN ||
                  errno == EINPROGRESS))
      break;  // the owner polls for POLLOUT and calls again
    streamBroken_ = true;
  }
  // Sent bytes stay in front of outOffset_ until the buffer drains, which avoids moving the rest
  // after each partial send. A broken stream discards what is left.
  if (outOffset_ == out_.size() || streamBroken_) {
    out_.clear();
    outOffset_ = 0;
  }
}

// ---- building and sending ----

uint8_t* KTLTransportLayer::beginMessage(uint32_t payloadLength, uint8_t type, uint8_t flags) {
  // The extra 32 bytes hold the header in front of the payload and the tag behind it. The returned
  // pointer is good until the next beginMessage, which may reallocate or overwrite the buffer.
  if (tx_.size() < payloadLength + 32) tx_.resize(payloadLength + 32);
  uint32_t sequence;
  // Sealed messages advance the counter first, so a number is not used twice under one key even if
  // sending fails. Clear messages repeat the initial number: after a hello numbered 100, the first
  // sealed message is 101.
  if (txCipher_) {
    ++sendCounter_;
    sequence = static_cast<uint32_t>(sendCounter_);
  } else {
    sequence = static_cast<uint32_t>(initialSequence_);
  }
  uint8_t* h = tx_.data();
  putLe32(h, connectionId_);
  putLe32(h + 4, sequence);
  // Counts the 8 header bytes from here on plus the payload, so a 10-byte payload gives 18.
  putLe16(h + 8, static_cast<uint16_t>(payloadLength + 8));
  h[10] = type;
  h[11] = flags;
  putLe32(h + 12, timers_.now() - startTime_);
  txLength_ = kKtlHeaderSize + payloadLength;
  return h + kKtlHeaderSize;
}

bool KTLTransportLayer::sealAndSend() {
  uint8_t* h = tx_.data();
  // Covers the hellos and a disconnect sent before keys exist.
  if (!txCipher_) return sendPacket(h, static_cast<int>(txLength_));
  // Connection id and sequence number, the first 8 bytes, stay readable because the receiver needs
  // the number to set its IV before decrypting.
  const int sealedSpan = static_cast<int>(txLength_) - 8;
  // The IV takes the full 64-bit counter although the header carries its low half; the receiver
  // rebuilds the upper half with extend.
  txCipher_->setIv(connectionId_, extend(sendCounter_, getLe32(h + 4)));
  if (txCipher_->crypt(h + 8, sealedSpan, h + 8, sealedSpan) != sealedSpan) return false;
  if (txCipher_->writeTag(h + 8 + sealedSpan, kKtlTagSize) != kKtlTagSize) return false;
  // Any sealed message postpones the next keepalive, so keepalives fill idle periods. This also
  // starts the timer again after onTimer has sent one.
  if (state_ == KTL_STATE_ESTABLISHED && keepaliveInterval_ != 0)
    armTimer(keepaliveTimer_, keepaliveInterval_);
  return sendPacket(h, 8 + sealedSpan + kKtlTagSize);
}

// ---- starting ----

bool KTLTransportLayer::startClient(int socket, const sockaddr* address, socklen_t length,
                                    bool useTcp) {
  // A failure beyond this check leaves state_ at IDLE, so receivePacket goes on refusing messages.
  if (state_ != KTL_STATE_IDLE) return false;
  server_ = false;
  if (socket < 0 || !address || length > sizeof peer_) return false;
  // The destructor does not close this descriptor, so closing it is left to the caller or a
  // subclass.
  socket_ = socket;
  tcp_ = useTcp;
  if (tcp_) {
    // A slow or unreachable server must not hold the one main thread in connect().
    int fl = fcntl(socket_, F_GETFL);
    if (fl < 0 || fcntl(socket_, F_SETFL, fl | O_NONBLOCK) != 0) return false;
    if (connect(socket_, address, length) != 0 && errno != EINPROGRESS) return false;
  } else if (connect(socket_, address, length) != 0) {
    return false;
  }
  memcpy(&peer_, address, length);
  peerLength_ = length;
  uint8_t r[4];
  if (!randomFill(r, 4)) return false;
  // Starting within 32 bits matters: the peer sees just the low half and takes the upper half as
  // zero when it sets nextExpected_.
  initialSequence_ = sendCounter_ = getLe32(r);
  startTime_ = timers_.now();
  kex_.reset(new KTLCrypto_DH);

  uint16_t idType = 0;
  // First pass: null buffers ask for sizes, so the whole payload can be reserved at once. The
  // second pass below must produce exactly these sizes.
  const int idLength = getLocalIdentity(&idType, nullptr, 0);
  const int offerSize = writeOffer(nullptr, 0);
  const int publicSize = kex_->publicValue(nullptr, 0);
  if (idLength < 0 || idLength > 0xFFFF || offerSize < 0 || publicSize < 0) return false;

  // The fixed 28 bytes are magic 4, two 16-bit fields, nonce 16, identity type 2 and identity
  // length 2.
  const uint32_t payload = 28 + idLength + offerSize + publicSize;
  uint8_t* p = beginMessage(payload, KTL_HELLO, 0);
  memcpy(p, kMagic, 4);
  putLe16(p + 4, 0);
  putLe16(p + 6, 1);
  if (!randomFill(p + 8, kNonceBytes)) return false;
  putLe16(p + 24, idType);
  putLe16(p + 26, static_cast<uint16_t>(idLength));
  if (idLength > 0 && getLocalIdentity(&idType, p + 28, idLength) != idLength) return false;
  uint8_t* offer = p + 28 + idLength;
  if (writeOffer(offer, offerSize) != offerSize) return false;
  // Keeps the header through the offer, without the public value, for the key derivation in
  // onHelloReply. The server feeds the same span of the received message into its own derivation.
  helloPrefix_.assign(tx_.data(), offer + offerSize);
  if (kex_->publicValue(offer + offerSize, publicSize) != publicSize) return false;
  if (!sendPacket(tx_.data(), static_cast<int>(txLength_))) return false;
  // Copied now because the next beginMessage overwrites tx_; the signature later covers this
  // message and the reply.
  transcript_.assign(tx_.data(), tx_.data() + txLength_);
  setState(KTL_STATE_HELLO_SENT);
  armHandshakeTimer(kKtlClientHandshakeMs);
  return true;
}

bool KTLTransportLayer::startServer(int socket, const sockaddr* address, socklen_t length) {
  if (state_ != KTL_STATE_IDLE) return false;
  if (socket < 0 || !address || length > sizeof peer_) return false;
  socket_ = socket;
  server_ = true;
  memcpy(&peer_, address, length);
  peerLength_ = length;
  uint8_t r[8];
  if (!randomFill(r, 8)) return false;
  uint64_t v = 0;
  // Little-endian: bytes 01 02 followed by zeros give 0x0201. onHello replaces this 64-bit number
  // before replying.
  for (int i = 7; i >= 0; --i) v = (v << 8) | r[i];
  initialSequence_ = sendCounter_ = v;
  setState(KTL_STATE_WAIT_HELLO);
  // Limits the whole handshake, including the wait for a client that never sends its hello.
  armHandshakeTimer(kKtlServerHandshakeMs);
  return true;
}

// ---- receiving ----

bool KTLTransportLayer::receivePacket(uint8_t* message, int length, const sockaddr* source,
                                      socklen_t sourceLength) {
  // Decrypts in the caller's buffer, so its contents change even when the message is then refused.
  // True means a handler accepted the message.
  if (state_ == KTL_STATE_IDLE || state_ == KTL_STATE_CLOSED) return false;
  if (!message || length < kKtlHeaderSize) return false;
  // A UDP client takes datagrams from the address it connected to and from no other.
  if (!tcp_ && !server_) {
    if (sourceLength != peerLength_ || !source || memcmp(source, &peer_, peerLength_) != 0)
      return false;
  }
  const uint32_t s = getLe32(message + 4);
  uint16_t lengthField;
  if (state_ == KTL_STATE_WAIT_HELLO || state_ == KTL_STATE_HELLO_SENT) {
    // Before keys exist the peer's first number starts the window.
    nextExpected_ = s;
    acceptedBehind_ = 0;
    lengthField = getLe16(message + 8);
    // The field counts from byte 8, so a 40-byte message allows values from 8 to 32; extra bytes
    // behind it are tolerated.
    if (lengthField < 8 || lengthField > length - 8) return false;
  } else {
    // Both distances are modulo 2^32. With 100 expected, number 102 is 2 ahead: the expected
    // number becomes 103 and bit 0 of acceptedBehind_ stands for 102. Bits 1 and 2, for 101 and
    // 100, stay clear, so those two may still arrive late.
    const uint32_t d = static_cast<uint32_t>(nextExpected_);
    const uint32_t ahead = s - d;
    const uint32_t behind = d - s;
    bool moves;
    if (ahead < kKtlWindowAhead) {
      // Just noted for now: the window moves after the tag check, so a message with a bad tag
      // leaves it unchanged.
      moves = true;
    } else if (behind >= 1 && behind <= kKtlWindowBehind &&
               !(acceptedBehind_ & (uint64_t{1} << (behind - 1)))) {
      moves = false;
    } else {
      return false;  // outside the window, or a number already accepted
    }
    // Once keys exist every message must be sealed, a disconnect included.
    if (!rxCipher_ || length < kKtlHeaderSize + kKtlTagSize) return false;
    // The sealed part lies between the 8 clear bytes and the tag.
    const int span = length - 8 - kKtlTagSize;
    rxCipher_->setIv(connectionId_, extend(nextExpected_, s));
    if (rxCipher_->crypt(message + 8, span, message + 8, span) != span) return false;
    // Nothing of a sealed message is looked at before its tag proved it genuine.
    if (!rxCipher_->checkTag(message + 8 + span, kKtlTagSize)) return false;
    // This field was encrypted, so it has no meaning before this point.
    lengthField = getLe16(message + 8);
    if (lengthField < 8 || lengthField > span) return false;
    if (moves) {
      const uint32_t shift = ahead + 1;
      // Shifting a 64-bit value by 64 or more is undefined in C++, and by then the remembered
      // numbers have left the mask anyway.
      acceptedBehind_ = shift >= 64 ? 0 : acceptedBehind_ << shift;
      acceptedBehind_ |= 1;  // s itself, now one behind the new expected value
      nextExpected_ += shift;
    } else {
      // A late message sets its own bit, so a second copy is refused; the expected number does not
      // go back.
      acceptedBehind_ |= uint64_t{1} << (behind - 1);
    }
  }
  // The client learns its id from the reply's header, before dispatch, because later headers and
  // the IVs use it.
  if (state_ == KTL_STATE_HELLO_SENT) connectionId_ = getLe32(message);
  // The hello handlers need the raw message, header included, for the key derivation and the
  // transcript. The pointer is valid during dispatch alone.
  dispatching_ = message;
  dispatchingLength_ = length;
  const bool accepted = dispatch(message[10], message + kKtlHeaderSize, lengthField - 8u);
  dispatching_ = nullptr;
  dispatchingLength_ = 0;
  // Refused messages do not prolong the session. An interval of 20000 ms gives the peer 70000 ms,
  // enough to miss a few keepalives.
  if (accepted && state_ == KTL_STATE_ESTABLISHED && keepaliveInterval_ != 0)
    armTimer(deadPeerTimer_, 3 * keepaliveInterval_ + 10000);
  return accepted;
}

// Handlers check role and state themselves, so a known type arriving at the wrong moment is
// refused there.
bool KTLTransportLayer::dispatch(uint8_t type, const uint8_t* p, uint32_t n) {
  switch (type) {
    case KTL_HELLO:
      return onHello(p, n);
    case KTL_HELLO_REPLY:
      return onHelloReply(p, n);
    case KTL_AUTH_REQUEST:
      return onAuthRequest(p, n);
    case KTL_AUTH_SIGNATURE:
      return onAuthSignature(p, n);
    case KTL_AUTH_OK:
      return onAuthOk(p, n);
    case KTL_DISCONNECT:
      return onDisconnect(p, n);
    case KTL_KEEPALIVE:
      return onKeepalive(p, n);
    case KTL_DATA:
      return onDataMessage(p, n);
    // Dropped without the log line that other unknown types cause.
    case 0:
    case 7:
      return false;
    default:
      logMessage(2, "KTL unknown message type - %d", static_cast<int>(type));
      return false;
  }
}

bool KTLTransportLayer::makeCiphers(const uint8_t* selection, int selectionLength,
                                    std::unique_ptr<KTLCrypto>& tx,
                                    std::unique_ptr<KTLCrypto>& rx) {
  // Each direction gets its own cipher object from the same selection, with its key derived from
  // kex_ for that direction. On failure both are reset, so the caller cannot install half a pair.
  tx = parseSelectionCipher(selection, selectionLength);
  rx = parseSelectionCipher(selection, selectionLength);
  if (!kex_ || !tx || !rx || !tx->setKey(kex_.get(), kKtlDirectionSend) ||
      !rx->setKey(kex_.get(), kKtlDirectionReceive)) {
    tx.reset();
    rx.reset();
    return false;
  }
  // The key exchange object is no longer needed once both keys are set, and dropping it discards
  // its secrets.
  kex_.reset();
  return true;
}

// ---- client half ----

bool KTLTransportLayer::onHelloReply(const uint8_t* p, uint32_t n) {
  // A reply that does not belong here is ignored, while one with unusable contents ends the
  // session through sendDisconnect.
  if (server_ || state_ != KTL_STATE_HELLO_SENT || n < 24 || memcmp(p, kMagic, 4) != 0)
    return false;
  if (getLe16(p + 4) != 0) {
    sendDisconnect(KTL_REASON_BAD_HELLO_REPLY);
    return false;
  }
  const uint8_t* selection = p + 24;
  const int available = static_cast<int>(n - 24);
  // The selection's length also locates the server's public value: with n at 300 and a selection
  // of 20 bytes, the last 256 bytes are the public value.
  const int selectionLength = parseSelection(selection, available);
  if (selectionLength < 0) {
    sendDisconnect(KTL_REASON_ALGORITHMS);
    return false;
  }
  if (!kex_ || !kex_->computeShared(selection + selectionLength, available - selectionLength)) {
    sendDisconnect(KTL_REASON_KEY_EXCHANGE);
    return false;
  }
  // Must follow computeShared and precede makeCiphers. Both sides pass the received part first and
  // the sent part second, leaving out the public values.
  const int receivedPart = kKtlHeaderSize + 24 + selectionLength;
  kex_->absorbTranscript(dispatching_, receivedPart, helloPrefix_.data(),
                         static_cast<int>(helloPrefix_.size()));
  helloPrefix_.clear();
  helloPrefix_.shrink_to_fit();
  std::unique_ptr<KTLCrypto> tx, rx;
  if (!makeCiphers(selection, selectionLength, tx, rx)) {
    sendDisconnect(KTL_REASON_KEY_EXCHANGE);
    return false;
  }
  txCipher_ = std::move(tx);
  rxCipher_ = std::move(rx);
  // HELLO first, then the reply, the same order the server uses; otherwise the signature would not
  // verify.
  transcript_.insert(transcript_.end(), dispatching_, dispatching_ + dispatchingLength_);
  setState(KTL_STATE_KEYED);
  return true;
}

bool KTLTransportLayer::onAuthRequest(const uint8_t*, uint32_t) {
  if (server_ || state_ != KTL_STATE_KEYED) return false;
  int k = -1;
  if (hostAuth_) {
    // The signature covers both hello messages. The first signHash call asks for its size; without
    // hostAuth_, k stays -1 and the session ends.
    hostAuth_->hashReset();
    hostAuth_->hashUpdate(transcript_.data(), static_cast<int>(transcript_.size()));
    k = hostAuth_->signHash(nullptr, 0);
  }
  if (k < 0 || k > 0xFFFF) {
    sendDisconnect(KTL_REASON_KEY_EXCHANGE);
    return false;
  }
  uint8_t* p = beginMessage(2 + static_cast<uint32_t>(k), KTL_AUTH_SIGNATURE, 0);
  putLe16(p, static_cast<uint16_t>(k));
  if (hostAuth_->signHash(p + 2, k) != k) {
    sendDisconnect(KTL_REASON_KEY_EXCHANGE);
    return false;
  }
  sealAndSend();
  // The client signs once, so the transcript can be freed.
  transcript_.clear();
  transcript_.shrink_to_fit();
  setState(KTL_STATE_AUTHENTICATING);
  return true;
}

bool KTLTransportLayer::onAuthOk(const uint8_t*, uint32_t) {
  if (server_ || state_ != KTL_STATE_AUTHENTICATING) return false;
  enterEstablished();
  return true;
}

void KTLTransportLayer::enterEstablished() {
  // onStateChanged runs inside this call and may close the session, and timers armed after that
  // would outlive its cleanup.
  setState(KTL_STATE_ESTABLISHED);
  if (state_ != KTL_STATE_ESTABLISHED) return;  // closed from onStateChanged
  keepaliveInterval_ = kKtlKeepaliveMs;
  armTimer(keepaliveTimer_, kKtlKeepaliveMs);
  armTimer(deadPeerTimer_, 3 * kKtlKeepaliveMs + 10000);
}

// ---- server half ----

bool KTLTransportLayer::onHello(const uint8_t* p, uint32_t n) {
  // A message refused here leaves the server waiting for a proper hello. Later failures return
  // true, as the hello was used up and sendDisconnect has closed the session.
  if (!server_ || state_ != KTL_STATE_WAIT_HELLO || n < 28 || memcmp(p, kMagic, 4) != 0 ||
      getLe16(p + 4) != 0)
    return false;
  const uint16_t idLength = getLe16(p + 26);
  // n is at least 28 here, so the subtraction cannot wrap; with n at 40 the identity may have up
  // to 12 bytes.
  if (idLength > n - 28) return false;
  identityType_ = getLe16(p + 24);
  identity_.assign(p + 28, p + 28 + idLength);

  const uint8_t* offer = p + 28 + idLength;
  const int offerAvailable = static_cast<int>(n - 28 - idLength);
  // Goes in as the bytes available and comes back as the length of the offer; what follows the
  // offer is the client's public value.
  int consumed = offerAvailable;
  const int selectionLength = negotiateAlgorithms(offer, &consumed, nullptr, 0);
  if (selectionLength < 0) {
    sendDisconnect(KTL_REASON_ALGORITHMS);
    return true;
  }
  uint8_t r[4];
  if (!randomFill(r, 4)) {
    sendDisconnect(KTL_REASON_KEY_EXCHANGE);
    return true;
  }
  // Replaces the 64-bit start by one the client can reconstruct from the 32-bit header field; with
  // upper bits set, the two sides would compute different IVs.
  initialSequence_ = sendCounter_ = getLe32(r);
  // Needed before beginMessage, which writes the id into the reply's header.
  connectionId_ = assignConnectionId(0);
  kex_.reset(new KTLCrypto_DH);
  startTime_ = timers_.now();

  const int publicSize = kex_->publicValue(nullptr, 0);
  // A failed size counts as zero so the message can be laid out; the check below then rejects it.
  const uint32_t payload = 24 + selectionLength + (publicSize > 0 ? publicSize : 0);
  uint8_t* q = beginMessage(payload, KTL_HELLO_REPLY, 0);
  memcpy(q, kMagic, 4);
  putLe16(q + 4, 0);
  putLe16(q + 6, 1);
  // The length argument is both input and output, so the second call needs a fresh variable with
  // the full available size.
  int written = offerAvailable;
  if (publicSize <= 0 || !randomFill(q + 8, kNonceBytes) ||
      negotiateAlgorithms(offer, &written, q + 24, selectionLength) != selectionLength ||
      kex_->publicValue(q + 24 + selectionLength, publicSize) != publicSize) {
    sendDisconnect(KTL_REASON_KEY_EXCHANGE);
    return true;
  }
  if (!kex_->computeShared(offer + consumed, offerAvailable - consumed)) {
    sendDisconnect(KTL_REASON_KEY_EXCHANGE);
    return true;
  }
  // Mirrors onHelloReply: the received part first, then the sent part, each ending before the
  // public value.
  kex_->absorbTranscript(dispatching_, kKtlHeaderSize + 28 + idLength + consumed, tx_.data(),
                         kKtlHeaderSize + 24 + selectionLength);
  std::unique_ptr<KTLCrypto> tx, rx;
  if (!makeCiphers(q + 24, selectionLength, tx, rx)) {
    sendDisconnect(KTL_REASON_KEY_EXCHANGE);
    return true;
  }
  // The reply itself travels in clear: the ciphers are installed after it is sent.
  sealAndSend();
  txCipher_ = std::move(tx);
  rxCipher_ = std::move(rx);
  // Must happen before the AUTH_REQUEST below reuses tx_. The reply was not encrypted in place, so
  // these are the bytes the client receives.
  transcript_.assign(dispatching_, dispatching_ + dispatchingLength_);
  transcript_.insert(transcript_.end(), tx_.data(), tx_.data() + txLength_);
  setState(KTL_STATE_WAIT_SIGNATURE);
  // onStateChanged may have closed the session, in which case no request goes out.
  if (state_ != KTL_STATE_WAIT_SIGNATURE) return true;
  uint8_t* z = beginMessage(kKtlAuthRequestPayload, KTL_AUTH_REQUEST, 0);
  memset(z, 0, kKtlAuthRequestPayload);
  sealAndSend();
  return true;
}

bool KTLTransportLayer::onAuthSignature(const uint8_t* p, uint32_t n) {
  if (!server_ || state_ != KTL_STATE_WAIT_SIGNATURE || n < 2) return false;
  const uint16_t k = getLe16(p);
  // With n at 258 the signature may be at most 256 bytes long.
  if (n < 2u + k) return false;
  // Kept until the public key arrives; the check itself happens in onAuthResult.
  signature_.assign(p + 2, p + 2 + k);
  if (authClient_) {
    const std::vector<uint8_t> record = identityRecord();
    pendingAuth_ = authClient_->Submit(KTL_AUTH_KEY, this, record.data(),
                                       static_cast<uint32_t>(record.size()), true);
  }
  setState(KTL_STATE_AUTHENTICATING);
  return true;
}

bool KTLTransportLayer::onAuthResult(KTLAuthRequest* request) {
  // Refuses answers to requests this session is not waiting for. True means the answer was its
  // own, even if authentication then fails.
  if (!request || request->owner != this || request != pendingAuth_) return false;
  // Cleared first, so that closing the session below does not cancel a request that has already
  // finished.
  pendingAuth_ = nullptr;
  if (state_ != KTL_STATE_AUTHENTICATING) return true;
  // The key length sits in host byte order at offset 4 and the key at offset 8. An answer of 302
  // bytes can hold a key of up to 294; shorter answers are rejected before the subtraction could
  // wrap.
  uint32_t keyLength = 0;
  if (request->answer && request->answerSize >= 8) memcpy(&keyLength, request->answer + 4, 4);
  if (!request->ok || !request->answer || request->answerSize < 8 ||
      keyLength > request->answerSize - 8) {
    sendDisconnect(KTL_REASON_HOST_AUTH);
    return true;
  }
  std::unique_ptr<KTLCryptoHostAuth> verifier = createHostAuth("rsa");
  if (!verifier ||
      !verifier->importPublicKey(request->answer + 8, static_cast<int>(keyLength))) {
    sendDisconnect(KTL_REASON_HOST_AUTH);
    return true;
  }
  verifier->hashReset();
  // Hashes the hellos as the server saw them, so a signature over differing bytes fails.
  verifier->hashUpdate(transcript_.data(), static_cast<int>(transcript_.size()));
  transcript_.clear();
  transcript_.shrink_to_fit();
  if (!verifier->verifyHash(signature_.data(), static_cast<int>(signature_.size()))) {
    sendDisconnect(KTL_REASON_HOST_AUTH);
    return true;
  }
  signature_.clear();
  // Sent before entering ESTABLISHED, because onStateChanged may send data and the client refuses
  // data until it has handled this message.
  beginMessage(0, KTL_AUTH_OK, 0);
  sealAndSend();
  enterEstablished();
  return true;
}

// ---- data, keepalive, disconnect ----

bool KTLTransportLayer::sendData(uint8_t channel, uint16_t id, uint8_t flags,
                                 const uint8_t* data, uint32_t length) {
  // True means the message was taken on, not that it arrived.
  if (length > kKtlMaxData || state_ != KTL_STATE_ESTABLISHED) return false;
  Reliable entry;
  entry.channel = channel;
  entry.flags = flags;
  entry.id = id;
  if (length) entry.data.assign(data, data + length);
  // Bit 0 asks for an acknowledgement. When reliable_ is full, the message is sent once without
  // retransmission.
  if ((flags & 1) && reliable_.size() < kKtlMaxReliable) {
    reliable_.push_back(std::move(entry));
    Reliable& queued = reliable_.back();
    queued.timer = timers_.schedule(timers_.now() + kKtlRetransmitMs, this, &queued);
    sendDataMessage(queued);
  } else {
    sendDataMessage(entry);
  }
  return true;
}

// Also used for retransmission: the copy keeps its channel and id but gets a new sequence number,
// without which the peer's window could refuse it.
void KTLTransportLayer::sendDataMessage(const Reliable& r) {
  const uint32_t length = static_cast<uint32_t>(r.data.size());
  uint8_t* p = beginMessage(4 + length, KTL_DATA, 0);
  p[0] = r.channel;
  p[1] = r.flags;
  putLe16(p + 2, r.id);
  if (length) memcpy(p + 4, r.data.data(), length);
  sealAndSend();
}

bool KTLTransportLayer::onDataMessage(const uint8_t* p, uint32_t n) {
  if (state_ != KTL_STATE_ESTABLISHED || n < 4) return false;
  const uint8_t channel = p[0], flags = p[1];
  const uint16_t id = getLe16(p + 2);
  // Bit 1 marks an acknowledgement. The first entry with this channel and id is dropped, an
  // unknown id changes nothing, and onData is told either way.
  if (flags & 2) {
    for (auto it = reliable_.begin(); it != reliable_.end(); ++it) {
      if (it->channel == channel && it->id == id) {
        // Cancel before erasing, since the entry holds the pointer to its timer.
        timers_.cancel(it->timer);
        reliable_.erase(it);
        break;
      }
    }
  }
  onData(channel, id, flags, p + 4, n - 4);
  return true;
}

void KTLTransportLayer::sendKeepalive(uint32_t counter) {
  uint8_t* p = beginMessage(8, KTL_KEEPALIVE, 0);
  putLe32(p, counter);
  putLe32(p + 4, keepaliveInterval_);
  sealAndSend();
}

bool KTLTransportLayer::onKeepalive(const uint8_t* p, uint32_t n) {
  if (state_ != KTL_STATE_ESTABLISHED || n < 8) return false;
  if (server_) {
    // The peer's interval sets our dead-peer delay: keep it sane (0 would switch the
    // dead-peer detection off, a huge value would overflow the 32-bit clock arithmetic).
    uint32_t interval = getLe32(p + 4);
    if (interval < kKtlMinPeerKeepaliveMs) interval = kKtlMinPeerKeepaliveMs;
    if (interval > kKtlMaxPeerKeepaliveMs) interval = kKtlMaxPeerKeepaliveMs;
    // Adopted by the server alone, and it also paces the server's own keepalives; the client keeps
    // its fixed interval.
    keepaliveInterval_ = interval;
  }
  // receivePacket arms the timer again once this returns true, using the interval just stored.
  cancelTimer(deadPeerTimer_);
  return true;
}

void KTLTransportLayer::sendDisconnect(uint16_t reason) {
  uint8_t* p = beginMessage(2, KTL_DISCONNECT, 0);
  putLe16(p, reason);
  sealAndSend();
  // An established server session lingers in CLOSING until the timer expires; the other cases
  // close at once.
  if (server_ && state_ == KTL_STATE_ESTABLISHED) {
    setState(KTL_STATE_CLOSING);
    // Armed after setState, which clears the timers on leaving ESTABLISHED. The state is checked
    // again because onStateChanged may have closed the session.
    if (state_ == KTL_STATE_CLOSING) armHandshakeTimer(kKtlLingerMs);
  } else {
    setState(KTL_STATE_CLOSED);
  }
}

bool KTLTransportLayer::closeSession(uint16_t reason) {
  // Unlike sendDisconnect, this closes a server session without lingering, and it sends nothing in
  // other states.
  if (state_ != KTL_STATE_ESTABLISHED) return false;
  uint8_t* p = beginMessage(2, KTL_DISCONNECT, 0);
  putLe16(p, reason);
  sealAndSend();
  setState(KTL_STATE_CLOSED);
  return true;
}

bool KTLTransportLayer::onDisconnect(const uint8_t* p, uint32_t n) {
  if (state_ == KTL_STATE_WAIT_HELLO || state_ == KTL_STATE_CLOSING ||
      state_ == KTL_STATE_CLOSED || n < 2)
    return false;
  // Stored before setState so that onStateChanged can read it.
  lastReason_ = getLe16(p);
  logMessage(3, "KTL procotol: disconnect received, reason=%u", static_cast<unsigned>(lastReason_));
  setState(KTL_STATE_CLOSED);
  return true;
}

// ---- state and timers ----

void KTLTransportLayer::setState(int state) {
  const int old = state_;
  if (!server_) logMessage(3, "KTL state change: %d -> %d", old, state);
  if (server_ && old != state) {
    // Leaving ESTABLISHED stops keepalives and retransmissions, so that none fire during CLOSING.
    if (old == KTL_STATE_ESTABLISHED) {
      submitNotice(KTL_AUTH_DISCONNECT);
      clearTimers();
    }
    if (state == KTL_STATE_ESTABLISHED) submitNotice(KTL_AUTH_CONNECT);
  }
  if (state == KTL_STATE_CLOSED) {
    // Nothing of a finished session may fire or come back while it waits for deletion.
    clearTimers();
    if (pendingAuth_ && authClient_) authClient_->Cancel(pendingAuth_);
    pendingAuth_ = nullptr;
  }
  // Set before the callback, which thus sees the new state in state_ and the old one as its
  // argument. It may change the state again, so callers that continue afterwards check state_.
  state_ = state;
  onStateChanged(old);
}

bool KTLTransportLayer::onTimer(Timer* timer) {
  if (!timer) return false;
  if (timer == handshakeTimer_) {
    // Forget the pointer first: setState may run clearTimers, which would delete the timer the
    // caller is still handling.
    handshakeTimer_ = nullptr;
    switch (state_) {
      case KTL_STATE_CLOSING:
        setState(KTL_STATE_CLOSED);
        break;
      case KTL_STATE_WAIT_HELLO:
      case KTL_STATE_HELLO_SENT:
      case KTL_STATE_KEYED:
      case KTL_STATE_WAIT_SIGNATURE:
      case KTL_STATE_AUTHENTICATING:
        if (server_) {
          sendDisconnect(KTL_REASON_TIMEOUT);
          if (pendingAuth_ && authClient_) authClient_->Cancel(pendingAuth_);
          pendingAuth_ = nullptr;
        } else {
          // In KEYED the hello exchange worked over UDP but no authentication request followed.
          // The hook runs before closing, while the session is still in that state.
          if (state_ == KTL_STATE_KEYED && !tcp_) fallBackToTcp();
          setState(KTL_STATE_CLOSED);
        }
        break;
      // A successful handshake does not cancel this timer, so it may expire in ESTABLISHED, where
      // nothing is to be done.
      default:
        break;
    }
    return true;
  }
  if (timer == keepaliveTimer_) {
    keepaliveTimer_ = nullptr;
    sendKeepalive(++keepaliveCounter_);
    return true;
  }
  if (timer == deadPeerTimer_) {
    deadPeerTimer_ = nullptr;
    // The condition silences just the log line; the disconnect is sent for all sessions.
    if (!(server_ && identityType_ == 1 && identity_.size() >= 6))
      logMessage(1, "Keepalive timeout");
    sendDisconnect(KTL_REASON_TIMEOUT);
    return true;
  }
  for (Reliable& r : reliable_) {
    if (r.timer != timer) continue;
    r.timer = nullptr;
    // Counting from zero, a limit of 5 allows five resends, and the sixth expiry ends the session.
    if (++r.tries > kKtlMaxTries) {
      // Closing clears reliable_ and destroys r, so neither r nor the loop may be used after this
      // call.
      sendDisconnect(KTL_REASON_TIMEOUT);
    } else {
      r.timer = timers_.schedule(timers_.now() + kKtlRetransmitMs, this, &r);
      sendDataMessage(r);
    }
    return true;
  }
  return true;
}

void KTLTransportLayer::clearTimers() {
  cancelTimer(handshakeTimer_);
  cancelTimer(keepaliveTimer_);
  cancelTimer(deadPeerTimer_);
  // Timers go before the entries that point to them; messages still unacknowledged are dropped.
  for (Reliable& r : reliable_) timers_.cancel(r.timer);
  reliable_.clear();
}

void KTLTransportLayer::armHandshakeTimer(uint32_t delay) {
  cancelTimer(handshakeTimer_);
  handshakeTimer_ = timers_.schedule(timers_.now() + delay, this, nullptr);
}

void KTLTransportLayer::armTimer(Timer*& timer, uint32_t delay) {
  // reschedule ignores a timer that is no longer linked, which is why onTimer nulls the field of a
  // fired timer.
  if (timer)
    timers_.reschedule(timer, timers_.now() + delay);
  else
    timer = timers_.schedule(timers_.now() + delay, this, nullptr);
}

void KTLTransportLayer::cancelTimer(Timer*& timer) {
  timers_.cancel(timer);
  // The timer is deleted by now; null makes a later armTimer schedule a new one.
  timer = nullptr;
}

std::vector<uint8_t> KTLTransportLayer::identityRecord() const {
  // Holds type and length as 16-bit values in host byte order, then the identity: 6 identity bytes
  // make a 10-byte record.
  std::vector<uint8_t> record(4 + identity_.size());
  const uint16_t type = identityType_;
  const uint16_t length = static_cast<uint16_t>(identity_.size());
  memcpy(record.data(), &type, 2);
  memcpy(record.data() + 2, &length, 2);
  if (!identity_.empty()) memcpy(record.data() + 4, identity_.data(), identity_.size());
  return record;
}

void KTLTransportLayer::submitNotice(int32_t kind) {
  if (!authClient_) return;
  const std::vector<uint8_t> record = identityRecord();
  // Nothing waits for a notice, so pendingAuth_ stays as it is.
  authClient_->Submit(kind, this, record.data(), static_cast<uint32_t>(record.size()), false);
}

bool KTLTransportLayer::hasIdentity(uint16_t type, const uint8_t* data, uint16_t length) const {
  // The length check comes before memcmp, which keeps the comparison inside identity_; an empty
  // identity skips memcmp, so data may then be null.
  return type == identityType_ && length == identity_.size() &&
         (length == 0 || memcmp(data, identity_.data(), length) == 0);
}
