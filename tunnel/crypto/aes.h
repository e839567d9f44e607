// AES block cipher (FIPS 197), forward direction only.
//
// The tunnel's session cipher (AES-GCM) only ever runs AES forwards, so there is no
// decryption routine. Keys of 16, 24 and 32 bytes are supported.
//
// The round tables (S-box, T0..T3, round constants, about 5 KB) are computed once at
// program start by a static initialiser (and, should a caller run before it, by the
// first AesCreateKey). After that they are only read, so every function here may be
// called from any thread; an AesKey is not shared between threads while in use.
//
// Side channels: this is the classic table-lookup AES. Its memory access pattern
// depends on key and data, so an attacker sharing the CPU cache can learn key bits
// from timing. The tunnel runs alone on its board; do not reuse this code where
// untrusted code shares the processor.
//
// Byte order: a block is four columns, each handled as a 32-bit word loaded
// little-endian with explicit shifts, so results do not depend on the host's order.
#pragma once

#include <cstdint>

struct AesKey {
  uint32_t rounds;         // 10, 12 or 14
  uint32_t blockWords;     // always 4
  uint32_t roundKeys[60];  // 4 * (rounds + 1) words used
};

// Builds the process-wide tables. Idempotent; runs before main.
void AesInitTables();

// Expands `key` (16, 24 or 32 bytes). Returns a new key to be released with
// AesFreeKey, or null when `key` is null, `length` is another value, or memory runs out.
AesKey* AesCreateKey(const uint8_t* key, int length);

// Encrypts one 16-byte block. `in` and `out` may be the same buffer.
void AesEncryptBlock(const AesKey* key, const uint8_t* in, uint8_t* out);

// Zeroes and releases a key; null does nothing.
void AesFreeKey(AesKey* key);
