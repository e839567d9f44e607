#include "tunnel/crypto/bignum.h"

int BnBitLength(const uint32_t*, int) { return 0; }
int BnIsZero(const uint32_t*, int) { return 1; }
int BnCompare(const uint32_t*, const uint32_t*, int) { return 0; }
uint32_t BnAdd(uint32_t*, const uint32_t*, int) { return 0; }
uint32_t BnSub(uint32_t*, const uint32_t*, int) { return 0; }
uint32_t BnAddWord(uint32_t*, int, uint32_t) { return 0; }
uint32_t BnShiftLeft(uint32_t*, int, int) { return 0; }
uint32_t BnShiftRight(uint32_t*, int, int) { return 0; }
uint64_t BnDivWide(uint64_t, uint32_t, uint32_t*) { return 0; }
void BnMulWide(uint32_t, uint32_t, uint32_t*) {}
uint32_t BnMulWord(const uint32_t*, int, uint32_t, uint32_t*) { return 0; }
uint32_t BnMulAddWord(const uint32_t*, int, uint32_t, uint32_t*) { return 0; }
uint32_t BnMulSubWord(const uint32_t*, int, uint32_t, uint32_t*) { return 0; }
void BnMul(const uint32_t*, int, const uint32_t*, int, uint32_t*) {}
int BnDivWord(uint32_t*, int, uint32_t, uint32_t*, uint32_t*) { return 0; }
int BnDivMod(uint32_t*, int, uint32_t*, int, uint32_t*, uint32_t*) { return 0; }
uint32_t BnInverse32(uint32_t) { return 0; }
void BnMontConstant(const uint32_t*, uint32_t*) {}
void BnMontReduce(uint32_t*, const uint32_t*, int, uint32_t) {}
void BnToMont(const uint32_t*, uint32_t*, int, uint32_t*) {}
int BnModExp(const uint32_t*, const uint32_t*, int, const uint32_t*, int, uint32_t*) { return 0; }
int BnPowerOfTwoMod(const uint32_t*, int, const uint32_t*, int, uint32_t*) { return 0; }
int BnModExpCrt(const uint32_t*, int, const uint32_t*, const uint32_t*, const uint32_t*,
                const uint32_t*, const uint32_t*, uint32_t*) { return 0; }
int BnWindowWidth(int) { return 1; }
int BnWindowPrepare(const uint32_t*, const uint32_t*, int, const uint32_t*, int, BnWindowTable*,
                    uint32_t, uint32_t*) { return 0; }
void BnWindowRelease(BnWindowTable*) {}
