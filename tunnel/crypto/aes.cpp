#include "tunnel/crypto/aes.h"

void AesInitTables() {}
AesKey* AesCreateKey(const uint8_t*, int) { return nullptr; }
void AesEncryptBlock(const AesKey*, const uint8_t*, uint8_t*) {}
void AesFreeKey(AesKey*) {}
