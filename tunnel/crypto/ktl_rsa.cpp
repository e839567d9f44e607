#include "tunnel/crypto/ktl_rsa.h"

#include <cstring>

#include "tunnel/crypto/bignum.h"
#include "tunnel/crypto/random_source.h"
#include "tunnel/crypto/wipe.h"

namespace {

using Words = std::vector<uint32_t>;

// DigestInfo prefix for SHA-1 (RFC 8017 section 9.2, note 1).
const uint8_t kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
// DER of the rsaEncryption object identifier 1.2.840.113549.1.1.1.
const uint8_t kRsaOid[11] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// EMSA-PKCS1-v1_5 needs at least 8 padding bytes: k >= 3 + 8 + 15 + 20.
constexpr int kMinModulusBytes = 46;

// Blinding values drawn for one signature before signHash gives up (one fails only when
// it shares a factor with n, or a computation went wrong).
constexpr int kSignAttempts = 3;

void wipeWords(Words& w) {
  if (!w.empty()) ktlWipe(w.data(), w.size() * sizeof(uint32_t));
  w.clear();
}

// A cursor over DER bytes; every read checks what is left.
class Der {
 public:
  Der(const uint8_t* p, int len) : p_(p), end_(p + (len > 0 ? len : 0)) {}
  int left() const { return int(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  // Reads tag and length; *out covers the content. Short form or 0x81/0x82 lengths only.
  bool item(uint8_t tag, Der* out) {
    if (left() < 2 || p_[0] != tag) return false;
    const uint8_t first = p_[1];
    int len = 0;
    int header = 2;
    if (first < 0x80) {
      len = first;
    } else if (first == 0x81) {
      if (left() < 3) return false;
      len = p_[2];
      header = 3;
    } else if (first == 0x82) {
      if (left() < 4) return false;
      len = p_[2] << 8 | p_[3];
      header = 4;
    } else {
      return false;
    }
    if (len > left() - header) return false;
    *out = Der(p_ + header, len);
    p_ += header + len;
    return true;
  }

  // Reads a non-negative INTEGER into words (least significant first). With limitBits >
  // 0 it takes exactly ceil(limitBits / 32) words and fails on a larger value.
  bool integer(Words* out, int limitBits) {
    Der c(nullptr, 0);
    if (!item(0x02, &c)) return false;
    if (c.left() > 0 && (c.p_[0] & 0x80)) return false;  // negative
    while (c.left() > 0 && *c.p_ == 0) ++c.p_;
    const int bytes = c.left();
    int words = bytes == 0 ? 1 : (bytes + 3) / 4;
    if (limitBits > 0) {
      const int limitWords = (limitBits + 31) / 32;
      if (words > limitWords) return false;
      words = limitWords;
    }
    out->assign(size_t(words), 0);
    for (int i = 0; i < bytes; ++i) {
      const int shift = bytes - 1 - i;  // byte index from the least significant end
      (*out)[size_t(shift / 4)] |= uint32_t(c.p_[i]) << (8 * (shift % 4));
    }
    if (limitBits > 0 && BnBitLength(out->data(), words) > limitBits) return false;
    return true;
  }

  void skip(int n) { p_ += n; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool isOdd(const Words& w) { return !w.empty() && (w[0] & 1) != 0; }

// The encoded message of RFC 8017 section 9.2 for `digest` in k bytes.
void encode(const uint8_t* digest, int k, uint8_t* out) {
  out[0] = 0x00;
  out[1] = 0x01;
  std::memset(out + 2, 0xFF, size_t(k - 38));
  out[k - 36] = 0x00;
  std::memcpy(out + k - 35, kSha1Prefix, sizeof kSha1Prefix);
  std::memcpy(out + k - 20, digest, 20);
}

// Big-endian bytes to n words.
void fromBigEndian(const uint8_t* b, int len, uint32_t* w, int n) {
  std::memset(w, 0, size_t(n) * sizeof(uint32_t));
  for (int i = 0; i < len; ++i) {
    const int shift = len - 1 - i;
    w[shift / 4] |= uint32_t(b[i]) << (8 * (shift % 4));
  }
}

uint8_t byteOf(const uint32_t* w, int i) { return uint8_t(w[i / 4] >> (8 * (i % 4))); }

}  // namespace

KTLCrypto_RSA::KTLCrypto_RSA() : sha_(Sha1New()) {}

KTLCrypto_RSA::~KTLCrypto_RSA() {
  clearKey();
  if (sha_ != nullptr) Sha1Free(sha_);
}

void KTLCrypto_RSA::clearKey() {
  for (Words* w : {&n_, &e_, &d_, &p_, &q_, &dp_, &dq_, &qinv_}) wipeWords(*w);
  bits_ = 0;
}

bool KTLCrypto_RSA::importPrivateKey(const uint8_t* der, int length) {
  clearKey();
  if (der == nullptr) return false;
  Der top(der, length), seq(nullptr, 0);
  Words version;
  if (!top.item(0x30, &seq) || !seq.integer(&version, 0) || !seq.integer(&n_, 0) ||
      !seq.integer(&e_, 0)) {
    clearKey();
    return false;
  }
  // An even word count lets the CRT split the modulus into two halves.
  if (n_.size() % 2 != 0) n_.push_back(0);
  const int nBits = 32 * int(n_.size());
  if (!seq.integer(&d_, nBits) || !seq.integer(&p_, nBits / 2) || !seq.integer(&q_, nBits / 2) ||
      !seq.integer(&dp_, nBits / 2) || !seq.integer(&dq_, nBits / 2) ||
      !seq.integer(&qinv_, nBits / 2)) {
    clearKey();
    return false;
  }
  const int half = int(p_.size());
  // Montgomery arithmetic needs odd moduli; an even one is a broken key.
  if (!isOdd(n_) || (!BnIsZero(p_.data(), half) && !isOdd(p_)) ||
      (!BnIsZero(q_.data(), half) && !isOdd(q_))) {
    clearKey();
    return false;
  }
  bits_ = BnBitLength(n_.data(), int(n_.size()));
  return true;
}

bool KTLCrypto_RSA::importPublicKey(const uint8_t* der, int length) {
  clearKey();
  if (der == nullptr) return false;
  Der top(der, length), info(nullptr, 0), alg(nullptr, 0), bits(nullptr, 0), key(nullptr, 0);
  if (!top.item(0x30, &info) || !info.item(0x30, &alg) || alg.left() < 11 ||
      std::memcmp(alg.pos(), kRsaOid, sizeof kRsaOid) != 0 || !info.item(0x03, &bits) ||
      bits.left() < 2) {
    return false;
  }
  bits.skip(1);  // unused-bits count
  if (!bits.item(0x30, &key) || !key.integer(&n_, 0) || !key.integer(&e_, 0) || !isOdd(n_) ||
      BnBitLength(n_.data(), int(n_.size())) < BnBitLength(e_.data(), int(e_.size()))) {
    clearKey();
    return false;
  }
  bits_ = BnBitLength(n_.data(), int(n_.size()));
  return true;
}

void KTLCrypto_RSA::hashReset() {
  if (sha_ != nullptr) Sha1Reset(sha_);
}

void KTLCrypto_RSA::hashUpdate(const uint8_t* data, int length) {
  if (sha_ != nullptr && data != nullptr) Sha1Update(sha_, data, length);
}

bool KTLCrypto_RSA::hasCrt() const {
  const int half = int(n_.size()) / 2;
  return !BnIsZero(p_.data(), half) && !BnIsZero(q_.data(), half) &&
         !BnIsZero(dp_.data(), half) && !BnIsZero(dq_.data(), half) &&
         !BnIsZero(qinv_.data(), half);
}

bool KTLCrypto_RSA::privatePower(const uint32_t* in, uint32_t* out) {
  const int nw = int(n_.size());
  // The CRT routine takes the second prime first, with qInv = q^-1 mod p.
  if (hasCrt())
    return BnModExpCrt(in, nw, q_.data(), p_.data(), qinv_.data(), dq_.data(), dp_.data(), out) != 0;
  return BnModExpSecret(in, n_.data(), nw, d_.data(), nw, out) != 0;
}

bool KTLCrypto_RSA::inverse(const uint32_t* in, uint32_t* out) {
  const int nw = int(n_.size());
  const int half = nw / 2;
  const int ne = int(e_.size());
  bool ok;
  if (hasCrt()) {
    // Fermat in each prime: in^(p-2) mod p and in^(q-2) mod q, joined as a signature is.
    Words pm2(p_), qm2(q_), two(size_t(half), 0);
    two[0] = 2;
    ok = BnSub(pm2.data(), two.data(), half) == 0 && BnSub(qm2.data(), two.data(), half) == 0 &&
         BnModExpCrt(in, nw, q_.data(), p_.data(), qinv_.data(), qm2.data(), pm2.data(), out) != 0;
    wipeWords(pm2);
    wipeWords(qm2);
  } else {
    // e*d = 1 modulo the group's order, so in^(e*d-2) is in^-1.
    Words ed(size_t(ne + nw), 0), two(size_t(ne + nw), 0);
    two[0] = 2;
    BnMul(e_.data(), ne, d_.data(), nw, ed.data());
    ok = BnSub(ed.data(), two.data(), ne + nw) == 0 &&
         BnModExpSecret(in, n_.data(), nw, ed.data(), ne + nw, out) != 0;
    wipeWords(ed);
  }
  return ok;
}

int KTLCrypto_RSA::signHash(uint8_t* dst, int capacity) {
  if (d_.empty() || n_.empty() || e_.empty() || sha_ == nullptr) return -1;
  const int k = (bits_ + 7) / 8;
  if (k < kMinModulusBytes) return -1;
  if (dst == nullptr) return k;
  if (capacity < k) return -1;
  const int nw = int(n_.size());
  const int ne = int(e_.size());
  int kn = nw;  // words of n up to its top nonzero one (n_ may carry a zero word on top)
  while (kn > 1 && n_[size_t(kn - 1)] == 0) --kn;
  uint8_t digest[20];
  Sha1Final(sha_, digest);
  std::vector<uint8_t> em(static_cast<size_t>(k)), raw(static_cast<size_t>(4 * nw));
  encode(digest, k, em.data());
  const size_t words = static_cast<size_t>(nw);
  Words m(words), s(words), r(words), rinv(words), blinded(words), check(words), prod(2 * words);
  fromBigEndian(em.data(), k, m.data(), nw);

  // a = a * b mod n
  auto mulMod = [&](Words& a, const Words& b) {
    BnMul(a.data(), nw, b.data(), nw, prod.data());
    BnDivMod(prod.data(), 2 * nw, n_.data(), kn, nullptr, nullptr);
    std::memset(a.data(), 0, a.size() * sizeof(uint32_t));
    std::memcpy(a.data(), prod.data(), size_t(kn) * sizeof(uint32_t));
  };
  // Blinded: the private power is taken of m * r^e for a fresh random r, and the result
  // times r^-1 is the signature m^d; what the time of the private power can tell is about
  // a random number. The signature is checked with the public exponent before it leaves:
  // an r that shares a factor with n, or a fault in the CRT, would give a wrong one.
  bool ok = false;
  for (int attempt = 0; attempt < kSignAttempts && !ok; ++attempt) {
    if (readRandom(raw.data(), int(raw.size())) != int(raw.size())) break;
    fromBigEndian(raw.data(), int(raw.size()), r.data(), nw);
    BnDivMod(r.data(), nw, n_.data(), kn, nullptr, nullptr);
    if (kn < nw) std::memset(r.data() + kn, 0, size_t(nw - kn) * sizeof(uint32_t));
    if (BnBitLength(r.data(), nw) < 2) continue;  // 0 and 1 do not blind
    if (!inverse(r.data(), rinv.data())) continue;
    if (!BnModExp(r.data(), n_.data(), nw, e_.data(), ne, blinded.data())) continue;
    mulMod(blinded, m);
    if (!privatePower(blinded.data(), s.data())) continue;
    mulMod(s, rinv);
    ok = BnModExp(s.data(), n_.data(), nw, e_.data(), ne, check.data()) &&
         BnCompare(check.data(), m.data(), nw) == 0;
  }
  if (ok) {
    for (int i = 0; i < k; ++i) dst[i] = byteOf(s.data(), i);
  }
  ktlWipe(em.data(), em.size());
  ktlWipe(raw.data(), raw.size());
  for (Words* w : {&m, &s, &r, &rinv, &blinded, &check, &prod}) wipeWords(*w);
  return ok ? k : -1;
}

bool KTLCrypto_RSA::verifyHash(const uint8_t* signature, int length) {
  if (n_.empty() || e_.empty() || sha_ == nullptr || signature == nullptr) return false;
  const int k = (bits_ + 7) / 8;
  if (k < kMinModulusBytes || length < k) return false;
  const int nw = int(n_.size());
  Words s(static_cast<size_t>(nw), 0), m(static_cast<size_t>(nw));
  for (int i = 0; i < k; ++i) s[size_t(i / 4)] |= uint32_t(signature[i]) << (8 * (i % 4));
  // A representative outside 0..n-1 is not a signature (RFC 8017 section 8.2.2).
  if (BnCompare(s.data(), n_.data(), nw) >= 0) return false;
  if (!BnModExp(s.data(), n_.data(), nw, e_.data(), int(e_.size()), m.data())) return false;
  uint8_t digest[20];
  Sha1Final(sha_, digest);
  std::vector<uint8_t> want(static_cast<size_t>(k));
  encode(digest, k, want.data());
  for (int i = 0; i < k; ++i)
    if (byteOf(m.data(), k - 1 - i) != want[size_t(i)]) return false;
  // Bytes of m above k must be zero too (they are: m < n < 2^(8k)).
  return true;
}
