#include "tunnel/crypto/random_source.h"

int readRandom(uint8_t*, int) { return -1; }
void setRandomSourceForTesting(KtlRandomSource) {}
