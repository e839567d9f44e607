// The algorithm registry: names the handshake offers, negotiates and creates.
//
// Categories, in the order of the offer and selection blocks:
//   0 session cipher:       "aes-gcm" -> KTLCrypto_AESGCM
//   1 host authentication:  "rsa"     -> KTLCrypto_RSA
// Blocks: the offer lists, per category, names as u16 length + bytes ending with u16 0;
// the selection holds exactly one name per category. u16 values are little-endian, like
// every header field. A received name of L bytes matches a supported name that begins
// with those L bytes ("aes" matches "aes-gcm"; a longer name does not).
// The key exchange (KTLCrypto_DH) is not in the registry.
// No state; callable from any thread. Returned objects belong to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "tunnel/crypto/ktl_crypto.h"

constexpr int kKtlCategoryCipher = 0;
constexpr int kKtlCategoryHostAuth = 1;

// Writes the offer block of every registry name (18 bytes today). Null buffer: its size;
// capacity below the size: -1.
int writeOffer(uint8_t* buffer, int capacity);

// Server side: picks, per category, the first offered name that matches a supported one
// and writes the selection block (each name exactly as offered). *offerLength is the
// number of offer bytes available on entry and the number consumed on return. Returns
// the selection's size (also for a null buffer), -1 for a malformed offer, a category
// without a match, or a capacity too small.
int negotiateAlgorithms(const uint8_t* offer, int* offerLength, uint8_t* buffer,
                        int capacity);

// Client side, checking only: every entry names a supported algorithm of its category.
// Returns the block's size, or -1.
int parseSelection(const uint8_t* block, int length);

// Client side: a new cipher for the selection's cipher entry, or null when that entry is
// malformed or unsupported (entries after it are not examined).
std::unique_ptr<KTLCrypto> parseSelectionCipher(const uint8_t* block, int length);

// Client side: a new host authentication for the selection's host-authentication entry,
// or null.
std::unique_ptr<KTLCryptoHostAuth> parseSelectionHostAuth(const uint8_t* block, int length);

// A new host authentication whose registry name equals `name` exactly, or null.
std::unique_ptr<KTLCryptoHostAuth> createHostAuth(const char* name);
