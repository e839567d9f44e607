#include "tunnel/crypto/sha1.h"

Sha1Context* Sha1New() { return nullptr; }
void Sha1Reset(Sha1Context*) {}
void Sha1Update(Sha1Context*, const uint8_t*, int) {}
void Sha1Final(Sha1Context*, uint8_t*) {}
Sha1Context* Sha1Clone(const Sha1Context*) { return nullptr; }
void Sha1Free(Sha1Context*) {}
void Sha1Compress(Sha1Context*) {}
