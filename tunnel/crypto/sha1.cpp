/*
 * Hashes a byte stream into a 20-byte SHA-1 digest, holding everything between calls in the
 * caller's context. Input gathers in a 64-byte block kept as big-endian words; when the block is
 * full, compression folds it into the five state words and leaves the block overwritten. Finishing
 * appends the padding and the bit length, compresses once or twice, and marks the context so that
 * later calls only write the state out again. A context must be reset before it takes another
 * message.
 */
#include "tunnel/crypto/sha1.h"

#include <cstring>
#include <new>

#include "tunnel/crypto/wipe.h"

namespace {

const uint32_t kInitial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                              0xC3D2E1F0u};

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Puts byte i of the message block into its big-endian word, independent of host order.
inline void putByte(Sha1Context* ctx, uint32_t i, uint8_t b) {
  const int shift = 24 - 8 * int(i & 3);
  uint32_t& w = ctx->block[i >> 2];
  w = (w & ~(0xffu << shift)) | uint32_t(b) << shift;
}

}  // namespace

Sha1Context* Sha1New() {
  Sha1Context* ctx = new (std::nothrow) Sha1Context;
  if (ctx != nullptr) Sha1Reset(ctx);
  return ctx;
}

void Sha1Reset(Sha1Context* ctx) {
  std::memset(ctx->block, 0, sizeof ctx->block);
  std::memcpy(ctx->state, kInitial, sizeof kInitial);
  ctx->used = 0;
  ctx->total = 0;
  ctx->finished = 0;
}

void Sha1Update(Sha1Context* ctx, const uint8_t* data, int length) {
  if (length <= 0) return;
  uint32_t left = uint32_t(length);
  while (left > 0) {
    if (ctx->used == 0) {
      // Whole blocks straight from the input.
      while (left >= 64) {
        for (int i = 0; i < 16; ++i) {
          const uint8_t* p = data + 4 * i;
          ctx->block[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                          uint32_t(p[2]) << 8 | uint32_t(p[3]);
        }
        ctx->total += 64;
        Sha1Compress(ctx);
        data += 64;
        left -= 64;
      }
      if (left == 0) break;
    }
    uint32_t take = 64 - ctx->used;
    if (take > left) take = left;
    for (uint32_t i = 0; i < take; ++i) putByte(ctx, ctx->used + i, data[i]);
    ctx->used += take;
    ctx->total += take;
    data += take;
    left -= take;
    if (ctx->used == 64) {
      Sha1Compress(ctx);
      ctx->used = 0;
    }
  }
}

void Sha1Final(Sha1Context* ctx, uint8_t* out) {
  if (ctx->finished == 0) {
    uint32_t i = ctx->used;
    putByte(ctx, i++, 0x80);
    // The length needs bytes 56 to 63. With 60 bytes used the marker makes i 61, so this block is
    // zero-filled and compressed and the length goes into a second one; with 55 used, i is 56 and
    // one block is enough.
    if (i > 56) {
      while (i < 64) putByte(ctx, i++, 0);
      Sha1Compress(ctx);
      i = 0;
    }
    while (i < 56) putByte(ctx, i++, 0);
    // The byte count times 8 as a 64-bit number: 2^29 bytes give high word 1 and low word 0.
    ctx->block[14] = ctx->total >> 29;
    ctx->block[15] = ctx->total << 3;
    Sha1Compress(ctx);
    ctx->used = 0;
    ctx->finished = 1;
  }
  for (int k = 0; k < 5; ++k) {
    out[4 * k] = uint8_t(ctx->state[k] >> 24);
    out[4 * k + 1] = uint8_t(ctx->state[k] >> 16);
    out[4 * k + 2] = uint8_t(ctx->state[k] >> 8);
    out[4 * k + 3] = uint8_t(ctx->state[k]);
  }
}

Sha1Context* Sha1Clone(const Sha1Context* ctx) {
  Sha1Context* copy = new (std::nothrow) Sha1Context;
  // A flat copy is enough because the context holds no pointers.
  if (copy != nullptr) std::memcpy(copy, ctx, sizeof *ctx);
  return copy;
}

void Sha1Free(Sha1Context* ctx) {
  if (ctx == nullptr) return;
  ktlWipe(ctx, sizeof *ctx);
  delete ctx;
}

// The message schedule is expanded in place in a 16-word ring (the block is not needed
// after compression).
#define W(t) (w[(t) & 15] = rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
#define F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d) ((b) ^ (c) ^ (d))
#define F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// x must be evaluated exactly once, because W(t) writes the ring and a second evaluation would
// change the schedule.
#define STEP(f, k, a, b, c, d, e, x)          \
  do {                                       \
    e += rol(a, 5) + f(b, c, d) + (k) + (x); \
    b = rol(b, 30);                          \
  } while (0)
#define R0(a, b, c, d, e, t) STEP(F1, 0x5A827999u, a, b, c, d, e, w[t])
#define R1(a, b, c, d, e, t) STEP(F1, 0x5A827999u, a, b, c, d, e, W(t))
#define R2(a, b, c, d, e, t) STEP(F2, 0x6ED9EBA1u, a, b, c, d, e, W(t))
#define R3(a, b, c, d, e, t) STEP(F3, 0x8F1BBCDCu, a, b, c, d, e, W(t))
#define R4(a, b, c, d, e, t) STEP(F2, 0xCA62C1D6u, a, b, c, d, e, W(t))
// Rotates the roles of the names instead of moving values; after five steps each name is back in
// its place.
#define FIVE(R, t)              \
  R(a, b, c, d, e, (t));        \
  R(e, a, b, c, d, (t) + 1);    \
  R(d, e, a, b, c, (t) + 2);    \
  R(c, d, e, a, b, (t) + 3);    \
  R(b, c, d, e, a, (t) + 4)

void Sha1Compress(Sha1Context* ctx) {
  uint32_t* w = ctx->block;
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3],
           e = ctx->state[4];
  FIVE(R0, 0); FIVE(R0, 5); FIVE(R0, 10);
  // Step 15 takes the last loaded word; from 16 on each word is computed from those 3, 8, 14 and
  // 16 steps back, so the steps must run in ascending order.
  R0(a, b, c, d, e, 15); R1(e, a, b, c, d, 16); R1(d, e, a, b, c, 17);
  R1(c, d, e, a, b, 18); R1(b, c, d, e, a, 19);
  FIVE(R2, 20); FIVE(R2, 25); FIVE(R2, 30); FIVE(R2, 35);
  FIVE(R3, 40); FIVE(R3, 45); FIVE(R3, 50); FIVE(R3, 55);
  FIVE(R4, 60); FIVE(R4, 65); FIVE(R4, 70); FIVE(R4, 75);
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
}
