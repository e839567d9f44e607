// SHA-1 (FIPS 180) on caller-owned contexts.
//
// Used by the Diffie-Hellman key derivation and for RSA signature digests; the peer's
// protocol fixes SHA-1, so it stays although it is no longer collision resistant.
//
// A context is open from Sha1New/Sha1Reset until its first Sha1Final and finished after
// it; Sha1Final may be called again and writes the same digest. Never update a finished
// context: to take the digest of a prefix and go on, finish a Sha1Clone.
// The length counter is 32 bits of bytes: one message is at most 2^32 - 1 bytes.
// Contexts are zeroed before release. No locks; a context belongs to one thread.
#pragma once

#include <cstdint>

struct Sha1Context {
  uint32_t block[16];  // message block as sixteen big-endian words
  uint32_t state[5];   // H0..H4
  uint32_t used;       // bytes now in the block, 0..63
  uint32_t total;      // message length so far in bytes, modulo 2^32
  uint8_t finished;    // 1 after the first Sha1Final
};

// A new context in the initial state, or null when memory runs out.
Sha1Context* Sha1New();

// Puts a context (open or finished) back into the initial state.
void Sha1Reset(Sha1Context* ctx);

// Adds `length` bytes; a length of 0 or less does nothing.
void Sha1Update(Sha1Context* ctx, const uint8_t* data, int length);

// Finishes the digest (first call only) and writes the 20-byte digest.
void Sha1Final(Sha1Context* ctx, uint8_t* out);

// A new byte-for-byte copy of `ctx`, or null when memory runs out.
Sha1Context* Sha1Clone(const Sha1Context* ctx);

// Zeroes and releases a context; null does nothing.
void Sha1Free(Sha1Context* ctx);

// Internal: compresses the full block into the state.
void Sha1Compress(Sha1Context* ctx);
