// Multi-precision arithmetic for the tunnel's Diffie-Hellman and RSA.
//
// A number is an array of n unsigned 32-bit words, least significant word first; n
// travels beside the pointer. There is no number object, no sign and no normalised
// length; leading zero words are allowed. Under a modulus of n words, bases, exponents
// (unless a separate length is given) and results have n words.
//
// The basic operations never allocate and never fail (the caller guarantees the
// lengths). The exponentiations allocate scratch for one call, zero it before release,
// and return 1 on success, 0 when refused (even or zero modulus, bad lengths) or when
// memory runs out; they never throw. All routines are reentrant; BnDivMod shifts its
// divisor in place and restores it, so a divisor must not be read concurrently.
//
// Exponents: BnModExp is for public exponents (RSA verification) and its time depends on
// the exponent. The routines for secret exponents (BnModExpSecret, BnPowerOfTwoMod,
// BnModExpCrt) run the same sequence of multiplications, squarings and table reads, over
// the same memory, for every exponent of the given word count: fixed windows over all 32*ne
// bits, every window multiplied in (its entry for 0 is 1), table entries gathered by
// reading all of them and keeping one by masks, Montgomery reduction ended by a masked
// subtraction. What they still spend differently depends on the base alone (its reduction
// mod m), which is public (a peer's value) or blinded (RSA, ktl_rsa.h).
#pragma once

#include <cstdint>
#include <vector>

// Number of significant bits; 0 for zero or n <= 0.
int BnBitLength(const uint32_t* a, int n);
// 1 when all n words are zero or n <= 0, else 0.
int BnIsZero(const uint32_t* a, int n);
// 1 when a > b, -1 when a < b, 0 when equal or n == 0 (unsigned).
int BnCompare(const uint32_t* a, const uint32_t* b, int n);
// a += b in place; returns the carry out (0 or 1).
uint32_t BnAdd(uint32_t* a, const uint32_t* b, int n);
// a -= b in place; returns the borrow (0 or 1).
uint32_t BnSub(uint32_t* a, const uint32_t* b, int n);
// a += w in place; returns the carry out of the top word.
uint32_t BnAddWord(uint32_t* a, int n, uint32_t w);
// a <<= s (0..31) in place; returns the bits pushed out of the top word, in the low bits.
uint32_t BnShiftLeft(uint32_t* a, int n, int s);
// a >>= s (0..31) in place; returns the bits pushed out of the bottom word, in the low bits.
uint32_t BnShiftRight(uint32_t* a, int n, int s);
// 64-bit quotient u / d (d != 0); the remainder goes to *remainder when given.
uint64_t BnDivWide(uint64_t u, uint32_t d, uint32_t* remainder);
// out[0] = low word, out[1] = high word of x * y.
void BnMulWide(uint32_t x, uint32_t y, uint32_t* out);
// out[0..n) = low words of a * w; returns the top word.
uint32_t BnMulWord(const uint32_t* a, int n, uint32_t w, uint32_t* out);
// out[0..n) += a * w; returns the carry word.
uint32_t BnMulAddWord(const uint32_t* a, int n, uint32_t w, uint32_t* out);
// out[0..n) -= a * w; returns the borrow word.
uint32_t BnMulSubWord(const uint32_t* a, int n, uint32_t w, uint32_t* out);
// out[0..na+nb) = a * b. out must not overlap a or b; a and b may be the same array
// (with na == nb that takes the squaring path).
void BnMul(const uint32_t* a, int na, const uint32_t* b, int nb, uint32_t* out);
// Remainder of u / w into u[0]; the other words of u keep their values. When q is given,
// q[0..n-1) gets the quotient's low words and *qtop its top word. Returns 0 (nothing
// done) when w is 0, else 1.
int BnDivWord(uint32_t* u, int n, uint32_t w, uint32_t* q, uint32_t* qtop);
// Knuth's algorithm D: remainder of u / v into u[0..nv); the words of u above it are
// left unspecified. Needs nu >= nv. v is shifted during the call and restored. When q
// is given, q[0..nu-nv) gets the quotient's low words and *qtop its top word.
// Returns 0 (nothing changed) when v's top word is 0 or the lengths are bad, else 1.
int BnDivMod(uint32_t* u, int nu, uint32_t* v, int nv, uint32_t* q, uint32_t* qtop);
// a^-1 mod 2^32 for odd a; 0 (no inverse) for even a.
uint32_t BnInverse32(uint32_t a);
// *out = -m[0]^-1 mod 2^32. m[0] must be odd.
void BnMontConstant(const uint32_t* m, uint32_t* out);
// t has 2n words: t[n..2n) = t * R^-1 mod m (R = 2^(32n)), fully reduced below m;
// t[0..n) is destroyed. mprime from BnMontConstant.
void BnMontReduce(uint32_t* t, const uint32_t* m, int n, uint32_t mprime);
// scratch[n..2n) = x * R mod m, x may be >= m; scratch has 2n words.
// m's top word must be nonzero (it is shifted and restored, see BnDivMod).
void BnToMont(const uint32_t* x, uint32_t* m, int n, uint32_t* scratch);

// out = x^e mod m, always reduced below m (also for e = 0 and e = 1; m = 1 gives 0).
// x, m and out have n words (m may have leading zero words), e has ne words; out may
// be x. Returns 0 and leaves out alone for an even (or zero) m, n <= 0 or ne < 0.
int BnModExp(const uint32_t* x, const uint32_t* m, int n, const uint32_t* e, int ne,
             uint32_t* out);
// out = x^e mod m for a secret e: constant sequence of operations (see the top). Always
// reduced below m (also for e = 0 and e = 1; m = 1 gives 0); x, m, out and the refusals as
// BnModExp.
int BnModExpSecret(const uint32_t* x, const uint32_t* m, int n, const uint32_t* e, int ne,
                   uint32_t* out);
// out = 2^e mod m; m odd; e secret (a square and a masked doubling for each of the 32*ne
// bits). Same results and refusals as BnModExp.
int BnPowerOfTwoMod(const uint32_t* m, int n, const uint32_t* e, int ne, uint32_t* out);
// out (n words) = x^d mod P*Q by the Chinese remainder theorem, with h = n/2 words each
// for P, Q, R = P^-1 mod Q, DP = d mod (P-1), DQ = d mod. Works whichever of P
// and Q is larger; x (n words) may be any value. Returns 0 for odd n, an even P or Q,
// or when memory runs out. DP and DQ are secret: both halves run BnModExpSecret.
int BnModExpCrt(const uint32_t* x, int n, const uint32_t* P, const uint32_t* Q,
                const uint32_t* R, const uint32_t* DP, const uint32_t* DQ, uint32_t* out);

// Internal to BnModExp, exposed for tests: the sliding-window plan of one exponentiation.
struct BnWindowTable {
  std::vector<uint32_t> square;      // n words: base^2 in Montgomery form (when max window > 1)
  std::vector<uint32_t> oddPowers;   // h*n words: base^1, base^3, ..., base^(2h-1), Montgomery form
  std::vector<int32_t> schedule;     // (position, value) pairs in order of use, ended by position -1
};

// Window width for an exponent of `bits` significant bits (1..9).
int BnWindowWidth(int bits);
// Fills `table` for base (upper half of `base`, 2n words, as left by BnToMont), modulus m,
// exponent e. scratch has 2n words. Returns 0 for a zero exponent (table left empty).
int BnWindowPrepare(const uint32_t* base, const uint32_t* m, int n, const uint32_t* e,
                    int ne, BnWindowTable* table, uint32_t mprime, uint32_t* scratch);
// Zeroes and releases the arrays of a table.
void BnWindowRelease(BnWindowTable* table);

// Test seam: the steps of the secret-exponent routines, in order of execution, each with
// the word offsets (from the start of the routine's scratch) of the operands it reads:
// a Montgomery multiplication or squaring (a, b), the read of one table entry while
// gathering (entry, -1), a masked doubling (accumulator, -1). Null (the default) stops
// the reports. Not for production code; not thread-safe against running exponentiations.
enum BnSecretStep { kBnStepMultiply = 1, kBnStepSquare, kBnStepRead, kBnStepDouble };
using BnSecretStepObserver = void (*)(BnSecretStep step, long a, long b);
void BnSetSecretStepObserverForTesting(BnSecretStepObserver observer);
