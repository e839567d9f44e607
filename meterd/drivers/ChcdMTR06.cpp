// The MTR-06 make: three heat systems, its unit table and texts. An MTR-06 whose
// statistics version looks like a TM-3E's (0x4x) is only logged; an archive failure ends
// with a new CDisconnectException after the records read so far are written.
#include "meterd/drivers/ChcdMTR06.h"

#include "meterd/daemon/DriverRegistry.h"

namespace {
const EskoArchLayout s_ArchTSSettings = MakeEskoArchLayout(3);

const EskoMakeTable kMTR06 = {
    "Chcd_MTR06",
    "CHcdMTR06",
    "",
    "MTR06OPCQuality",
    3,
    "МТР-06",
    false,
    "%sInit:Statistics ver is wrong for addr %u: x%x, is this TM-3E ???\r\n",
    false,
    true,
    false,
    UnitTable::MTR06,
    s_ArchTSSettings.rows,
    255,  // the address byte of the frame
};
}  // namespace

const EskoMakeTable& MTR06Make::Table() { return kMTR06; }

namespace {
const RegisterDriver kRegistration({"Chcd_MTR06", {{3, "esko-mtr-06", KeyMatch::Whole}}, &NewDriver<Chcd_MTR06>});
}  // namespace
