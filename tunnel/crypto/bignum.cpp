#include "tunnel/crypto/bignum.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "tunnel/crypto/wipe.h"

namespace {

const int kWindowThresholds[8] = {5, 23, 80, 240, 672, 1793, 4608, 11520};

void wipeVector(std::vector<uint32_t>& v) {
  if (!v.empty()) ktlWipe(v.data(), v.size() * sizeof(uint32_t));
}

// Scratch words for one exponentiation, zeroed when released.
class Scratch {
 public:
  explicit Scratch(size_t words) : v_(words, 0) {}
  ~Scratch() { wipeVector(v_); }
  uint32_t* data() { return v_.data(); }

 private:
  std::vector<uint32_t> v_;
};

int leadingZeros(uint32_t x) {
  int n = 0;
  if (x == 0) return 32;
  while (!(x & 0x80000000u)) {
    x <<= 1;
    ++n;
  }
  return n;
}

// Number of words up to and including the highest nonzero one (at least 1).
int effectiveWords(const uint32_t* a, int n) {
  while (n > 1 && a[n - 1] == 0) --n;
  return n;
}

void setOne(uint32_t* out, int n) {
  std::memset(out, 0, size_t(n) * sizeof(uint32_t));
  out[0] = 1;
}

}  // namespace

int BnBitLength(const uint32_t* a, int n) {
  int i = n - 1;
  while (i >= 0 && a[i] == 0) --i;
  if (i < 0) return 0;
  uint32_t w = a[i];
  int bits = 0;
  for (int s = 16; s > 0; s >>= 1) {
    if (w >> s) {
      w >>= s;
      bits += s;
    }
  }
  return 32 * i + bits + 1;
}

int BnIsZero(const uint32_t* a, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] != 0) return 0;
  return 1;
}

int BnCompare(const uint32_t* a, const uint32_t* b, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

uint32_t BnAdd(uint32_t* a, const uint32_t* b, int n) {
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    carry += uint64_t(a[i]) + b[i];
    a[i] = uint32_t(carry);
    carry >>= 32;
  }
  return uint32_t(carry);
}

uint32_t BnSub(uint32_t* a, const uint32_t* b, int n) {
  uint32_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t d = uint64_t(a[i]) - b[i] - borrow;
    a[i] = uint32_t(d);
    borrow = uint32_t(d >> 63);
  }
  return borrow;
}

uint32_t BnAddWord(uint32_t* a, int n, uint32_t w) {
  uint32_t carry = w;
  for (int i = 0; i < n && carry != 0; ++i) {
    a[i] += carry;
    carry = a[i] < carry ? 1 : 0;
  }
  return carry;
}

uint32_t BnShiftLeft(uint32_t* a, int n, int s) {
  if (s <= 0 || n <= 0) return 0;
  uint32_t out = a[n - 1] >> (32 - s);
  for (int i = n - 1; i > 0; --i) a[i] = (a[i] << s) | (a[i - 1] >> (32 - s));
  a[0] <<= s;
  return out;
}

uint32_t BnShiftRight(uint32_t* a, int n, int s) {
  if (s <= 0 || n <= 0) return 0;
  uint32_t out = a[0] & ((1u << s) - 1);
  for (int i = 0; i < n - 1; ++i) a[i] = (a[i] >> s) | (a[i + 1] << (32 - s));
  a[n - 1] >>= s;
  return out;
}

uint64_t BnDivWide(uint64_t u, uint32_t d, uint32_t* remainder) {
  uint64_t q = u / d;
  if (remainder != nullptr) *remainder = uint32_t(u % d);
  return q;
}

void BnMulWide(uint32_t x, uint32_t y, uint32_t* out) {
  uint64_t p = uint64_t(x) * y;
  out[0] = uint32_t(p);
  out[1] = uint32_t(p >> 32);
}

uint32_t BnMulWord(const uint32_t* a, int n, uint32_t w, uint32_t* out) {
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    carry += uint64_t(a[i]) * w;
    out[i] = uint32_t(carry);
    carry >>= 32;
  }
  return uint32_t(carry);
}

uint32_t BnMulAddWord(const uint32_t* a, int n, uint32_t w, uint32_t* out) {
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    // a*w + out + carry < 2^64: (2^32-1)^2 + 2(2^32-1) = 2^64 - 1.
    carry += uint64_t(a[i]) * w + out[i];
    out[i] = uint32_t(carry);
    carry >>= 32;
  }
  return uint32_t(carry);
}

uint32_t BnMulSubWord(const uint32_t* a, int n, uint32_t w, uint32_t* out) {
  uint32_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t p = uint64_t(a[i]) * w + borrow;
    uint32_t lo = uint32_t(p);
    borrow = uint32_t(p >> 32);
    if (out[i] < lo) ++borrow;
    out[i] -= lo;
  }
  return borrow;
}

void BnMul(const uint32_t* a, int na, const uint32_t* b, int nb, uint32_t* out) {
  if (na <= 0 || nb <= 0) {
    if (na + nb > 0) std::memset(out, 0, size_t(na + nb) * sizeof(uint32_t));
    return;
  }
  if (a == b && na == nb) {
    const int n = na;
    std::memset(out, 0, size_t(2 * n) * sizeof(uint32_t));
    // Cross products a[i]*a[j], i < j, once each.
    for (int i = 0; i + 1 < n; ++i) out[i + n] = BnMulAddWord(a + i + 1, n - i - 1, a[i], out + 2 * i + 1);
    BnShiftLeft(out, 2 * n, 1);
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t sq = uint64_t(a[i]) * a[i];
      carry += uint64_t(out[2 * i]) + uint32_t(sq);
      out[2 * i] = uint32_t(carry);
      carry >>= 32;
      carry += uint64_t(out[2 * i + 1]) + uint32_t(sq >> 32);
      out[2 * i + 1] = uint32_t(carry);
      carry >>= 32;
    }
    return;
  }
  out[na] = BnMulWord(a, na, b[0], out);
  for (int j = 1; j < nb; ++j) out[j + na] = BnMulAddWord(a, na, b[j], out + j);
}

int BnDivWord(uint32_t* u, int n, uint32_t w, uint32_t* q, uint32_t* qtop) {
  if (w == 0 || n < 1) return 0;
  uint32_t r = 0;
  for (int i = n - 1; i >= 0; --i) {
    uint64_t digit = BnDivWide((uint64_t(r) << 32) | u[i], w, &r);
    if (i == n - 1) {
      if (qtop != nullptr) *qtop = uint32_t(digit);
    } else if (q != nullptr) {
      q[i] = uint32_t(digit);
    }
  }
  u[0] = r;
  return 1;
}

int BnDivMod(uint32_t* u, int nu, uint32_t* v, int nv, uint32_t* q, uint32_t* qtop) {
  if (nv < 1 || nu < nv) return 0;
  if (nv == 1) return BnDivWord(u, nu, v[0], q, qtop);
  if (v[nv - 1] == 0) return 0;
  const int s = leadingZeros(v[nv - 1]);
  uint32_t extra = 0;  // digit above u[nu-1] after normalising
  if (s > 0) {
    extra = BnShiftLeft(u, nu, s);
    BnShiftLeft(v, nv, s);
  }
  const uint32_t vtop = v[nv - 1];
  const uint32_t vnext = v[nv - 2];
  // Quotient digits j = nu - nv down to 0; the window is u[j..j+nv] with the digit above
  // u[nu-1] held in `extra`.
  for (int j = nu - nv; j >= 0; --j) {
    const uint32_t top = (j == nu - nv) ? extra : u[j + nv];
    const uint32_t second = u[j + nv - 1];
    const uint32_t third = u[j + nv - 2];
    uint32_t qhat;
    if (top < vtop) {
      uint32_t rhat;
      qhat = uint32_t(BnDivWide((uint64_t(top) << 32) | second, vtop, &rhat));
      for (int k = 0; k < 2; ++k) {
        if (uint64_t(qhat) * vnext <= ((uint64_t(rhat) << 32) | third)) break;
        --qhat;
        uint32_t old = rhat;
        rhat += vtop;
        if (rhat < old) break;  // remainder no longer fits 32 bits: the test cannot fail
      }
    } else {
      qhat = 0xFFFFFFFFu;
    }
    uint32_t borrow = BnMulSubWord(v, nv, qhat, u + j);
    uint32_t newTop = top - borrow;
    if (borrow > top) {
      // Subtracted once too often: add v back.
      --qhat;
      newTop += BnAdd(u + j, v, nv);
    }
    if (j == nu - nv) extra = newTop; else u[j + nv] = newTop;
    if (j == nu - nv) {
      if (qtop != nullptr) *qtop = qhat;
    } else if (q != nullptr) {
      q[j] = qhat;
    }
  }
  if (s > 0) {
    // The normalised remainder is below the normalised v, so it lies in u[0..nv).
    BnShiftRight(u, nv, s);
    BnShiftRight(v, nv, s);
  }
  return 1;
}

uint32_t BnInverse32(uint32_t a) {
  // An even word has no inverse; the open-ended iteration would never stop for it.
  if ((a & 1) == 0) return 0;
  uint32_t x = a;  // correct to 3 bits for odd a; each step doubles that: 6, 12, 24, 48
  for (int i = 0; i < 4; ++i) x *= 2 - a * x;
  return x;
}

void BnMontConstant(const uint32_t* m, uint32_t* out) { *out = 0u - BnInverse32(m[0]); }

void BnMontReduce(uint32_t* t, const uint32_t* m, int n, uint32_t mprime) {
  uint32_t overflow = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t u = t[i] * mprime;
    uint32_t carry = BnMulAddWord(m, n, u, t + i);
    overflow += BnAddWord(t + i + n, n - i, carry);
  }
  uint32_t* r = t + n;
  while (overflow != 0) overflow -= BnSub(r, m, n);
  while (BnCompare(r, m, n) >= 0) BnSub(r, m, n);
}

void BnToMont(const uint32_t* x, uint32_t* m, int n, uint32_t* scratch) {
  std::memset(scratch, 0, size_t(n) * sizeof(uint32_t));
  std::memcpy(scratch + n, x, size_t(n) * sizeof(uint32_t));
  BnDivMod(scratch, 2 * n, m, n, nullptr, nullptr);
  std::memcpy(scratch + n, scratch, size_t(n) * sizeof(uint32_t));
}

int BnWindowWidth(int bits) {
  int w = 1;
  for (int t : kWindowThresholds) {
    if (bits <= t) return w;
    ++w;
  }
  return w;
}

int BnWindowPrepare(const uint32_t* base, const uint32_t* m, int n, const uint32_t* e,
                    int ne, BnWindowTable* table, uint32_t mprime, uint32_t* scratch) {
  const int L = BnBitLength(e, ne);
  if (L == 0) return 0;
  const int w = BnWindowWidth(L);
  std::vector<int32_t>& sched = table->schedule;
  sched.clear();
  sched.reserve(size_t(2 * ((L + w - 1) / w + 1)));
  uint32_t acc = 0;
  uint32_t largest = 0;
  for (int i = L - 1; i > -w; --i) {
    const uint32_t bit = i >= 0 ? (e[i / 32] >> (i % 32)) & 1 : 0;
    acc = (acc << 1) | bit;
    if (acc & (1u << (w - 1))) {
      int tz = 0;
      while (!((acc >> tz) & 1)) ++tz;
      int32_t value = int32_t(acc >> tz);
      int32_t position = i + tz;
      if (sched.empty() && w > 1 && value == 1) {
        // Starting from the square one position lower saves a squaring.
        value = 2;
        position -= 1;
      }
      sched.push_back(position);
      sched.push_back(value);
      if (uint32_t(value) > largest) largest = uint32_t(value);
      acc = 0;
    }
  }
  sched.push_back(-1);
  sched.push_back(0);

  const size_t words = size_t(n);
  const uint32_t h = (largest + 1) / 2;
  table->oddPowers.assign(h * words, 0);
  std::memcpy(table->oddPowers.data(), base + n, words * sizeof(uint32_t));
  if (largest > 1) {
    table->square.assign(words, 0);
    BnMul(base + n, n, base + n, n, scratch);
    BnMontReduce(scratch, m, n, mprime);
    std::memcpy(table->square.data(), scratch + n, words * sizeof(uint32_t));
    for (uint32_t k = 1; k < h; ++k) {
      BnMul(&table->oddPowers[(k - 1) * words], n, table->square.data(), n, scratch);
      BnMontReduce(scratch, m, n, mprime);
      std::memcpy(&table->oddPowers[k * words], scratch + n, words * sizeof(uint32_t));
    }
  }
  return 1;
}

void BnWindowRelease(BnWindowTable* table) {
  wipeVector(table->square);
  wipeVector(table->oddPowers);
  table->square.clear();
  table->oddPowers.clear();
  table->schedule.clear();
}

namespace {

// RAII guard: the table's powers are secret-dependent and are zeroed on every exit.
struct TableGuard {
  BnWindowTable table;
  ~TableGuard() { BnWindowRelease(&table); }
};

// Writes the k-word value r into out[0..n), zero-extended.
void writeOut(const uint32_t* r, int k, uint32_t* out, int n) {
  std::memmove(out, r, size_t(k) * sizeof(uint32_t));
  if (n > k) std::memset(out + k, 0, size_t(n - k) * sizeof(uint32_t));
}

// out[0..k) = 1 mod m (m has k words, top word nonzero).
void oneMod(const uint32_t* m, int k, uint32_t* out) {
  setOne(out, k);
  if (k == 1 && m[0] == 1) out[0] = 0;
}

// --- Secret exponents: no branch and no address depends on the exponent ---

std::atomic<BnSecretStepObserver> g_stepObserver{nullptr};

void report(BnSecretStep step, const uint32_t* base, const uint32_t* a, const uint32_t* b) {
  if (BnSecretStepObserver o = g_stepObserver.load(std::memory_order_relaxed))
    o(step, long(a - base), b != nullptr ? long(b - base) : -1);
}

// All ones when x == y, else zero.
uint32_t equalMask(uint32_t x, uint32_t y) {
  const uint32_t d = x ^ y;
  return ((d | (0u - d)) >> 31) - 1u;
}

// r = (mask ? a : r) over k words.
void selectInto(uint32_t* r, const uint32_t* a, int k, uint32_t mask) {
  for (int i = 0; i < k; ++i) r[i] = (a[i] & mask) | (r[i] & ~mask);
}

// Montgomery reduction of t (2k words, t < m*R) with a fixed sequence of steps: t[k..2k) =
// t * R^-1 mod m, fully reduced. The carry of each row goes into the next row's top word
// instead of running upward, and the final subtraction of m is chosen by a mask.
void montReduceFixed(uint32_t* t, const uint32_t* m, int k, uint32_t mprime) {
  uint32_t top = 0;  // carry into t[i+k+1]; after the last row, the bit above t[2k-1]
  for (int i = 0; i < k; ++i) {
    const uint32_t carry = BnMulAddWord(m, k, t[i] * mprime, t + i);
    const uint64_t sum = uint64_t(t[i + k]) + carry + top;
    t[i + k] = uint32_t(sum);
    top = uint32_t(sum >> 32);
  }
  // The result r (with top) is below 2m: take r - m when that does not borrow or r >= R.
  std::memcpy(t, t + k, size_t(k) * sizeof(uint32_t));
  const uint32_t borrow = BnSub(t, m, k);
  selectInto(t + k, t, k, 0u - (top | (borrow ^ 1u)));
}

// Leaves Montgomery form: acc (upper half of the 2k-word buffer buf) becomes plain, with
// the fixed reduction (the result's value does not show in the time).
void fromMont(uint32_t* buf, const uint32_t* m, int k, uint32_t mprime) {
  std::memcpy(buf, buf + k, size_t(k) * sizeof(uint32_t));
  std::memset(buf + k, 0, size_t(k) * sizeof(uint32_t));
  montReduceFixed(buf, m, k, mprime);
}

// Leaves Montgomery form and writes the k-word result into out (n words); returns 1.
int leaveMont(uint32_t* buf, const uint32_t* m, int k, uint32_t mprime, uint32_t* out, int n) {
  fromMont(buf, m, k, mprime);
  writeOut(buf + k, k, out, n);
  return 1;
}

// out[k..2k) = a * b * R^-1 mod m, out (2k words) apart from a and b; a == b squares.
void montMulFixed(const uint32_t* base, const uint32_t* a, const uint32_t* b, uint32_t* out,
                  const uint32_t* m, int k, uint32_t mprime) {
  report(a == b ? kBnStepSquare : kBnStepMultiply, base, a, b);
  BnMul(a, k, b, k, out);
  montReduceFixed(out, m, k, mprime);
}

// The w bits of e from bit `pos` up (bits past the end read as 0); e's words are read at
// addresses that depend on pos only.
uint32_t windowAt(const uint32_t* e, int ne, int pos, int w) {
  const int word = pos / 32;
  uint64_t v = e[word];
  if (word + 1 < ne) v |= uint64_t(e[word + 1]) << 32;
  return uint32_t(v >> (pos % 32)) & ((1u << w) - 1u);
}

// Window width of the secret exponentiation for an exponent of `bits` bits (a public
// length): the cheapest fixed width at that size.
int fixedWindowWidth(int bits) { return bits > 512 ? 5 : bits > 128 ? 4 : bits > 32 ? 3 : 2; }

}  // namespace

void BnSetSecretStepObserverForTesting(BnSecretStepObserver observer) {
  g_stepObserver.store(observer);
}

int BnModExpSecret(const uint32_t* x, const uint32_t* m, int n, const uint32_t* e, int ne,
                   uint32_t* out) {
  if (n <= 0 || ne < 0 || (m[0] & 1) == 0) return 0;
  try {
    const int k = effectiveWords(m, n);
    const size_t kk = size_t(k);
    const int bits = 32 * ne;
    const int w = fixedWindowWidth(bits);
    const size_t entries = size_t(1) << w;
    // Layout: table (entries*k), A (2k), B (2k), gathered entry (k), m copy (k), x copy (n).
    Scratch s(entries * kk + 4 * kk + kk + kk + size_t(n));
    uint32_t* const base = s.data();
    uint32_t* table = base;
    uint32_t* A = table + entries * kk;
    uint32_t* B = A + 2 * kk;
    uint32_t* g = B + 2 * kk;
    uint32_t* mc = g + kk;
    uint32_t* xr = mc + kk;
    std::memcpy(mc, m, kk * sizeof(uint32_t));
    std::memcpy(xr, x, size_t(n) * sizeof(uint32_t));
    BnDivMod(xr, n, mc, k, nullptr, nullptr);  // xr[0..k) = x mod m
    uint32_t mprime;
    BnMontConstant(mc, &mprime);

    // table[j] = x^j in Montgomery form; table[0] = R mod m.
    setOne(g, k);
    BnToMont(g, mc, k, A);
    std::memcpy(table, A + k, kk * sizeof(uint32_t));
    BnToMont(xr, mc, k, A);
    std::memcpy(table + kk, A + k, kk * sizeof(uint32_t));
    for (size_t j = 2; j < entries; ++j) {
      montMulFixed(base, table + (j - 1) * kk, table + kk, A, mc, k, mprime);
      std::memcpy(table + j * kk, A + k, kk * sizeof(uint32_t));
    }

    // Gathers table[value] into g by reading every entry.
    auto gather = [&](uint32_t value) {
      std::memset(g, 0, kk * sizeof(uint32_t));
      for (size_t j = 0; j < entries; ++j) {
        report(kBnStepRead, base, table + j * kk, nullptr);
        const uint32_t mask = equalMask(uint32_t(j), value);
        const uint32_t* entry = table + j * kk;
        for (size_t i = 0; i < kk; ++i) g[i] |= entry[i] & mask;
      }
    };

    uint32_t* cur = A;
    uint32_t* oth = B;
    const int windows = (bits + w - 1) / w;
    if (windows == 0) {
      std::memcpy(cur + k, table, kk * sizeof(uint32_t));
    } else {
      gather(windowAt(e, ne, (windows - 1) * w, w));
      std::memcpy(cur + k, g, kk * sizeof(uint32_t));
      for (int win = windows - 2; win >= 0; --win) {
        for (int i = 0; i < w; ++i) {
          montMulFixed(base, cur + k, cur + k, oth, mc, k, mprime);
          std::swap(cur, oth);
        }
        gather(windowAt(e, ne, win * w, w));
        montMulFixed(base, cur + k, g, oth, mc, k, mprime);
        std::swap(cur, oth);
      }
    }
    return leaveMont(cur, mc, k, mprime, out, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int BnModExp(const uint32_t* x, const uint32_t* m, int n, const uint32_t* e, int ne,
             uint32_t* out) {
  if (n <= 0 || ne < 0 || (m[0] & 1) == 0) return 0;
  try {
    const int k = effectiveWords(m, n);
    const size_t kk = size_t(k);
    Scratch s(4 * kk + kk + size_t(n));
    uint32_t* A = s.data();
    uint32_t* B = A + 2 * kk;
    uint32_t* mc = B + 2 * kk;  // BnDivMod shifts its divisor: work on a copy
    uint32_t* xr = mc + kk;
    std::memcpy(mc, m, kk * sizeof(uint32_t));
    std::memcpy(xr, x, size_t(n) * sizeof(uint32_t));
    BnDivMod(xr, n, mc, k, nullptr, nullptr);  // xr[0..k) = x mod m

    const int L = BnBitLength(e, ne);
    if (L == 0) {
      oneMod(mc, k, A);
      writeOut(A, k, out, n);
      return 1;
    }
    if (L == 1) {
      writeOut(xr, k, out, n);
      return 1;
    }
    uint32_t mprime;
    BnMontConstant(mc, &mprime);
    BnToMont(xr, mc, k, A);
    TableGuard g;
    BnWindowPrepare(A, mc, k, e, ne, &g.table, mprime, B);
    const std::vector<int32_t>& sched = g.table.schedule;
    const uint32_t* odd = g.table.oddPowers.data();

    uint32_t* cur = A;
    uint32_t* oth = B;
    size_t w = 0;
    const int32_t first = sched[1];
    std::memcpy(cur + k, first == 2 ? g.table.square.data() : odd + size_t((first - 1) / 2) * kk,
                kk * sizeof(uint32_t));
    for (int32_t i = sched[0] - 1; i >= 0; --i) {
      BnMul(cur + k, k, cur + k, k, oth);
      BnMontReduce(oth, mc, k, mprime);
      std::swap(cur, oth);
      if (i == sched[2 * (w + 1)]) {
        ++w;
        BnMul(cur + k, k, odd + size_t((sched[2 * w + 1] - 1) / 2) * kk, k, oth);
        BnMontReduce(oth, mc, k, mprime);
        std::swap(cur, oth);
      }
    }
    return leaveMont(cur, mc, k, mprime, out, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int BnPowerOfTwoMod(const uint32_t* m, int n, const uint32_t* e, int ne, uint32_t* out) {
  if (n <= 0 || ne < 0 || (m[0] & 1) == 0) return 0;
  try {
    const int k = effectiveWords(m, n);
    const size_t kk = size_t(k);
    // Layout: A (2k), B (2k), m copy (k), doubled (k), doubled minus m (k).
    Scratch s(4 * kk + 3 * kk);
    uint32_t* const base = s.data();
    uint32_t* A = base;
    uint32_t* B = A + 2 * kk;
    uint32_t* mc = B + 2 * kk;
    uint32_t* twice = mc + kk;
    uint32_t* less = twice + kk;
    std::memcpy(mc, m, kk * sizeof(uint32_t));
    uint32_t mprime;
    BnMontConstant(mc, &mprime);
    setOne(twice, k);
    BnToMont(twice, mc, k, A);  // 1 in Montgomery form (0 for m = 1)
    uint32_t* cur = A;
    uint32_t* oth = B;
    // Every bit from the top of the ne words: a square, then a doubling kept only for a 1.
    for (int i = 32 * ne - 1; i >= 0; --i) {
      montMulFixed(base, cur + k, cur + k, oth, mc, k, mprime);
      std::swap(cur, oth);
      report(kBnStepDouble, base, cur + k, nullptr);
      std::memcpy(twice, cur + k, kk * sizeof(uint32_t));
      const uint32_t carry = BnShiftLeft(twice, k, 1);
      std::memcpy(less, twice, kk * sizeof(uint32_t));
      const uint32_t borrow = BnSub(less, mc, k);
      selectInto(twice, less, k, 0u - (carry | (borrow ^ 1u)));  // below m again
      selectInto(cur + k, twice, k, 0u - ((e[i / 32] >> (i % 32)) & 1u));
    }
    return leaveMont(cur, mc, k, mprime, out, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int BnModExpCrt(const uint32_t* x, int n, const uint32_t* P, const uint32_t* Q,
                const uint32_t* R, const uint32_t* DP, const uint32_t* DQ, uint32_t* out) {
  if (n <= 0 || n % 2 != 0 || (P[0] & 1) == 0 || (Q[0] & 1) == 0) return 0;
  const int h = n / 2;
  const size_t hh = size_t(h), nn = size_t(n);
  try {
    // Layout: x copy (n), P copy (h), Q copy (h), mP (h), mQ (h), t (h), product (n).
    Scratch s(nn + 5 * hh + nn);
    uint32_t* xc = s.data();
    uint32_t* pc = xc + nn;
    uint32_t* qc = pc + hh;
    uint32_t* mp = qc + hh;
    uint32_t* mq = mp + hh;
    uint32_t* t = mq + hh;
    uint32_t* prod = t + hh;
    std::memcpy(pc, P, hh * sizeof(uint32_t));
    std::memcpy(qc, Q, hh * sizeof(uint32_t));
    const int kp = effectiveWords(pc, h);
    const int kq = effectiveWords(qc, h);

    // mP = (x mod P)^DP mod P
    std::memcpy(xc, x, nn * sizeof(uint32_t));
    BnDivMod(xc, n, pc, kp, nullptr, nullptr);
    if (h > kp) std::memset(xc + kp, 0, (hh - size_t(kp)) * sizeof(uint32_t));
    if (!BnModExpSecret(xc, pc, h, DP, h, mp)) return 0;
    // mQ = (x mod Q)^DQ mod Q
    std::memcpy(xc, x, nn * sizeof(uint32_t));
    BnDivMod(xc, n, qc, kq, nullptr, nullptr);
    if (h > kq) std::memset(xc + kq, 0, (hh - size_t(kq)) * sizeof(uint32_t));
    if (!BnModExpSecret(xc, qc, h, DQ, h, mq)) return 0;

    // t = (mQ - (mP mod Q)) mod Q. Reducing mP first keeps t in range when P > Q.
    std::memcpy(t, mp, hh * sizeof(uint32_t));
    BnDivMod(t, h, qc, kq, nullptr, nullptr);
    if (h > kq) std::memset(t + kq, 0, (hh - size_t(kq)) * sizeof(uint32_t));
    std::memcpy(xc, mq, hh * sizeof(uint32_t));
    if (BnSub(xc, t, h)) BnAdd(xc, qc, h);
    // t = t * R mod Q
    BnMul(xc, h, R, h, prod);
    BnDivMod(prod, n, qc, kq, nullptr, nullptr);
    std::memcpy(t, prod, size_t(kq) * sizeof(uint32_t));
    if (h > kq) std::memset(t + kq, 0, (hh - size_t(kq)) * sizeof(uint32_t));
    // out = mP + t * P  (below P*Q, so it fits n words)
    BnMul(t, h, pc, h, prod);
    const uint32_t carry = BnAdd(prod, mp, h);
    BnAddWord(prod + h, h, carry);
    std::memcpy(out, prod, nn * sizeof(uint32_t));
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
