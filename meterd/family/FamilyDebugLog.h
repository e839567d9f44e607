// The two debug files of each make of the low-level connector family, under
// /mnt/storage (CTL_ROOT in front): a hex-dump file that a driver appends frames to on
// purpose, and an error log with one line per answer a link layer or cursor refused.
//
// Both writers append without a shell and without locks (each driver thread writes only
// its own make's files, and O_APPEND keeps whole writes together), then remove the file
// once it has grown past kMaxBytes, so that the next write starts a new one. A file that
// cannot be opened is skipped silently: the debug files never stop a poll.
//
// The error line carries the local time as the plain fields of the broken-down time
// ("117-5-3 9:4:7" for 3 June 2017, 09:04:07); SetClock lets tests fix that time.
#pragma once

#include <ctime>
#include <functional>
#include <string>

enum class FamilyMake { OMEGATR, VKT9, VKT7, TTRTV7, MTR06, TM3E };

namespace familylog {

const long kMaxBytes = 5242880;

// "/mnt/storage/MTR06log.log" and the like, before syspaths.
const char* DumpFile(FamilyMake make);
const char* ErrorFile(FamilyMake make);
// The link-layer class name the error line quotes ("CMTR06LowLevelConnector").
const char* LinkClassName(FamilyMake make);

// Caption, newline, every byte as "0x%02X ", two newlines.
void AppendDump(FamilyMake make, const unsigned char* data, int len, const std::string& caption);

// One error line. `packetType` is written only for VKT-7 (its second argument).
void AppendError(FamilyMake make, int code, int packetType, int function, const char* name);

// The clock of the error lines (default: time(nullptr)).
void SetClock(std::function<time_t()> now);

}  // namespace familylog

// The error-log writers under the names the link layers, cursors and drivers use.
void COMEGATRfuncWriteLog(int code, int reserved, int function, const char* name);
void CVKT9funcWriteLog(int code, int reserved, int function, const char* name);
void funcWriteLog(int code, int packetType, int function, const char* name);  // VKT-7
void CTTRTV7funcWriteLog(int code, int reserved, int function, const char* name);
void CMTR06funcWriteLog(int code, int reserved, int function, const char* name);
void CTM3EfuncWriteLog(int code, int reserved, int function, const char* name);
