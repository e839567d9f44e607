// Speed of the tunnel's own cryptography.
//
// Seal/open of 64-byte, 1-kB and 64000-byte messages with our AES-GCM and with OpenSSL's
// EVP AES-128-GCM (same IV, additional data and 12-byte tag); run once as is and once with
// OPENSSL_ia32cap set to turn off OpenSSL's hardware AES (see FIGURES.md). Plus the crypto
// cost of one full handshake (both sides' Diffie-Hellman, key derivation, cipher set-up,
// RSA-1024 signature and its check).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "tunnel/crypto/ktl_aesgcm.h"
#include "tunnel/crypto/ktl_dh.h"
#include "tunnel/crypto/ktl_rsa.h"

namespace {

// Measures sealing and opening with the tunnel's cipher beside the same work through EVP, then a
// whole key exchange with signature, then its expensive steps singly. The seal and open benchmarks
// take the message length as their argument and report bytes processed, so the two implementations
// compare as throughput. Key import, and in the opening benchmarks the sealing of the input,
// happen before the timed loop. A tag or signature that fails its check turns the run into an
// error instead of a figure.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds the 12-byte IV from the id and the sequence number, both least significant byte first: id
// 7 and seq 1 give 07 00 00 00 01 00 00 00 00 00 00 00.
void ivBytes(uint32_t id, uint64_t seq, uint8_t* iv) {
  for (int i = 0; i < 4; ++i) iv[i] = uint8_t(id >> (8 * i));
  for (int i = 0; i < 8; ++i) iv[4 + i] = uint8_t(seq >> (8 * i));
}

void OursSeal(benchmark::State& state) {
  const int n = int(state.range(0));
  // The 12 extra bytes hold the tag, written straight after the message.
  std::vector<uint8_t> buf(size_t(n) + 12, 0x42);
  KTLCrypto_AESGCM c;
  c.setRawKey(kKey, kKtlDirectionSend);
  uint64_t seq = 0;
  for (auto _ : state) {
    // The sequence number goes up before use, so the IVs start at 1 and none repeats under the
    // key. The data is encrypted in place, so a pass takes the previous pass's ciphertext as its
    // input.
    c.setIv(7, ++seq);
    c.crypt(buf.data(), n, buf.data(), n);
    c.writeTag(buf.data() + n, 12);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// Opening as the receive path does it: the first 8 bytes, then the rest, then the tag.
void OursOpen(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<uint8_t> sealed(size_t(n) + 12, 0x42);
  KTLCrypto_AESGCM tx, rx;
  tx.setRawKey(kKey, kKtlDirectionSend);
  rx.setRawKey(kKey, kKtlDirectionReceive);
  tx.setIv(7, 1);
  tx.crypt(sealed.data(), n, sealed.data(), n);
  tx.writeTag(sealed.data() + n, 12);
  std::vector<uint8_t> buf(sealed.size());
  for (auto _ : state) {
    // Decryption is in place and destroys the ciphertext, so a fresh copy with its tag is needed
    // per pass. The copy is part of the measured time.
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    rx.setIv(7, 1);
    rx.crypt(buf.data(), 8, buf.data(), 8);
    // Continues the message where the 8-byte call stopped: for n = 64 the two calls cover 8 and 56
    // bytes. This needs n to be at least 8; the smallest registered size is 64.
    rx.crypt(buf.data() + 8, n - 8, buf.data() + 8, n - 8);
    if (!rx.checkTag(buf.data() + n, 12)) state.SkipWithError("tag");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

void OpensslSeal(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<uint8_t> buf(size_t(n) + 16, 0x42);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  uint64_t seq = 0;
  uint8_t iv[12], tag[16];
  int len;
  for (auto _ : state) {
    ivBytes(7, ++seq, iv);
    // With null cipher and key only the IV changes; the key schedule set up before the loop is
    // kept.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    // A null output pointer makes this call take the 12 IV bytes as additional data: they are
    // authenticated but not encrypted, and must go in before the message.
    EVP_EncryptUpdate(ctx, nullptr, &len, iv, 12);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), n);
    // GCM has no padding, so this adds no ciphertext, but it completes the tag, which can be
    // fetched only afterwards.
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

void OpensslOpen(benchmark::State& state) {
  const int n = int(state.range(0));
  // The message is decrypted from one buffer into the other, so the sealed input stays intact and
  // needs no copy per pass.
  std::vector<uint8_t> sealed(size_t(n), 0x42), buf(size_t(n) + 16);
  uint8_t iv[12], tag[16];
  ivBytes(7, 1, iv);
  int len;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, iv);
  EVP_EncryptUpdate(ctx, nullptr, &len, iv, 12);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, sealed.data(), n);
  EVP_EncryptFinal_ex(ctx, buf.data(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(ctx, nullptr, &len, iv, 12);
    EVP_DecryptUpdate(ctx, buf.data(), &len, sealed.data(), n);
    // Only the first 12 of the 16 tag bytes are given, so the check compares 12. The tag must be
    // set before the final call, which returns 1 only if it matches.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12, tag);
    if (EVP_DecryptFinal_ex(ctx, buf.data() + len, &len) != 1) state.SkipWithError("tag");
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

BENCHMARK(OursSeal)->Arg(64)->Arg(1024)->Arg(64000);
BENCHMARK(OpensslSeal)->Arg(64)->Arg(1024)->Arg(64000);
BENCHMARK(OursOpen)->Arg(64)->Arg(1024)->Arg(64000);
BENCHMARK(OpensslOpen)->Arg(64)->Arg(1024)->Arg(64000);

// A 1024-bit key as the tunnel uses, in the DER forms the client and server import.
struct KeyPair {
  std::vector<uint8_t> privateDer, publicDer;
  KeyPair() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    unsigned char* p = nullptr;
    // With a null pointer the encoder allocates the output itself and stores its address in p, so
    // the buffer must be released with OPENSSL_free.
    int len = i2d_PrivateKey(key, &p);
    privateDer.assign(p, p + len);
    OPENSSL_free(p);
    // Back to null so that the next call allocates again; otherwise it would write into the buffer
    // just freed.
    p = nullptr;
    len = i2d_PUBKEY(key, &p);
    publicDer.assign(p, p + len);
    OPENSSL_free(p);
    EVP_PKEY_free(key);
  }
};

// The pair is generated on the first call and shared by the RSA benchmarks. They call this before
// their loops, so key generation is not timed.
const KeyPair& keys() {
  static const KeyPair k;
  return k;
}

void Handshake(benchmark::State& state) {
  KTLCrypto_RSA clientKey, serverCheck;
  clientKey.importPrivateKey(keys().privateDer.data(), int(keys().privateDer.size()));
  serverCheck.importPublicKey(keys().publicDer.data(), int(keys().publicDer.size()));
  std::vector<uint8_t> hello(196, 1), reply(182, 2);
  for (auto _ : state) {
    KTLCrypto_DH client, server;
    uint8_t cpub[128], spub[128];
    client.publicValue(cpub, 128);
    server.publicValue(spub, 128);
    // Each side combines its own secret with the other's public value, which gives both the same
    // shared secret.
    server.computeShared(cpub, 128);
    client.computeShared(spub, 128);
    // Both sides absorb the same 54 and 68 bytes, passed in opposite order. These lengths are the
    // message sizes less 128, the size of a public value: 182 - 128 = 54 and 196 - 128 = 68.
    client.absorbTranscript(reply.data(), 54, hello.data(), 68);
    server.absorbTranscript(hello.data(), 68, reply.data(), 54);
    KTLCrypto_AESGCM ctx, crx, stx, srx;
    // Each side sets up one cipher per direction, four in all, from its own exchange object, after
    // the shared secret and transcript are in.
    ctx.setKey(&client, kKtlDirectionSend);
    crx.setKey(&client, kKtlDirectionReceive);
    stx.setKey(&server, kKtlDirectionSend);
    srx.setKey(&server, kKtlDirectionReceive);
    uint8_t sig[128];
    clientKey.hashReset();
    clientKey.hashUpdate(hello.data(), int(hello.size()));
    clientKey.hashUpdate(reply.data(), int(reply.size()));
    clientKey.signHash(sig, 128);
    // The checker must hash the same 378 bytes in the same order as the signer, or the signature
    // would not match.
    serverCheck.hashReset();
    serverCheck.hashUpdate(hello.data(), int(hello.size()));
    serverCheck.hashUpdate(reply.data(), int(reply.size()));
    if (!serverCheck.verifyHash(sig, 128)) state.SkipWithError("signature");
  }
}
BENCHMARK(Handshake)->Unit(benchmark::kMillisecond);

// The parts of the handshake, one at a time.
void DhPublicValue(benchmark::State& state) {
  uint8_t pub[128];
  for (auto _ : state) {
    KTLCrypto_DH dh;
    benchmark::DoNotOptimize(dh.publicValue(pub, 128));
  }
}
BENCHMARK(DhPublicValue)->Unit(benchmark::kMicrosecond);

void DhSharedSecret(benchmark::State& state) {
  KTLCrypto_DH peer;
  uint8_t peerPub[128], pub[128];
  peer.publicValue(peerPub, 128);
  for (auto _ : state) {
    // Making this side's own key pair is left out of the timing, so only the combination with the
    // fixed peer value is measured.
    state.PauseTiming();
    KTLCrypto_DH dh;
    dh.publicValue(pub, 128);
    state.ResumeTiming();
    benchmark::DoNotOptimize(dh.computeShared(peerPub, 128));
  }
}
BENCHMARK(DhSharedSecret)->Unit(benchmark::kMicrosecond);

void RsaSign(benchmark::State& state) {
  KTLCrypto_RSA key;
  key.importPrivateKey(keys().privateDer.data(), int(keys().privateDer.size()));
  uint8_t sig[128];
  for (auto _ : state) {
    // Starting the hash afresh makes each signature cover just the same 16 bytes.
    key.hashReset();
    key.hashUpdate(kKey, 16);
    benchmark::DoNotOptimize(key.signHash(sig, 128));
  }
}
BENCHMARK(RsaSign)->Unit(benchmark::kMicrosecond);

void RsaVerify(benchmark::State& state) {
  KTLCrypto_RSA key, pub;
  key.importPrivateKey(keys().privateDer.data(), int(keys().privateDer.size()));
  pub.importPublicKey(keys().publicDer.data(), int(keys().publicDer.size()));
  uint8_t sig[128];
  // One signature is made before the loop and checked repeatedly, so signing does not enter the
  // figure.
  key.hashReset();
  key.hashUpdate(kKey, 16);
  key.signHash(sig, 128);
  for (auto _ : state) {
    pub.hashReset();
    pub.hashUpdate(kKey, 16);
    if (!pub.verifyHash(sig, 128)) state.SkipWithError("signature");
  }
}
BENCHMARK(RsaVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
