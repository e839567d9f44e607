// The TM-3E make: two heat systems (the third block of an archive record is skipped), its
// unit table and texts. A statistics version other than 0x4x is only logged; an archive
// failure throws the caught exception again after the records read so far are written.
#include "meterd/drivers/ChcdTM3E.h"

#include "meterd/daemon/DriverRegistry.h"

namespace {
const EskoArchLayout s_ArchTSSettings = MakeEskoArchLayout(2);

const EskoMakeTable kTM3E = {
    "Chcd_TM3E",
    "CHcdTM3E",
    "Chcd_TM3E::",
    "TM3EOPCQuality",
    2,
    "ТМ-3Э",
    true,
    "%sInit:Statistics ver is wrong for addr %u: x%x, need 0x4x!!!\r\n",
    true,
    false,
    true,
    UnitTable::TM3E,
    s_ArchTSSettings.rows,
    255,  // the address byte of the frame
};
}  // namespace

const EskoMakeTable& TM3EMake::Table() { return kTM3E; }

namespace {
const RegisterDriver kRegistration({"Chcd_TM3E", {{4, "esko-tm3", KeyMatch::Whole}}, &NewDriver<Chcd_TM3E>});
}  // namespace
