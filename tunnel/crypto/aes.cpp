/*
 * Computes the AES lookup tables at run time, expands a caller's key into round-key words and
 * encrypts single blocks with them. AesInitTables fills the shared tables; AesCreateKey makes sure
 * that has happened, so AesEncryptBlock can read them without a check of its own. A key goes from
 * AesCreateKey through any number of AesEncryptBlock calls to AesFreeKey, which wipes it. State
 * words hold a column with its first byte in the low bits, and the table layout, the masks and the
 * rotations all depend on that order.
 */
#include "tunnel/crypto/aes.h"

#include <cstring>
#include <new>

#include "tunnel/crypto/wipe.h"

namespace {

uint32_t g_sbox[256];  // S-box byte repeated in all four bytes
uint32_t g_t0[256], g_t1[256], g_t2[256], g_t3[256];
uint32_t g_rcon[10];
// Constant-initialised, like the zeroed tables, before any static constructor runs, so tables
// built early by another initialiser are not reset later.
bool g_ready = false;

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Runs before main so the tables exist before any thread does.
struct TableInit {
  TableInit() { AesInitTables(); }
} g_table_init;

inline void ensureTables() {
  // A caller from another static initialiser may come before g_table_init; the
  // function-local static makes that first call safe too.
  static const bool ready = (AesInitTables(), true);
  (void)ready;
}

}  // namespace

void AesInitTables() {
  // Both g_table_init and ensureTables come through here; whichever is second finds the flag set
  // and leaves the tables alone.
  if (g_ready) return;
  // Exponent and logarithm tables of GF(2^8) with generator 3, polynomial x^8+x^4+x^3+x+1.
  uint8_t pow[256], log[256];
  uint8_t x = 1;
  // The powers of 3 run through all 255 nonzero bytes and return to 1 at i = 255, so log[1] ends
  // as 255. log[0] is never written, hence the zero checks below.
  for (int i = 0; i < 256; ++i) {
    pow[i] = x;
    log[x] = uint8_t(i);
    x = uint8_t(x ^ (x << 1) ^ ((x & 0x80) ? 0x1b : 0));  // x *= 3
  }
  // Multiplies by adding logarithms modulo 255; zero has no logarithm and is handled first.
  auto mul = [&](uint8_t a, uint8_t b) -> uint8_t {
    if (a == 0 || b == 0) return 0;
    return pow[(log[a] + log[b]) % 255];
  };
  for (int i = 0; i < 256; ++i) {
    // The inverse of 3^n is 3^(255-n). For i = 1 the logarithm is 255, giving pow[0] = 1.
    uint8_t inv = i == 0 ? 0 : pow[255 - log[i]];
    // FIPS 197 affine map.
    uint8_t s = inv;
    uint8_t r = inv;
    for (int k = 0; k < 4; ++k) {
      r = uint8_t((r << 1) | (r >> 7));
      s ^= r;
    }
    s ^= 0x63;
    // Repeating the byte lets later code mask it out at the position it needs without shifting:
    // 0x63 becomes 0x63636363.
    g_sbox[i] = uint32_t(s) * 0x01010101u;
    // Joins SubBytes and one MixColumns column, low byte first, as 2s, s, s, 3s. Entry 0 has s =
    // 0x63, so t = 0xa56363c6. The other three tables are this word rotated by one, two and three
    // bytes, one for each further row.
    uint32_t t = uint32_t(mul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 |
                 uint32_t(mul(s, 3)) << 24;
    g_t0[i] = t;
    g_t1[i] = rotl(t, 8);
    g_t2[i] = rotl(t, 16);
    g_t3[i] = rotl(t, 24);
  }
  uint8_t rc = 1;
  for (int i = 0; i < 10; ++i) {
    g_rcon[i] = rc;
    rc = mul(rc, 2);
  }
  g_ready = true;
}

AesKey* AesCreateKey(const uint8_t* key, int length) {
  if (key == nullptr || (length != 16 && length != 24 && length != 32)) return nullptr;
  ensureTables();
  AesKey* k = new (std::nothrow) AesKey;
  if (k == nullptr) return nullptr;
  // Shorter keys leave the end of roundKeys unused (a 16-byte key fills 44 of 60 words); this
  // keeps those words defined.
  std::memset(k, 0, sizeof *k);
  const int nk = length / 4;
  const int total = 4 * (nk + 7);
  uint32_t* w = k->roundKeys;
  for (int i = 0; i < nk; ++i) w[i] = load32(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    // A 16-byte key gets here at i = 4, 8, ... 40, using g_rcon[0] to g_rcon[9], which is why ten
    // constants are enough.
    if (i % nk == 0) {
      t = (t >> 8) | (t << 24);  // RotWord for little-endian words
      t = (g_sbox[t & 0xff] & 0x000000ff) | (g_sbox[(t >> 8) & 0xff] & 0x0000ff00) |
          (g_sbox[(t >> 16) & 0xff] & 0x00ff0000) | (g_sbox[t >> 24] & 0xff000000);
      t ^= g_rcon[i / nk - 1];
    } else if (nk == 8 && i % 8 == 4) {
      t = (g_sbox[t & 0xff] & 0x000000ff) | (g_sbox[(t >> 8) & 0xff] & 0x0000ff00) |
          (g_sbox[(t >> 16) & 0xff] & 0x00ff0000) | (g_sbox[t >> 24] & 0xff000000);
    }
    w[i] = w[i - nk] ^ t;
  }
  k->rounds = uint32_t(nk + 6);
  k->blockWords = 4;
  return k;
}

// One full round: the table lookups do SubBytes and MixColumns, and taking each byte from a
// different input column does ShiftRows. Outputs must be different variables from the inputs,
// because i0..i3 are still read after o0 is written.
#define AES_ROUND(o0, o1, o2, o3, i0, i1, i2, i3, rk)                                 \
  do {                                                                                 \
    o0 = g_t0[i0 & 0xff] ^ g_t1[(i1 >> 8) & 0xff] ^ g_t2[(i2 >> 16) & 0xff] ^           \
         g_t3[i3 >> 24] ^ (rk)[0];                                                     \
    o1 = g_t0[i1 & 0xff] ^ g_t1[(i2 >> 8) & 0xff] ^ g_t2[(i3 >> 16) & 0xff] ^           \
         g_t3[i0 >> 24] ^ (rk)[1];                                                     \
    o2 = g_t0[i2 & 0xff] ^ g_t1[(i3 >> 8) & 0xff] ^ g_t2[(i0 >> 16) & 0xff] ^           \
         g_t3[i1 >> 24] ^ (rk)[2];                                                     \
    o3 = g_t0[i3 & 0xff] ^ g_t1[(i0 >> 8) & 0xff] ^ g_t2[(i1 >> 16) & 0xff] ^           \
         g_t3[i2 >> 24] ^ (rk)[3];                                                     \
  } while (0)

void AesEncryptBlock(const AesKey* key, const uint8_t* in, uint8_t* out) {
  const uint32_t* rk = key->roundKeys;
  uint32_t s0 = load32(in) ^ rk[0];
  uint32_t s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2];
  uint32_t s3 = load32(in + 12) ^ rk[3];
  uint32_t t0, t1, t2, t3;
  // Two rounds per step keep the state in s0..s3 between steps; rounds - 1 is odd.
  const int full = int(key->rounds) - 1;
  rk += 4;
  int r = 0;
  // With 10 rounds, full is 9: four passes cover eight rounds, the branch below does the ninth,
  // and rk then points at word 40 for the last round.
  for (; r + 2 <= full; r += 2, rk += 8) {
    AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk);
    AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 4);
  }
  if (r < full) {
    AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    rk += 4;
  }
  // Last round: SubBytes and ShiftRows only.
  t0 = (g_sbox[s0 & 0xff] & 0x000000ff) ^ (g_sbox[(s1 >> 8) & 0xff] & 0x0000ff00) ^
       (g_sbox[(s2 >> 16) & 0xff] & 0x00ff0000) ^ (g_sbox[s3 >> 24] & 0xff000000) ^ rk[0];
  t1 = (g_sbox[s1 & 0xff] & 0x000000ff) ^ (g_sbox[(s2 >> 8) & 0xff] & 0x0000ff00) ^
       (g_sbox[(s3 >> 16) & 0xff] & 0x00ff0000) ^ (g_sbox[s0 >> 24] & 0xff000000) ^ rk[1];
  t2 = (g_sbox[s2 & 0xff] & 0x000000ff) ^ (g_sbox[(s3 >> 8) & 0xff] & 0x0000ff00) ^
       (g_sbox[(s0 >> 16) & 0xff] & 0x00ff0000) ^ (g_sbox[s1 >> 24] & 0xff000000) ^ rk[2];
  t3 = (g_sbox[s3 & 0xff] & 0x000000ff) ^ (g_sbox[(s0 >> 8) & 0xff] & 0x0000ff00) ^
       (g_sbox[(s1 >> 16) & 0xff] & 0x00ff0000) ^ (g_sbox[s2 >> 24] & 0xff000000) ^ rk[3];
  // Output is written only after the whole input has been loaded, which is what allows in and out
  // to be the same buffer.
  store32(out, t0);
  store32(out + 4, t1);
  store32(out + 8, t2);
  store32(out + 12, t3);
}

void AesFreeKey(AesKey* key) {
  if (key == nullptr) return;
  ktlWipe(key, sizeof *key);
  delete key;
}
