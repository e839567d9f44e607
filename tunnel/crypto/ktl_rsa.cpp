#include "tunnel/crypto/ktl_rsa.h"

KTLCrypto_RSA::KTLCrypto_RSA() {}
KTLCrypto_RSA::~KTLCrypto_RSA() {}
bool KTLCrypto_RSA::importPublicKey(const uint8_t*, int) { return false; }
bool KTLCrypto_RSA::importPrivateKey(const uint8_t*, int) { return false; }
void KTLCrypto_RSA::hashReset() {}
void KTLCrypto_RSA::hashUpdate(const uint8_t*, int) {}
int KTLCrypto_RSA::signHash(uint8_t*, int) { return -1; }
bool KTLCrypto_RSA::verifyHash(const uint8_t*, int) { return false; }
void KTLCrypto_RSA::clearKey() {}
