#include "tunnel/crypto/ktl_rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/crypto/ktl_registry.h"
#include "tunnel/crypto/random_source.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the openssl command (argv-style, no shell); true on exit status 0.
bool openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A temporary folder for one test, removed with its files.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ktlrsa.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    for (const auto& f : files_) unlink((path_ + "/" + f).c_str());
    rmdir(path_.c_str());
  }
  std::string file(const std::string& name) {
    files_.push_back(name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

struct Key {
  Bytes privateDer;  // PKCS#1 RSAPrivateKey
  Bytes publicDer;   // SubjectPublicKeyInfo
  std::string publicPem;
};

// A key made by `openssl genrsa -traditional`, in the forms the tests need.
Key makeKey(TempDir& dir, int bits, const std::string& tag) {
  const std::string pem = dir.file(tag + ".pem"), der = dir.file(tag + ".der"),
                    pub = dir.file(tag + ".pub.der"), pubPem = dir.file(tag + ".pub.pem");
  EXPECT_TRUE(openssl({"genrsa", "-traditional", "-out", pem, std::to_string(bits)}));
  EXPECT_TRUE(openssl({"rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", der}));
  EXPECT_TRUE(openssl({"rsa", "-in", pem, "-pubout", "-outform", "DER", "-out", pub}));
  EXPECT_TRUE(openssl({"rsa", "-in", pem, "-pubout", "-out", pubPem}));
  return Key{readFile(der), readFile(pub), pubPem};
}

// Checks a signature with `openssl pkeyutl -verify` (PKCS#1 v1.5, SHA-1). The tunnel
// sends the integer least significant byte first; OpenSSL wants it big-endian.
bool opensslVerifies(TempDir& dir, const Key& key, const Bytes& data, Bytes sig) {
  static int counter = 0;
  const std::string n = std::to_string(++counter);
  uint8_t digest[20];
  SHA1(data.data(), data.size(), digest);
  std::reverse(sig.begin(), sig.end());
  const std::string dg = dir.file("digest" + n), sg = dir.file("sig" + n);
  writeFile(dg, Bytes(digest, digest + 20));
  writeFile(sg, sig);
  return openssl({"pkeyutl", "-verify", "-pubin", "-inkey", key.publicPem, "-in", dg, "-sigfile",
                  sg, "-pkeyopt", "digest:sha1"});
}

Bytes sign(KTLCryptoHostAuth& rsa, const Bytes& data) {
  rsa.hashReset();
  rsa.hashUpdate(data.data(), int(data.size()));
  const int k = rsa.signHash(nullptr, 0);
  EXPECT_GT(k, 0);
  Bytes sig(size_t(k > 0 ? k : 0));
  EXPECT_EQ(rsa.signHash(sig.data(), k), k);
  return sig;
}

bool verify(KTLCryptoHostAuth& rsa, const Bytes& data, const Bytes& sig) {
  rsa.hashReset();
  rsa.hashUpdate(data.data(), int(data.size()));
  return rsa.verifyHash(sig.data(), int(sig.size()));
}

// --- A small DER writer, to build keys OpenSSL would not make and malformed ones.
Bytes derLength(size_t n) {
  if (n < 0x80) return {uint8_t(n)};
  if (n < 0x100) return {0x81, uint8_t(n)};
  return {0x82, uint8_t(n >> 8), uint8_t(n)};
}
Bytes der(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  Bytes len = derLength(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes derInt(const BIGNUM* b) {
  Bytes v(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0);
  return der(0x02, v);
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Parses the integers of a PKCS#1 private key made by OpenSSL (test side, with OpenSSL).
std::vector<Bn> keyIntegers(const Bytes& der) {
  std::vector<Bn> out;
  size_t pos = 0;
  auto len = [&](size_t& p) {
    size_t l = der[p++];
    if (l & 0x80) {
      const size_t nb = l & 0x7f;
      l = 0;
      for (size_t i = 0; i < nb; ++i) l = l << 8 | der[p++];
    }
    return l;
  };
  ++pos;  // SEQUENCE
  len(pos);
  while (pos < der.size()) {
    ++pos;  // INTEGER
    const size_t l = len(pos);
    out.emplace_back(BN_bin2bn(der.data() + pos, int(l), nullptr));
    pos += l;
  }
  return out;
}

TEST(Rsa, SignaturesVerifyWithOpenSsl) {
  TempDir dir;
  for (int bits : {1024, 2048, 1056}) {  // 1056 bits: an odd word count
    const Key key = makeKey(dir, bits, "k" + std::to_string(bits));
    auto rsa = createHostAuth("rsa");
    ASSERT_TRUE(rsa);
    ASSERT_TRUE(rsa->importPrivateKey(key.privateDer.data(), int(key.privateDer.size())));
    for (size_t len : {0u, 1u, 200u, 5000u}) {
      Bytes data(len);
      for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i * 7 + bits);
      const Bytes sig = sign(*rsa, data);
      ASSERT_EQ(sig.size(), size_t(bits / 8)) << bits;
      EXPECT_TRUE(opensslVerifies(dir, key, data, sig)) << bits << " bits, " << len << " bytes";
      if (len == 1) {  // the oracle itself refuses a damaged signature
        Bytes bad = sig;
        bad[3] ^= 0x10;
        EXPECT_FALSE(opensslVerifies(dir, key, data, bad));
      }
      // Our own verifier with the public key accepts it too, and the private-key object
      // can verify as well.
      KTLCrypto_RSA pub;
      ASSERT_TRUE(pub.importPublicKey(key.publicDer.data(), int(key.publicDer.size())));
      EXPECT_TRUE(verify(pub, data, sig));
      EXPECT_TRUE(verify(*rsa, data, sig));
      Bytes other = data;
      other.push_back(1);
      EXPECT_FALSE(verify(pub, other, sig));
    }
  }
}

// A signature taken after a size query (null destination) is the same as without one,
// and signing twice gives the same bytes (PKCS#1 v1.5 is deterministic).
TEST(Rsa, SizeQueryAndCapacity) {
  TempDir dir;
  const Key key = makeKey(dir, 1024, "k");
  KTLCrypto_RSA rsa;
  EXPECT_EQ(rsa.signHash(nullptr, 0), -1) << "no key yet";
  ASSERT_TRUE(rsa.importPrivateKey(key.privateDer.data(), int(key.privateDer.size())));
  EXPECT_EQ(rsa.modulusBits(), 1024);
  rsa.hashReset();
  rsa.hashUpdate(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(rsa.signHash(nullptr, 0), 128);
  uint8_t sig[128], again[128];
  EXPECT_EQ(rsa.signHash(sig, 127), -1);
  EXPECT_EQ(rsa.signHash(sig, 128), 128);
  EXPECT_EQ(rsa.signHash(again, 128), 128);
  EXPECT_EQ(0, memcmp(sig, again, 128));
  EXPECT_TRUE(rsa.verifyHash(sig, 128));
  EXPECT_TRUE(rsa.verifyHash(sig, 129)) << "bytes after k are ignored";
  EXPECT_FALSE(rsa.verifyHash(sig, 127));
}

// Signatures whose encoding is wrong in one place are refused: made with the raw private
// operation of OpenSSL on a hand-built encoded message.
TEST(Rsa, VerifyRefusesBadEncodings) {
  TempDir dir;
  const Key key = makeKey(dir, 1024, "k");
  auto ints = keyIntegers(key.privateDer);
  ASSERT_EQ(ints.size(), 9u);
  const BIGNUM* n = ints[1].get();
  const BIGNUM* d = ints[3].get();
  KTLCrypto_RSA pub;
  ASSERT_TRUE(pub.importPublicKey(key.publicDer.data(), int(key.publicDer.size())));
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  uint8_t digest[20];
  SHA1(data.data(), data.size(), digest);
  const uint8_t prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  auto good = [&]() {
    Bytes em(128, 0xFF);
    em[0] = 0;
    em[1] = 1;
    em[128 - 36] = 0;
    std::copy(prefix, prefix + 15, em.begin() + 128 - 35);
    std::copy(digest, digest + 20, em.begin() + 128 - 20);
    return em;
  };
  // Little-endian signature of an encoded message.
  auto rawSign = [&](const Bytes& em) {
    Bn m(BN_bin2bn(em.data(), int(em.size()), nullptr)), s(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(s.get(), m.get(), d, n, ctx);
    BN_CTX_free(ctx);
    Bytes sig(128);
    BN_bn2lebinpad(s.get(), sig.data(), 128);
    return sig;
  };
  EXPECT_TRUE(verify(pub, data, rawSign(good())));
  struct Case {
    const char* what;
    size_t index;
    uint8_t value;
  } cases[] = {
      {"leading byte", 0, 0x01},       {"block type", 1, 0x02},
      {"padding byte", 50, 0xFE},      {"separator 0x01", 128 - 36, 0x01},
      {"prefix byte", 128 - 30, 0x00}, {"digest byte", 127, uint8_t(digest[19] ^ 1)},
  };
  for (const auto& c : cases) {
    Bytes em = good();
    em[c.index] = c.value;
    EXPECT_FALSE(verify(pub, data, rawSign(em))) << c.what;
  }
}

// A key whose first prime is the smaller one still signs correctly by the CRT.
TEST(Rsa, CrtSigningWithSmallerFirstPrime) {
  TempDir dir;
  const Key key = makeKey(dir, 1024, "k");
  auto i = keyIntegers(key.privateDer);
  ASSERT_EQ(i.size(), 9u);
  // Swap the primes and their exponents; the coefficient becomes p^-1 mod q.
  BN_CTX* ctx = BN_CTX_new();
  Bn coeff(BN_mod_inverse(nullptr, i[4].get(), i[5].get(), ctx));
  BN_CTX_free(ctx);
  ASSERT_LT(BN_cmp(i[5].get(), i[4].get()), 0) << "openssl puts the larger prime first";
  const Bytes swapped =
      der(0x30, cat({derInt(i[0].get()), derInt(i[1].get()), derInt(i[2].get()), derInt(i[3].get()),
                     derInt(i[5].get()), derInt(i[4].get()), derInt(i[7].get()), derInt(i[6].get()),
                     derInt(coeff.get())}));
  KTLCrypto_RSA rsa, original;
  ASSERT_TRUE(rsa.importPrivateKey(swapped.data(), int(swapped.size())));
  ASSERT_TRUE(original.importPrivateKey(key.privateDer.data(), int(key.privateDer.size())));
  const Bytes data = {1, 2, 3, 4};
  const Bytes sig = sign(rsa, data);
  EXPECT_EQ(sig, sign(original, data));
  EXPECT_TRUE(opensslVerifies(dir, key, data, sig));
}

// Import refusals: each malformed key leaves the object without a key.
TEST(Rsa, ImportRefusesMalformedKeys) {
  TempDir dir;
  const Key key = makeKey(dir, 1024, "k");
  auto i = keyIntegers(key.privateDer);
  ASSERT_EQ(i.size(), 9u);
  auto priv = [&](const std::vector<const BIGNUM*>& v) {
    Bytes content;
    for (const BIGNUM* b : v) {
      Bytes one = derInt(b);
      content.insert(content.end(), one.begin(), one.end());
    }
    return der(0x30, content);
  };
  std::vector<const BIGNUM*> all;
  for (auto& b : i) all.push_back(b.get());
  Bn even(BN_dup(i[1].get()));
  BN_add_word(even.get(), 1);
  Bn big(BN_new());
  BN_set_bit(big.get(), 600);  // a prime-sized field of more than half the modulus' bits

  KTLCrypto_RSA rsa;
  ASSERT_TRUE(rsa.importPrivateKey(priv(all).data(), int(priv(all).size())));

  struct Case {
    const char* what;
    Bytes der;
  };
  std::vector<Case> cases;
  {
    auto v = all;
    v[1] = even.get();
    cases.push_back({"even modulus", priv(v)});
  }
  {
    auto v = all;
    v[4] = big.get();
    cases.push_back({"prime wider than half the modulus", priv(v)});
  }
  {
    auto v = all;
    v.pop_back();
    cases.push_back({"coefficient missing", priv(v)});
  }
  {
    Bytes d = priv(all);
    d[0] = 0x31;
    cases.push_back({"SET instead of SEQUENCE", d});
  }
  {
    Bytes d = priv(all);
    // 30 82 LL LL -> 30 83 00 LL LL: three length bytes are not accepted.
    ASSERT_EQ(d[1], 0x82);
    d.insert(d.begin() + 2, 0x00);
    d[1] = 0x83;
    cases.push_back({"three length bytes", d});
  }
  {
    Bytes d = priv(all);
    d.resize(d.size() - 10);
    cases.push_back({"truncated", d});
  }
  {
    // Negative modulus: an INTEGER whose first content byte has its top bit set.
    Bytes v(128, 0x80);
    Bytes d = der(0x30, cat({derInt(i[0].get()), der(0x02, v)}));
    cases.push_back({"negative integer", d});
  }
  for (const auto& c : cases) {
    EXPECT_FALSE(rsa.importPrivateKey(c.der.data(), int(c.der.size()))) << c.what;
    EXPECT_EQ(rsa.signHash(nullptr, 0), -1) << c.what << ": no key must be left";
  }

  // Public keys: an exponent longer than the modulus, a wrong algorithm, a good one.
  const Bytes oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  const Bytes null = {0x05, 0x00};
  auto spki = [&](const BIGNUM* n, const BIGNUM* e, const Bytes& alg) {
    Bytes bits = cat({{0x00}, der(0x30, cat({derInt(n), derInt(e)}))});
    return der(0x30, cat({der(0x30, cat({alg, null})), der(0x03, bits)}));
  };
  Bn small(BN_new());
  BN_set_word(small.get(), 0xffffff);  // odd, 24 bits
  KTLCrypto_RSA pub;
  const Bytes goodPub = spki(i[1].get(), i[2].get(), oid);
  EXPECT_EQ(goodPub, key.publicDer) << "the writer matches OpenSSL's encoding";
  EXPECT_TRUE(pub.importPublicKey(goodPub.data(), int(goodPub.size())));
  Bytes p1 = spki(small.get(), i[1].get(), oid);
  EXPECT_FALSE(pub.importPublicKey(p1.data(), int(p1.size()))) << "exponent longer than modulus";
  Bytes badOid = oid;
  badOid[10] = 0x05;  // sha1WithRSAEncryption is not a key algorithm
  Bytes p2 = spki(i[1].get(), i[2].get(), badOid);
  EXPECT_FALSE(pub.importPublicKey(p2.data(), int(p2.size())));
  EXPECT_FALSE(pub.verifyHash(Bytes(128).data(), 128));
  EXPECT_FALSE(pub.importPublicKey(key.privateDer.data(), int(key.privateDer.size())));
  EXPECT_FALSE(pub.importPublicKey(nullptr, 10));
}

// A PKCS#1 private key from fresh primes of the given sizes (e = 65537).
Bytes handMadeKey(int pBits, int qBits, Bn* modulus) {
  BN_CTX* ctx = BN_CTX_new();
  Bn p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), phi(BN_new()), p1(BN_new()), q1(BN_new());
  EXPECT_EQ(BN_generate_prime_ex(p.get(), pBits, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(BN_generate_prime_ex(q.get(), qBits, 0, nullptr, nullptr, nullptr), 1);
  BN_mul(n.get(), p.get(), q.get(), ctx);
  BN_copy(p1.get(), p.get());
  BN_sub_word(p1.get(), 1);
  BN_copy(q1.get(), q.get());
  BN_sub_word(q1.get(), 1);
  BN_mul(phi.get(), p1.get(), q1.get(), ctx);
  BN_set_word(e.get(), 65537);
  Bn d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx));
  EXPECT_TRUE(d);
  Bn dp(BN_new()), dq(BN_new());
  BN_mod(dp.get(), d.get(), p1.get(), ctx);
  BN_mod(dq.get(), d.get(), q1.get(), ctx);
  Bn qinv(BN_mod_inverse(nullptr, q.get(), p.get(), ctx));
  BN_CTX_free(ctx);
  Bn zero(BN_new());
  BN_zero(zero.get());
  if (modulus != nullptr) modulus->reset(BN_dup(n.get()));
  return der(0x30, cat({derInt(zero.get()), derInt(n.get()), derInt(e.get()), derInt(d.get()),
                        derInt(p.get()), derInt(q.get()), derInt(dp.get()), derInt(dq.get()),
                        derInt(qinv.get())}));
}

// A modulus too short for the SHA-1 encoding with its 8 padding bytes (under 46 bytes)
// neither signs nor verifies, instead of writing a padding of negative length.
TEST(Rsa, ModulusTooShortForTheEncoding) {
  const Bytes key = handMadeKey(176, 176, nullptr);  // about 352 bits: k = 44
  KTLCrypto_RSA rsa;
  ASSERT_TRUE(rsa.importPrivateKey(key.data(), int(key.size())));
  ASSERT_LT((rsa.modulusBits() + 7) / 8, 46);
  rsa.hashReset();
  EXPECT_EQ(rsa.signHash(nullptr, 0), -1);
  Bytes sig(64, 1);
  EXPECT_EQ(rsa.signHash(sig.data(), 64), -1);
  EXPECT_FALSE(rsa.verifyHash(sig.data(), 64));
}

// s + n is the same residue as a good signature s but not a signature representative.
// The modulus is kept below 2^1021 so that s + n still fits the 128 bytes.
TEST(Rsa, SignatureNotBelowModulusIsRefused) {
  Bn n(nullptr);
  const Bytes key = handMadeKey(508, 512, &n);
  KTLCrypto_RSA rsa;
  ASSERT_TRUE(rsa.importPrivateKey(key.data(), int(key.size())));
  ASSERT_EQ((rsa.modulusBits() + 7) / 8, 128);
  const Bytes data = {'x', 'y'};
  Bytes sig = sign(rsa, data);
  ASSERT_TRUE(verify(rsa, data, sig));
  Bn s(BN_lebin2bn(sig.data(), 128, nullptr));
  BN_add(s.get(), s.get(), n.get());
  ASSERT_EQ(BN_bn2lebinpad(s.get(), sig.data(), 128), 128);
  EXPECT_FALSE(verify(rsa, data, sig));
}


// --- Blinding: the private power is taken of a blinded value drawn from the random source.

// What the scripted source hands out, one draw per call: a number, big-endian, zero-extended
// at the front to the length asked for.
std::deque<Bytes> g_draws;
int g_drawCalls = 0;
int scriptedSource(uint8_t* buffer, int length) {
  ++g_drawCalls;
  if (g_draws.empty()) return -1;
  Bytes b = g_draws.front();
  g_draws.pop_front();
  if (b.size() > size_t(length)) return -1;
  std::fill(buffer, buffer + length, 0);
  std::copy(b.begin(), b.end(), buffer + (size_t(length) - b.size()));
  return length;
}

class RsaBlinding : public ::testing::Test {
 protected:
  void SetUp() override {
    g_draws.clear();
    g_drawCalls = 0;
    setRandomSourceForTesting(scriptedSource);
  }
  void TearDown() override { setRandomSourceForTesting(nullptr); }
  TempDir dir;
};

// Whatever blinding value is drawn, the signature is the one PKCS#1 v1.5 defines (the same
// bytes every time, and OpenSSL accepts them); without random bytes there is no signature.
TEST_F(RsaBlinding, EveryBlindingValueGivesTheSameSignature) {
  const Key key = makeKey(dir, 1024, "k");
  auto i = keyIntegers(key.privateDer);
  ASSERT_EQ(i.size(), 9u);
  // The same key without its CRT values: the private power and the inverse of the
  // blinding value then go through d.
  const Bn zero(BN_new());
  BN_zero(zero.get());
  const Bytes plain =
      der(0x30, cat({derInt(i[0].get()), derInt(i[1].get()), derInt(i[2].get()), derInt(i[3].get()),
                     derInt(zero.get()), derInt(zero.get()), derInt(zero.get()), derInt(zero.get()),
                     derInt(zero.get())}));
  for (const Bytes* form : {&key.privateDer, &plain}) {
    KTLCrypto_RSA rsa;
    ASSERT_TRUE(rsa.importPrivateKey(form->data(), int(form->size())));
    const Bytes data = {9, 8, 7};
    g_draws.clear();
    rsa.hashReset();
    rsa.hashUpdate(data.data(), int(data.size()));
    uint8_t none[128];
    EXPECT_EQ(rsa.signHash(none, 128), -1) << "no random bytes: no signature";
    EXPECT_GE(g_drawCalls, 1);

    Bytes first;
    for (const Bytes& r : {Bytes{0x02}, Bytes(128, 0xff), Bytes{0x12, 0x34, 0x56}, Bytes(16, 0x80)}) {
      g_draws = {r};
      const Bytes sig = sign(rsa, data);
      if (first.empty()) first = sig;
      EXPECT_EQ(sig, first);
    }
    EXPECT_TRUE(opensslVerifies(dir, key, data, first));
    // 0 and 1 blind nothing: they are drawn again.
    g_draws = {Bytes(128, 0), Bytes{1}, Bytes{0x33}};
    g_drawCalls = 0;
    EXPECT_EQ(sign(rsa, data), first);
    EXPECT_EQ(g_drawCalls, 3);
    // Nothing but unusable values: no signature after a few draws.
    g_draws = {Bytes(128, 0), Bytes(128, 0), Bytes(128, 0), Bytes(128, 0), Bytes(128, 0)};
    rsa.hashReset();
    rsa.hashUpdate(data.data(), int(data.size()));
    EXPECT_EQ(rsa.signHash(none, 128), -1);
  }
}

}  // namespace
