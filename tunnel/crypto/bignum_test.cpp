/*
 * Checks the big-number routines by running them on random and hand-picked inputs and comparing
 * the results with OpenSSL's BIGNUM arithmetic or with known values. Numbers live in word vectors,
 * low word first; toBn and fromBn carry them to OpenSSL and back, so a typical test builds inputs,
 * computes a reference and compares whole vectors, leading zero words included. The fixture
 * supplies the OpenSSL context and a seeded generator. The tests for secret exponents add a second
 * kind of check: an observer records the steps of a call, and the recordings for very different
 * exponents must be identical. That observer and its target vector are global, so such recordings
 * cannot overlap.
 */
#include "tunnel/crypto/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using Words = std::vector<uint32_t>;

// Deleter that lets unique_ptr own a BIGNUM, so a test that leaves early through a failed ASSERT
// still frees its numbers.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Writes the words out byte by byte with shifts, low byte first, so the conversion does not depend
// on the host's byte order: the word 0x01020304 becomes 04 03 02 01. Passing nullptr makes OpenSSL
// allocate the number, which the returned Bn then owns.
Bn toBn(const uint32_t* w, int n) {
  std::vector<uint8_t> le(size_t(n) * 4);
  for (int i = 0; i < n; ++i)
    for (int b = 0; b < 4; ++b) le[size_t(4 * i + b)] = uint8_t(w[i] >> (8 * b));
  return Bn(BN_lebin2bn(le.data(), int(le.size()), nullptr));
}
Bn toBn(const Words& w) { return toBn(w.data(), int(w.size())); }

// Inverse of toBn with a fixed width: the value is padded with zero bytes to n words, so it can be
// compared directly with a result that has leading zero words. The caller picks n large enough for
// the value.
Words fromBn(const BIGNUM* b, int n) {
  std::vector<uint8_t> le(size_t(n) * 4);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. A value too large for n words is recorded as a failure and the
  // function carries on.
  EXPECT_GE(BN_bn2lebinpad(b, le.data(), int(le.size())), 0) << "value does not fit";
  // The static_cast matters: Words w(size_t(n)); would be parsed as the declaration of a function.
  // The words start at zero, which the |= in the loop below relies on.
  Words w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    for (int b2 = 0; b2 < 4; ++b2) w[size_t(i)] |= uint32_t(le[size_t(4 * i + b2)]) << (8 * b2);
  return w;
}

// Consumes n values of the generator, so adding or removing a call shifts the random inputs of
// everything after it in the same test.
Words randomWords(std::mt19937& rng, int n) {
  Words w(static_cast<size_t>(n));
  for (auto& x : w) x = rng();
  return w;
}

// A random odd modulus of n words with its top word nonzero.
Words randomModulus(std::mt19937& rng, int n) {
  Words m = randomWords(rng, n);
  // An odd low word is what makes the modulus invertible mod 2^32, as Montgomery reduction needs.
  // A nonzero top word is what BnToMont requires of the modulus it shifts.
  m[0] |= 1;
  if (m[size_t(n - 1)] == 0) m[size_t(n - 1)] = 1;
  return m;
}

// The RFC 2409 1024-bit MODP prime, least significant word first.
Words oakley2() {
  Bn p(nullptr);
  BIGNUM* raw = nullptr;
  // BN_hex2bn allocates a number when the pointer it is given is null; the reset below hands that
  // number to p so that it is freed. The low 32 bits of this prime are all ones, which is -1 mod
  // 2^32, so its Montgomery constant is 1.
  BN_hex2bn(&raw,
            "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
            "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
            "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
            "FFFFFFFFFFFFFFFF");
  p.reset(raw);
  return fromBn(p.get(), 32);
}

// Every test gets a fresh fixture, so the generator restarts from the same seed and a failing
// round can be reproduced by running that test alone.
class BigNum : public ::testing::Test {
 protected:
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
  std::mt19937 rng{110};

  // Reference value x^e mod m from OpenSSL, padded to the word count of m. The base may be larger
  // than m and the exponent may have any number of words, as long as it has at least one.
  Words refModExp(const Words& x, const Words& e, const Words& m) {
    Bn r(BN_new());
    Bn xb = toBn(x), eb = toBn(e), mb = toBn(m);
    EXPECT_EQ(BN_mod_exp(r.get(), xb.get(), eb.get(), mb.get(), ctx.get()), 1);
    return fromBn(r.get(), int(m.size()));
  }
};

TEST_F(BigNum, BasicQueries) {
  struct Case {
    // The array length must not influence the answer: {0, 1} has its single bit at position 32 and
    // so 33 significant bits, while {0x80000000, 0} has 32 in spite of its second word.
    Words a;
    int bits;
  } cases[] = {{{0, 0}, 0}, {{1}, 1}, {{0, 1}, 33}, {{0x80000000u, 0}, 32}, {{0xffff, 0, 0}, 16}};
  for (const auto& c : cases) EXPECT_EQ(BnBitLength(c.a.data(), int(c.a.size())), c.bits);
  Words z{0, 0};
  EXPECT_EQ(BnBitLength(z.data(), 0), 0);
  EXPECT_EQ(BnIsZero(z.data(), 2), 1);
  EXPECT_EQ(BnIsZero(z.data(), 0), 1);
  Words a{5, 7}, b{6, 6};
  EXPECT_EQ(BnCompare(a.data(), b.data(), 2), 1);   // decided by the top word
  EXPECT_EQ(BnCompare(b.data(), a.data(), 2), -1);
  EXPECT_EQ(BnCompare(a.data(), a.data(), 2), 0);
  EXPECT_EQ(BnCompare(a.data(), b.data(), 0), 0);
}

TEST_F(BigNum, AddSubShiftCarries) {
  Words a{0xffffffffu, 0xffffffffu}, one{1, 0};
  // 2^64 - 1 plus 1 wraps to zero with carry 1, and subtracting 1 again wraps back with borrow 1.
  // Each step starts from the result of the one before it, so their order matters.
  EXPECT_EQ(BnAdd(a.data(), one.data(), 2), 1u);
  EXPECT_EQ(a, (Words{0, 0}));
  EXPECT_EQ(BnSub(a.data(), one.data(), 2), 1u);
  EXPECT_EQ(a, (Words{0xffffffffu, 0xffffffffu}));
  Words c{0xffffffffu, 5, 9};
  // The carry out of word 0 turns 5 into 6 and must stop there, leaving 9 alone and returning 0.
  EXPECT_EQ(BnAddWord(c.data(), 3, 1), 0u);
  EXPECT_EQ(c, (Words{0, 6, 9}));
  Words d{0x80000001u, 0x80000000u};
  // The top bit of word 0 moves into word 1 and the top bit of word 1 is returned, giving {2, 1}
  // and 1. The shift by 0 that follows covers a trap: taking the neighbour's bits with a shift of
  // 32 - s would shift by 32, which is undefined in C++.
  EXPECT_EQ(BnShiftLeft(d.data(), 2, 1), 1u);
  EXPECT_EQ(d, (Words{2, 1}));
  EXPECT_EQ(BnShiftRight(d.data(), 2, 0), 0u);
  EXPECT_EQ(d, (Words{2, 1}));
  // {2, 1} shifted right by 2: the low bits 10 of word 0 fall out and are returned as 2, and the 1
  // of word 1 lands in bit 30 of word 0.
  EXPECT_EQ(BnShiftRight(d.data(), 2, 2), 2u);
  EXPECT_EQ(d, (Words{0x40000000u, 0}));
}

TEST_F(BigNum, MulAndSquareMatchOpenSsl) {
  for (int round = 0; round < 200; ++round) {
    const int na = 1 + int(rng() % 40), nb = 1 + int(rng() % 40);
    Words a = randomWords(rng, na), b = randomWords(rng, nb);
    if (round % 5 == 0) a.assign(size_t(na), 0xffffffffu);  // worst-case carries
    Words out(static_cast<size_t>(na + nb));
    BnMul(a.data(), na, b.data(), nb, out.data());
    Bn r(BN_new());
    ASSERT_EQ(BN_mul(r.get(), toBn(a).get(), toBn(b).get(), ctx.get()), 1);
    ASSERT_EQ(out, fromBn(r.get(), na + nb));

    Words sq(static_cast<size_t>(2 * na));
    // The same pointer and length on both sides select the squaring path, which the product of a
    // and b above does not reach. In every fifth round a is still all ones here, so squaring meets
    // the largest carries too.
    BnMul(a.data(), na, a.data(), na, sq.data());
    ASSERT_EQ(BN_sqr(r.get(), toBn(a).get(), ctx.get()), 1);
    ASSERT_EQ(sq, fromBn(r.get(), 2 * na)) << "square of " << na << " words";
  }
}

TEST_F(BigNum, DivModMatchesOpenSsl) {
  for (int round = 0; round < 400; ++round) {
    const int nv = 1 + int(rng() % 20);
    const int nu = nv + int(rng() % 20);
    Words u = randomWords(rng, nu), v = randomWords(rng, nv);
    // BnDivMod refuses a divisor whose top word is zero, and a random word can be zero.
    if (v[size_t(nv - 1)] == 0) v[size_t(nv - 1)] = 1;
    if (round % 4 == 0) v[size_t(nv - 1)] |= 0x80000000u;  // already normalised
    // A top word of 1 to 3 needs a normalising shift of 31 or 30 bits, which moves nearly whole
    // words between neighbours. Other rounds keep a random top word and usually need a small
    // shift.
    if (round % 4 == 1) v[size_t(nv - 1)] = 1 + rng() % 3;  // large shift
    if (round % 7 == 0 && nu > nv) {
      // A top digit equal to v's top word forces the 0xFFFFFFFF trial quotient.
      u[size_t(nu - 1)] = v[size_t(nv - 1)];
    }
    // Copied before the call because BnDivMod shifts the divisor in place; the last assertion
    // compares against this copy.
    const Words v0 = v;
    Bn q(BN_new()), r(BN_new());
    ASSERT_EQ(BN_div(q.get(), r.get(), toBn(u).get(), toBn(v).get(), ctx.get()), 1);
    // The quotient of nu words by nv words can need nu - nv + 1 words. BnDivMod stores the lower
    // nu - nv through the pointer and the top one in qtop, so the two are joined before the
    // comparison. With nu == nv the whole quotient is in qtop.
    Words quot(static_cast<size_t>(nu - nv + 1));
    uint32_t qtop = 0;
    ASSERT_EQ(BnDivMod(u.data(), nu, v.data(), nv, quot.data(), &qtop), 1);
    quot[size_t(nu - nv)] = qtop;
    // Just the low nv words hold the remainder; what is left in the words of u above them is
    // unspecified and must not be compared.
    ASSERT_EQ(Words(u.begin(), u.begin() + nv), fromBn(r.get(), nv)) << "round " << round;
    ASSERT_EQ(quot, fromBn(q.get(), nu - nv + 1)) << "round " << round;
    ASSERT_EQ(v, v0) << "divisor restored";
  }
}

// Cases where the trial quotient is one too large and v must be added back, and where
// the multiply-subtract result exceeds a signed word.
TEST_F(BigNum, DivModAddBackCases) {
  // The zero middle word of each divisor hides the error of the estimate. In the last case the
  // leading words suggest the quotient digit 0xFFFE0001, but that digit times v exceeds u by
  // 0xFFFE0001, owing to the low word 1 of v. The digit must therefore drop to 0xFFFE0000 and v be
  // added back once.
  const Words cases[][2] = {
      {{0, 0xfffe, 0, 0x8000}, {1, 0, 0x8000}},
      {{3, 0, 0x80000000u, 1}, {1, 0, 0x20000000u}},
      {{3, 0, 0x8000, 1}, {1, 0, 0x20}},
      {{0, 0, 0x8000, 0x7fff}, {1, 0, 0x8000}},
  };
  for (const auto& c : cases) {
    Words u = c[0], v = c[1];
    Bn r(BN_new());
    ASSERT_EQ(BN_mod(r.get(), toBn(u).get(), toBn(v).get(), ctx.get()), 1);
    // Null quotient pointers also exercise the remainder-only form of the call.
    ASSERT_EQ(BnDivMod(u.data(), int(u.size()), v.data(), int(v.size()), nullptr, nullptr), 1);
    EXPECT_EQ(Words(u.begin(), u.begin() + int(v.size())), fromBn(r.get(), int(v.size())));
  }
}

TEST_F(BigNum, DivModRefusesZeroTopWord) {
  // The divisor's value is 7, yet its top word is 0, so with a length of 2 it must be refused.
  // Both arrays are compared afterwards because a refusal has to come before any shifting.
  Words u{1, 2, 3}, v{7, 0};
  const Words u0 = u, v0 = v;
  EXPECT_EQ(BnDivMod(u.data(), 3, v.data(), 2, nullptr, nullptr), 0);
  EXPECT_EQ(u, u0);
  EXPECT_EQ(v, v0);
  EXPECT_EQ(BnDivWord(u.data(), 3, 0, nullptr, nullptr), 0);
  EXPECT_EQ(u, u0);
}

TEST_F(BigNum, MontgomeryStepsMatchDefinition) {
  for (int round = 0; round < 50; ++round) {
    const int n = 1 + int(rng() % 33);
    Words m = randomModulus(rng, n);
    uint32_t mp = 0;
    BnMontConstant(m.data(), &mp);
    EXPECT_EQ(uint32_t(m[0] * mp), 0xffffffffu);  // m * m' = -1 mod 2^32
    EXPECT_EQ(uint32_t(BnInverse32(m[0]) * m[0]), 1u);
    for (int k = 0; k < 2000; ++k) {
      const uint32_t a = rng() | 1;
      ASSERT_EQ(uint32_t(BnInverse32(a) * a), 1u) << a;
    }

    // BnToMont of x > m gives x*R mod m.
    Words x = randomWords(rng, n);
    // The largest possible top word makes x at least as large as m in nearly every round, so the
    // conversion has to reduce as well as scale.
    x[size_t(n - 1)] = 0xffffffffu;
    Words scratch(static_cast<size_t>(2 * n));
    BnToMont(x.data(), m.data(), n, scratch.data());
    Bn R(BN_new()), want(BN_new());
    // R = 2^(32n), one bit above the n words. The reference for BnToMont is x*R mod m, and the
    // inverse of R mod m serves the check of BnMontReduce further down.
    BN_set_bit(R.get(), 32 * n);
    BN_mod_mul(want.get(), toBn(x).get(), R.get(), toBn(m).get(), ctx.get());
    ASSERT_EQ(Words(scratch.begin() + n, scratch.end()), fromBn(want.get(), n));

    // BnMontReduce of a product t < m*R gives t/R mod m, fully reduced.
    Words a = randomWords(rng, n), t(size_t(2 * n));
    a[size_t(n - 1)] %= m[size_t(n - 1)];
    BnMul(a.data(), n, m.data(), n, t.data());  // t = a*m, < m*R
    BnAdd(t.data(), x.data(), n);                // plus something, still < m*R in practice
    // The reference is taken from t as it stands after the addition and before BnMontReduce, which
    // destroys the lower half of t.
    Bn tb = toBn(t), Rinv(BN_mod_inverse(nullptr, R.get(), toBn(m).get(), ctx.get()));
    BN_mod_mul(want.get(), tb.get(), Rinv.get(), toBn(m).get(), ctx.get());
    BnMontReduce(t.data(), m.data(), n, mp);
    ASSERT_EQ(Words(t.begin() + n, t.end()), fromBn(want.get(), n)) << n << " words";
  }
}

TEST_F(BigNum, WindowScheduleFor65537) {
  // 65537 = 2^16 + 1: 17 bits, width 2. The leading window "10" has value 1 and becomes
  // the square at position 15; the last window is value 1 at position 0.
  Words m = randomModulus(rng, 4), x = randomWords(rng, 4), e{65537, 0, 0, 0};
  uint32_t mp;
  BnMontConstant(m.data(), &mp);
  Words base(8), scratch(8);
  BnToMont(x.data(), m.data(), 4, base.data());
  BnWindowTable table;
  ASSERT_EQ(BnWindowPrepare(base.data(), m.data(), 4, e.data(), 4, &table, mp, scratch.data()), 1);
  // Reading the pairs: start with base^2 at position 15, square 15 times to reach base^(2*2^15) =
  // base^65536, then multiply by base^1 at position 0 for base^65537. The -1 ends the list. One
  // odd power of 4 words is enough for this exponent although width 2 would allow base^3 as well.
  EXPECT_EQ(table.schedule, (std::vector<int32_t>{15, 2, 0, 1, -1, 0}));
  EXPECT_EQ(table.square.size(), 4u);
  EXPECT_EQ(table.oddPowers.size(), 4u);
  BnWindowRelease(&table);
  Words zero(4, 0);
  // A zero exponent has no window to start from, so the function reports 0 and its caller has to
  // deal with x^0 separately.
  EXPECT_EQ(BnWindowPrepare(base.data(), m.data(), 4, zero.data(), 4, &table, mp, scratch.data()), 0);
  // Each pair of neighbouring entries straddles one change of width, for example 23 bits with
  // width 2 and 24 bits with width 3, so moving a threshold by a single bit fails here.
  const int widths[][2] = {{1, 1}, {5, 1}, {6, 2}, {23, 2}, {24, 3}, {80, 3}, {81, 4},
                           {240, 4}, {241, 5}, {672, 5}, {673, 6}, {1793, 6}, {1794, 7},
                           {4608, 7}, {4609, 8}, {11520, 8}, {11521, 9}};
  for (const auto& w : widths) EXPECT_EQ(BnWindowWidth(w[0]), w[1]) << w[0];
}

// Exponents on both sides of every window-width change, plus 1024-bit ones, on moduli of
// many sizes: against OpenSSL's BN_mod_exp.
TEST_F(BigNum, ModExpMatchesOpenSsl) {
  const int bitLengths[] = {2, 5, 6, 17, 23, 24, 80, 81, 240, 241, 512, 672, 673, 1024};
  for (int bits : bitLengths) {
    for (int round = 0; round < 6; ++round) {
      const int n = round == 0 ? 32 : 1 + int(rng() % 34);
      Words m = randomModulus(rng, n);
      Words x = randomWords(rng, n);  // often >= m
      const int ne = (bits + 31) / 32;
      Words e = randomWords(rng, ne);
      // Trims the top word so the exponent has exactly the wanted length: 17 bits keep the low 17
      // bits and then force bit 16. For a multiple of 32 the mask would come out as 0 and wipe the
      // word, hence the condition.
      if (bits % 32) e[size_t(ne - 1)] &= (1u << (bits % 32)) - 1;
      e[size_t(ne - 1)] |= 1u << ((bits - 1) % 32);
      if (round == 1) {  // sparse exponent: long zero runs between windows
        for (auto& w : e) w &= 0x80000001u;
        // The sparse mask may have cleared the leading bit, so it is set again to keep the bit
        // length.
        e[size_t(ne - 1)] |= 1u << ((bits - 1) % 32);
      }
      Words out(static_cast<size_t>(n));
      ASSERT_EQ(BnModExp(x.data(), m.data(), n, e.data(), ne, out.data()), 1);
      ASSERT_EQ(out, refModExp(x, e, m)) << bits << "-bit exponent, " << n << " words";
    }
  }
}

TEST_F(BigNum, ModExpSmallExponentsAreReduced) {
  Words m{0xfffffff1u, 0x7};  // odd, x below is larger
  Words x{0x12345678u, 0xffffffffu};
  Words out(2);
  Words e0{0}, e1{1};
  ASSERT_EQ(BnModExp(x.data(), m.data(), 2, e0.data(), 1, out.data()), 1);
  // x^0 is 1 even though x is larger than m. Exponents 0 and 1 need little or no multiplication,
  // so a shortcut for them could easily miss the final reduction.
  EXPECT_EQ(out, (Words{1, 0}));
  ASSERT_EQ(BnModExp(x.data(), m.data(), 2, e1.data(), 1, out.data()), 1);
  EXPECT_EQ(out, refModExp(x, e1, m)) << "x^1 must come back reduced below m";
  Words one{1, 0};
  ASSERT_EQ(BnModExp(x.data(), one.data(), 2, e0.data(), 1, out.data()), 1);
  EXPECT_EQ(out, (Words{0, 0})) << "anything mod 1 is 0";
  // A modulus with leading zero words, and the result written over the base.
  Words m2{0x9u, 0, 0};
  Words x2{100, 5, 7};
  Words e{13};
  // Computed before the call, since the call overwrites x2. Here x2 is 7 mod 9, and as 7^3 is 1
  // mod 9, 7^13 is 7 again, so the result is {7, 0, 0}.
  const Words want = refModExp(x2, e, m2);
  ASSERT_EQ(BnModExp(x2.data(), m2.data(), 3, e.data(), 1, x2.data()), 1);
  EXPECT_EQ(x2, want);
}

TEST_F(BigNum, EvenModulusIsRefused) {
  Words m{0x10, 1}, x{3, 0}, e{5}, out{0xaa, 0xbb};
  EXPECT_EQ(BnModExp(x.data(), m.data(), 2, e.data(), 1, out.data()), 0);
  EXPECT_EQ(BnPowerOfTwoMod(m.data(), 2, e.data(), 1, out.data()), 0);
  // Checked after both refusals: neither may have touched the output.
  EXPECT_EQ(out, (Words{0xaa, 0xbb}));
  Words zero{0, 0};
  EXPECT_EQ(BnModExp(x.data(), zero.data(), 2, e.data(), 1, out.data()), 0);
  // R = 2 is a correct inverse of 4 mod 7, so the even P is what makes this call fail, not
  // inconsistent inputs.
  Words P{4}, Q{7}, R{2}, d{1};
  Words x2{3, 0}, out2(2);
  EXPECT_EQ(BnModExpCrt(x2.data(), 2, P.data(), Q.data(), R.data(), d.data(), d.data(), out2.data()), 0);
  EXPECT_EQ(BnInverse32(0x10), 0u) << "an even word has no inverse (and must not hang)";
  EXPECT_EQ(BnInverse32(0), 0u);
}

TEST_F(BigNum, PowerOfTwoMatchesModExp) {
  const Words p = oakley2();
  Words two(32, 0);
  two[0] = 2;
  // Exponent values below the modulus' bit length give 2^e with one set bit.
  for (uint32_t ev : {0u, 1u, 2u, 31u, 32u, 1000u, 1022u}) {
    Words e{ev}, out(32);
    ASSERT_EQ(BnPowerOfTwoMod(p.data(), 32, e.data(), 1, out.data()), 1);
    Words want(32, 0);
    want[ev / 32] = 1u << (ev % 32);
    EXPECT_EQ(out, want) << ev;
  }
  for (int round = 0; round < 20; ++round) {
    const int ne = round < 10 ? 32 : 1 + int(rng() % 3);
    Words e = randomWords(rng, ne), out(32), ref(32);
    if (round == 3) e.assign(size_t(ne), 0xffffffffu);
    ASSERT_EQ(BnPowerOfTwoMod(p.data(), 32, e.data(), ne, out.data()), 1);
    ASSERT_EQ(BnModExp(two.data(), p.data(), 32, e.data(), ne, ref.data()), 1);
    // Compared with the project's own general routine as well as OpenSSL, so a failure shows which
    // of the two paths disagrees.
    ASSERT_EQ(out, ref);
    ASSERT_EQ(out, refModExp(two, e, p));
  }
  // Small moduli, where the doubling step must subtract.
  for (int round = 0; round < 100; ++round) {
    const int n = 1 + int(rng() % 3);
    Words m = randomModulus(rng, n), e = randomWords(rng, 2), out(static_cast<size_t>(n));
    Words two2(static_cast<size_t>(n), 0);
    two2[0] = 2;
    ASSERT_EQ(BnPowerOfTwoMod(m.data(), n, e.data(), 2, out.data()), 1);
    ASSERT_EQ(out, refModExp(two2, e, m));
  }
}

// CRT exponentiation against plain x^d mod pq for keys made by OpenSSL, with the larger
// prime in either position.
TEST_F(BigNum, CrtMatchesPlainExponentiation) {
  for (int round = 0; round < 8; ++round) {
    const int primeBits = round < 4 ? 256 : 512;
    const int h = primeBits / 32, n = 2 * h;
    Bn p(BN_new()), q(BN_new());
    ASSERT_EQ(BN_generate_prime_ex(p.get(), primeBits, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(BN_generate_prime_ex(q.get(), primeBits, 0, nullptr, nullptr, nullptr), 1);
    Bn P(BN_dup(p.get())), Q(BN_dup(q.get()));
    // Swaps so that P is the larger prime in even rounds and the smaller in odd ones. The order
    // matters because the half computed mod P can exceed Q, or the difference of the halves can go
    // negative, when the two are recombined.
    if ((BN_cmp(P.get(), Q.get()) > 0) != (round % 2 == 0)) std::swap(P, Q);
    Bn mod(BN_new()), phi(BN_new()), p1(BN_dup(P.get())), q1(BN_dup(Q.get())), e(BN_new());
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mul(mod.get(), P.get(), Q.get(), ctx.get());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    BN_set_word(e.get(), 65537);
    Bn d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
    ASSERT_TRUE(d);
    Bn dp(BN_new()), dq(BN_new());
    BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
    // The inverse has to be made after the swap: it is P^-1 mod Q for the final order, and the
    // exponents dp and dq follow that order too.
    Bn r(BN_mod_inverse(nullptr, P.get(), Q.get(), ctx.get()));
    Bn xb(BN_new());
    BN_rand_range(xb.get(), mod.get());
    Bn want(BN_new());
    BN_mod_exp(want.get(), xb.get(), d.get(), mod.get(), ctx.get());

    Words x = fromBn(xb.get(), n), out(static_cast<size_t>(n));
    Words Pw = fromBn(P.get(), h), Qw = fromBn(Q.get(), h), Rw = fromBn(r.get(), h);
    Words DP = fromBn(dp.get(), h), DQ = fromBn(dq.get(), h);
    ASSERT_EQ(BnModExpCrt(x.data(), n, Pw.data(), Qw.data(), Rw.data(), DP.data(), DQ.data(),
                          out.data()),
              1);
    ASSERT_EQ(out, fromBn(want.get(), n)) << (round % 2 == 0 ? "P > Q" : "P < Q");
    // The same value once more through BnModExp with the full d and modulus, which ties the two
    // exponentiation routines to each other.
    Words plain(static_cast<size_t>(n)), dw = fromBn(d.get(), n), mw = fromBn(mod.get(), n);
    ASSERT_EQ(BnModExp(x.data(), mw.data(), n, dw.data(), n, plain.data()), 1);
    ASSERT_EQ(out, plain);
  }
}


// --- Secret exponents ---

TEST_F(BigNum, SecretModExpMatchesOpenSsl) {
  for (int round = 0; round < 60; ++round) {
    const int n = round < 10 ? 32 : 1 + int(rng() % 34);
    // The first ten rounds use 32 words, so the special exponents chosen below, including the
    // write to e[0], have words to work on. Later rounds can draw 0 words.
    const int ne = round < 10 ? 32 : int(rng() % 5);  // 0 words included
    Words m = randomModulus(rng, n), x = randomWords(rng, n), e = randomWords(rng, ne);
    if (round == 1) e.assign(size_t(ne), 0xffffffffu);
    if (round == 2) e.assign(size_t(ne), 0);
    if (round == 3) e = Words(size_t(ne), 0), e[0] = 1;
    if (round == 4) x = m;  // a base that is 0 mod m
    Words out(static_cast<size_t>(n));
    ASSERT_EQ(BnModExpSecret(x.data(), m.data(), n, e.data(), ne, out.data()), 1);
    // An exponent of no words counts as zero, so the reference is given an explicit 0 and the
    // expected result is 1 mod m.
    ASSERT_EQ(out, refModExp(x, ne ? e : Words{0}, m)) << round << ": " << n << " words, e "
                                                      << ne << " words";
  }
  Words one{1, 0}, x{7, 9}, e{5}, out(2);
  ASSERT_EQ(BnModExpSecret(x.data(), one.data(), 2, e.data(), 1, out.data()), 1);
  EXPECT_EQ(out, (Words{0, 0})) << "anything mod 1 is 0";
  Words even{4, 1};
  EXPECT_EQ(BnModExpSecret(x.data(), even.data(), 2, e.data(), 1, out.data()), 0);
}

// What the secret-exponent routines report of their steps: each step with the scratch
// offsets of what it reads.
std::vector<long>* g_trace = nullptr;
// Appends three numbers per step, so the lengths the tests expect are three times the number of
// steps.
void record(BnSecretStep step, long a, long b) {
  g_trace->push_back(step);
  g_trace->push_back(a);
  g_trace->push_back(b);
}

class SecretSteps : public BigNum {
 protected:
  // Clears the observer after each test, however it ended, so that later tests are not reported to
  // a vector that no longer exists.
  void TearDown() override { BnSetSecretStepObserverForTesting(nullptr); }
  // The trace of one call of `run`.
  template <class F>
  std::vector<long> trace(F run) {
    std::vector<long> t;
    // The target is set before the observer is installed and cleared after it is removed, so
    // record never meets a null pointer. A failed ASSERT inside run leaves just the lambda, and
    // the clean-up below still happens.
    g_trace = &t;
    BnSetSecretStepObserverForTesting(record);
    run();
    BnSetSecretStepObserverForTesting(nullptr);
    g_trace = nullptr;
    return t;
  }
  // Exponents of `ne` words that differ in every way the time could show: zero, one,
  // every bit set, only the top bit, a short bit length, sparse, dense and random.
  std::vector<Words> exponents(int ne) {
    // Needs ne >= 1, since single words are patched in. The zero exponent comes first and thus
    // becomes the reference trace in the tests below; it is the one for which skipped
    // multiplications would show most.
    std::vector<Words> all;
    all.push_back(Words(size_t(ne), 0));
    all.push_back(Words(size_t(ne), 0));
    all.back()[0] = 1;
    all.push_back(Words(size_t(ne), 0xffffffffu));
    all.push_back(Words(size_t(ne), 0));
    all.back()[size_t(ne - 1)] = 0x80000000u;
    all.push_back(Words(size_t(ne), 0));
    all.back()[0] = 65537;
    all.push_back(Words(size_t(ne), 0x80000001u));
    all.push_back(Words(size_t(ne), 0x7ffffffeu));
    for (int i = 0; i < 3; ++i) all.push_back(randomWords(rng, ne));
    return all;
  }
};

TEST_F(SecretSteps, ModExpStepsDoNotDependOnTheExponent) {
  for (int n : {32, 16, 3}) {
    const Words m = n == 32 ? oakley2() : randomModulus(rng, n);
    const Words x = randomWords(rng, n);
    std::vector<long> first;
    for (const Words& e : exponents(n)) {
      Words out(static_cast<size_t>(n));
      const std::vector<long> t = trace([&] {
        ASSERT_EQ(BnModExpSecret(x.data(), m.data(), n, e.data(), n, out.data()), 1);
      });
      // Correct results are checked along with the trace, because identical steps alone would not
      // show that the exponent was used properly.
      ASSERT_EQ(out, refModExp(x, e, m));
      if (first.empty()) {
        first = t;
        // Guards against comparing empty or nearly empty traces, which would be equal for no good
        // reason. For 32 words the trace must hold more than 3072 numbers, that is, over 1024
        // steps.
        ASSERT_GT(first.size(), size_t(3 * 32 * n)) << "one step per exponent bit at least";
      }
      ASSERT_EQ(t, first) << n << " words: the steps follow the exponent";
    }
  }
}

TEST_F(SecretSteps, PowerOfTwoStepsDoNotDependOnTheExponent) {
  const Words p = oakley2();
  Words two(32, 0);
  two[0] = 2;
  std::vector<long> first;
  for (const Words& e : exponents(32)) {
    Words out(32);
    const std::vector<long> t =
        trace([&] { ASSERT_EQ(BnPowerOfTwoMod(p.data(), 32, e.data(), 32, out.data()), 1); });
    ASSERT_EQ(out, refModExp(two, e, p));
    if (first.empty()) first = t;
    ASSERT_EQ(t, first);
  }
  // 32 words are 1024 bits, with two steps per bit and three numbers per step: 6144 numbers. The
  // exact count also shows that leading zero bits are processed like the others.
  EXPECT_EQ(first.size(), size_t(3 * 2 * 1024)) << "a square and a doubling per bit";
}

TEST_F(SecretSteps, CrtStepsDoNotDependOnTheExponents) {
  Bn p(BN_new()), q(BN_new());
  ASSERT_EQ(BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(BN_generate_prime_ex(q.get(), 512, 0, nullptr, nullptr, nullptr), 1);
  if (BN_cmp(p.get(), q.get()) > 0) std::swap(p, q);  // P < Q
  Bn r(BN_mod_inverse(nullptr, p.get(), q.get(), ctx.get()));
  Bn mod(BN_new());
  BN_mul(mod.get(), p.get(), q.get(), ctx.get());
  const Words P = fromBn(p.get(), 16), Q = fromBn(q.get(), 16), R = fromBn(r.get(), 16);
  const Words x = randomWords(rng, 32);
  std::vector<long> first;
  const std::vector<Words> es = exponents(16);
  for (size_t i = 0; i < es.size(); ++i) {
    const Words& DP = es[i];
    // Pairs each exponent with the one three places on, wrapping round, so the halves get
    // different kinds: the first round has DP zero and DQ with just its top bit set.
    const Words& DQ = es[(i + 3) % es.size()];
    Words out(32);
    const std::vector<long> t = trace([&] {
      ASSERT_EQ(BnModExpCrt(x.data(), 32, P.data(), Q.data(), R.data(), DP.data(), DQ.data(),
                            out.data()),
                1);
    });
    // The result against x^DP mod P and x^DQ mod Q.
    Bn xb = toBn(x), rp(BN_new()), rq(BN_new()), outb = toBn(out);
    // The exponents here are arbitrary and do not come from one common d, so there is no plain x^d
    // to compare with. The result is instead checked modulo each prime, and together with being
    // below P*Q that determines it uniquely.
    BN_mod_exp(rp.get(), xb.get(), toBn(DP).get(), p.get(), ctx.get());
    BN_mod_exp(rq.get(), xb.get(), toBn(DQ).get(), q.get(), ctx.get());
    Bn op(BN_new()), oq(BN_new());
    BN_mod(op.get(), outb.get(), p.get(), ctx.get());
    BN_mod(oq.get(), outb.get(), q.get(), ctx.get());
    ASSERT_EQ(BN_cmp(op.get(), rp.get()), 0);
    ASSERT_EQ(BN_cmp(oq.get(), rq.get()), 0);
    ASSERT_LT(BN_cmp(outb.get(), mod.get()), 0);
    if (first.empty()) first = t;
    ASSERT_EQ(t, first);
  }
}

}  // namespace
