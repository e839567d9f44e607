// ESKO TM-3E: two heat systems, statistics version 0x41, firmware "1.0".
#include "standins/metersim/esko_family.h"

namespace metersim {
extern const EskoTable kEskoTm3;
const EskoTable kEskoTm3 = {"esko-tm3", 2, 0x41, "1.0", 30300000};
}  // namespace metersim
