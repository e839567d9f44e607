// The three abstract cryptographic interfaces of a tunnel session.
//
// The session engine reaches all its cryptography through these: a session cipher
// (KTLCrypto), a key exchange (KTLCryptoKEX) and a host authentication
// (KTLCryptoHostAuth). Implementations: KTLCrypto_AESGCM (ktl_aesgcm.h), KTLCrypto_DH
// (ktl_dh.h), KTLCrypto_RSA (ktl_rsa.h); names are looked up in ktl_registry.h.
//
// Conventions shared by every operation here:
// - Lengths and capacities are ints; nothing throws; failures are false, null or -1.
// - An operation that produces bytes returns, for a null destination, the size it would
//   write (changing nothing); for a capacity below that size, -1; otherwise it writes
//   the bytes and returns their count.
// - Direction is kKtlDirectionSend (1) for the sending direction and
//   kKtlDirectionReceive (0) for the receiving one.
// - Objects belong to one session and are used on the main thread only (the private-key
//   object belongs to the connection manager).
// The interfaces have no data; the slot order of the virtual functions is fixed.
#pragma once

#include <cstdint>

constexpr int kKtlDirectionReceive = 0;
constexpr int kKtlDirectionSend = 1;

class KTLCryptoKEX;

// Session cipher: one sealed message per setIv. Streams across crypt calls, in place
// allowed; the tag is over the 12-byte IV (as additional data) and the ciphertext.
class KTLCrypto {
 public:
  virtual ~KTLCrypto() = default;
  // Bytes of tag written by writeTag and checked by checkTag (12).
  virtual int tagLength() = 0;
  // Takes this direction's key from a key exchange that has its shared secret and
  // transcript. False when no key could be derived.
  virtual bool setKey(KTLCryptoKEX* kex, int direction) = 0;
  // Starts one message: IV = connection id (u32 LE) then sequence (u64 LE).
  virtual void setIv(uint32_t connectionId, uint64_t sequence) = 0;
  // Encrypts (send direction) or decrypts (receive direction) `length` bytes of `src`
  // into `dst` (may equal src), continuing the stream of this message. Returns length;
  // -1 when capacity < length, length < 0, no key is set, or no message is open (setIv
  // starts one; writeTag and checkTag end it).
  virtual int crypt(const uint8_t* src, int length, uint8_t* dst, int capacity) = 0;
  // Ends the message and writes its tag (tagLength() bytes); -1 without an open message.
  virtual int writeTag(uint8_t* dst, int capacity) = 0;
  // Ends the message; true when the first tagLength() bytes of `data` equal its tag
  // (compared in constant time). False when length < tagLength() or no key is set.
  virtual bool checkTag(const uint8_t* data, int length) = 0;
};

// Key exchange. The shared secret exists from computeShared on; keys are derived from
// it and the handshake transcript (absorbTranscript) per direction and label.
class KTLCryptoKEX {
 public:
  virtual ~KTLCryptoKEX() = default;
  // Draws a fresh private value and writes the public value. -1 also when the random
  // source fails (never a value from a half-filled private key).
  virtual int publicValue(uint8_t* dst, int capacity) = 0;
  // Computes the shared secret from the peer's public value (the first bytes of `peer`).
  // False when the value is too short, out of range, or no private value was drawn.
  virtual bool computeShared(const uint8_t* peer, int length) = 0;
  // Feeds the handshake messages: `received` is what the peer sent, `own` what we sent.
  // False before computeShared.
  virtual bool absorbTranscript(const uint8_t* received, int receivedLength,
                                const uint8_t* own, int ownLength) = 0;
  // Writes `length` (at most 20) bytes of key for `direction` and the NUL-terminated
  // `label` (its characters only). False when length is out of range or there is no
  // shared secret. Repeatable: derivation leaves the state unchanged.
  virtual bool deriveKey(int direction, const char* label, uint8_t* dst, int length) = 0;
};

// Host authentication: signs (client, private key) or verifies (server, public key) the
// SHA-1 digest of the data fed through hashUpdate since hashReset.
class KTLCryptoHostAuth {
 public:
  virtual ~KTLCryptoHostAuth() = default;
  // DER SubjectPublicKeyInfo; replaces any key held. False leaves the object keyless.
  virtual bool importPublicKey(const uint8_t* der, int length) = 0;
  // DER PKCS#1 private key; replaces any key held. False leaves the object keyless.
  virtual bool importPrivateKey(const uint8_t* der, int length) = 0;
  virtual void hashReset() = 0;
  virtual void hashUpdate(const uint8_t* data, int length) = 0;
  // Signs the digest of the data fed so far; -1 without a private key. Calling it with
  // a null destination first (for the size) is fine: the digest stays the same.
  virtual int signHash(uint8_t* dst, int capacity) = 0;
  // True when `signature` (its first k bytes) signs the digest of the data fed so far.
  virtual bool verifyHash(const uint8_t* signature, int length) = 0;
};
