#include "tunnel/crypto/ktl_aesgcm.h"

const char kKtlCipherKeyLabel[] = "ktl aes key";

KTLCrypto_AESGCM::KTLCrypto_AESGCM() {}
KTLCrypto_AESGCM::~KTLCrypto_AESGCM() {}
int KTLCrypto_AESGCM::tagLength() { return 12; }
bool KTLCrypto_AESGCM::setKey(KTLCryptoKEX*, int) { return false; }
bool KTLCrypto_AESGCM::setRawKey(const uint8_t*, int) { return false; }
void KTLCrypto_AESGCM::setIv(uint32_t, uint64_t) {}
int KTLCrypto_AESGCM::crypt(const uint8_t*, int, uint8_t*, int) { return -1; }
int KTLCrypto_AESGCM::writeTag(uint8_t*, int) { return -1; }
bool KTLCrypto_AESGCM::checkTag(const uint8_t*, int) { return false; }
void KTLCrypto_AESGCM::finish(uint8_t*) {}
void KTLCrypto_AESGCM::ghashBlock(const uint8_t*) {}
