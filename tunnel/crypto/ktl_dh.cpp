#include "tunnel/crypto/ktl_dh.h"

const uint32_t kKtlDhPrime[32] = {};

KTLCrypto_DH::~KTLCrypto_DH() {}
int KTLCrypto_DH::publicValue(uint8_t*, int) { return -1; }
bool KTLCrypto_DH::computeShared(const uint8_t*, int) { return false; }
bool KTLCrypto_DH::absorbTranscript(const uint8_t*, int, const uint8_t*, int) { return false; }
bool KTLCrypto_DH::deriveKey(int, const char*, uint8_t*, int) { return false; }
