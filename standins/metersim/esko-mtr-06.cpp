// ESKO MTR-06: three heat systems, statistics version 0x31, firmware "105".
#include "standins/metersim/esko_family.h"

namespace metersim {
extern const EskoTable kEskoMtr06;
const EskoTable kEskoMtr06 = {"esko-mtr-06", 3, 0x31, "105", 10600000};
}  // namespace metersim
