#include "tunnel/crypto/ktl_registry.h"

int writeOffer(uint8_t*, int) { return -1; }
int negotiateAlgorithms(const uint8_t*, int*, uint8_t*, int) { return -1; }
int parseSelection(const uint8_t*, int) { return -1; }
std::unique_ptr<KTLCrypto> parseSelectionCipher(const uint8_t*, int) { return nullptr; }
std::unique_ptr<KTLCryptoHostAuth> parseSelectionHostAuth(const uint8_t*, int) { return nullptr; }
std::unique_ptr<KTLCryptoHostAuth> createHostAuth(const char*) { return nullptr; }
