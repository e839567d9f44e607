/*
 * Builds the constant step tables and wraps each one with its length as a script for do_request.
 * Most scripts select the meter, ask for one thing and close with END; the archive scripts split
 * that sequence, so positioning, reading and closing are separate batches run one after another.
 */
#include "vistpoller/vist/VistSteps.h"

// rows must be the array itself, not a pointer, for sizeof to give the step count.
#define VIST_SCRIPT(name, rows) const VistScript name = {rows, static_cast<int>(sizeof rows / sizeof rows[0])}

namespace {

// %s reads up to white space, so "HL0[1:2]{NAME=ABC}>" yields "ABC}>" as its third field. The
// count is still 3, and checkTextReply tests the closing "}>" on the raw bytes.
const char kNameReply[] = "HL0[%d:%d]{NAME=%s}>";
// Converts just the two bracket numbers, so "HL0[1:2]{E:CMD}>" also gives two fields; the
// error-body test is what refuses it.
const char kOkReply[] = "HL0[%d:%d]{OK}>";

// The two steps that open nearly every script: call the meter, select the virtual device.
#define VIST_CALL(name) {name, "CALL %d\r", kArgDevice, 0, kNameReply, -1, 0, 3, 0}
#define VIST_VDN(name) {name, "VDN %d\r", kArgVirtDev, 0, kNameReply, 1, 'n', 3, 0}
// The empty format and zero field count are not consulted, as send_request returns false for END
// before any check.
#define VIST_END(name) {name, "END\r", 0, 0, "", -1, 0, 0, 0}
#define VIST_BINARY(name, request, type, kind) {name, request, 0, 1, "", -1, kind, 0, type}

const VISTRequestStep kArchiveHeader[] = {
    VIST_CALL("Archive Header"),
    VIST_VDN("Archive Header"),
    VIST_BINARY("Archive Header", "/ARC/DLD H\r", 20, 0),
    VIST_END("Archive Header"),
};
const VISTRequestStep kArchiveSetPosData[] = {
    VIST_CALL("Archive Set Pos Data"),
    VIST_VDN("Archive Set Pos Data"),
    {"Archive Set Pos Data", "/ARC/DLD SET %d\r", kArgRecCount, 0, kOkReply, 0, 'k', 2, 0},
};
const VISTRequestStep kArchiveSetOldPosition[] = {
    VIST_CALL("Archive Old Pos"),
    VIST_VDN("Archive Old Pos"),
    {"Archive Old Pos", "/ARC/DLD OLD\r", 0, 0, kOkReply, 0, 'k', 2, 0},
};
// This and the next two send no CALL or VDN, so they rely on an earlier script that left the meter
// and virtual device selected, such as the two above, which omit END.
const VISTRequestStep kArchiveNext[] = {VIST_BINARY("ArchiveNext", "/ARC/DLD +\r", 21, 'k')};
const VISTRequestStep kArchivePrev[] = {VIST_BINARY("ArchivePrev", "/ARC/DLD -\r", 21, 'k')};
const VISTRequestStep kArchiveCurrentData[] = {VIST_BINARY("ArchiveCurrent", "/ARC/DLD =\r", 21, 'k')};
const VISTRequestStep kArchiveEnd[] = {VIST_END("ArchiveH")};
// With minFields 0, a reply passes without the bracket numbers if it ends in "}>" and holds no
// error body.
const VISTRequestStep kReturnText[] = {{"Return .", ".\r", 0, 0, kOkReply, -1, 0, 0, 0}};

const VISTRequestStep kDevCRC[] = {
    VIST_CALL("reqDevCRC"),
    {"reqDevCRC", "VER\r", 0, 0, "HL0[%d:%d]{VER=%d}>", 2, 'i', 3, 0},
    VIST_END("reqDevCRC"),
};
const VISTRequestStep kVirtDevCnt[] = {
    VIST_CALL("VirtDevCnt"),
    {"VirtDevCnt", "VDC\r", 0, 0, "HL0[%d:%d]{VDC=%d}>", 2, 'i', 3, 0},
    VIST_END("VirtDevCnt"),
};
const VISTRequestStep kDevSpecials[] = {
    VIST_CALL("VirtDevSpc"),
    VIST_BINARY("VirtDevSpc", "/SYS SPC 0\r", 30, 0),
    VIST_END("VirtDevSpc"),
};

#define VIST_VIRTDEV_SCRIPT(table, name, request, type) \
  const VISTRequestStep table[] = {VIST_CALL(name), VIST_VDN(name), VIST_BINARY(name, request, type, 0), VIST_END(name)}

VIST_VIRTDEV_SCRIPT(kVirtDevSpc, "VirtDevSpc", "/SYS SPC 1\r", 31);
VIST_VIRTDEV_SCRIPT(kVirtDevCfg, "VirtDevSpc", "/SYS CFG 1\r", 33);
VIST_VIRTDEV_SCRIPT(kMomentG, "MomentG", "/MON G\r", 10);
VIST_VIRTDEV_SCRIPT(kMomentTG, "MomentG", "/MON TG\r", 12);
VIST_VIRTDEV_SCRIPT(kMomentC, "MomentC", "/MON C\r", 11);

}  // namespace

VIST_SCRIPT(reqArchiveHeader, kArchiveHeader);
VIST_SCRIPT(reqArchiveSetPosData, kArchiveSetPosData);
VIST_SCRIPT(reqArchiveSetOldPosition, kArchiveSetOldPosition);
VIST_SCRIPT(reqArchiveNext, kArchiveNext);
VIST_SCRIPT(reqArchivePrev, kArchivePrev);
VIST_SCRIPT(reqArchiveCurrentData, kArchiveCurrentData);
VIST_SCRIPT(reqArchiveEnd, kArchiveEnd);
VIST_SCRIPT(reqReturnText, kReturnText);
VIST_SCRIPT(reqDevCRC, kDevCRC);
VIST_SCRIPT(reqVirtDevCnt, kVirtDevCnt);
VIST_SCRIPT(reqDevSpecials, kDevSpecials);
VIST_SCRIPT(reqVirtDevSpc, kVirtDevSpc);
VIST_SCRIPT(reqVirtDevCfg, kVirtDevCfg);
VIST_SCRIPT(reqMomentG, kMomentG);
VIST_SCRIPT(reqMomentTG, kMomentTG);
VIST_SCRIPT(reqMomentC, kMomentC);

const char* const kArchiveHeaderCodes[8] = {"A1", "A4", "A6", "A8", "A10", "A12", "A14", "A16"};
// Not in numeric order, A20 to A22 standing before A17; sorting would change the sequence the
// integrity check takes.
const char* const kArchiveRecordCodes[20] = {"A2",  "A3",  "A5",  "A7",  "A9",  "A11", "A13",
                                              "A15", "A20", "A21", "A22", "A17", "A18", "A19",
                                              "A28", "A25", "A26", "A27", "A24", "A23"};
