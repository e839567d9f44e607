// Names of the SA-94 meter's values: the map from archive-code index to archive parameter
// code, and the rules that turn the placeholder names "T3", "p1", "p2", "p3" of the
// parameter tables into item names and archive codes by firmware id and status byte.
//
// The status byte handed in is the meter's status byte with bit 7 cleared. The rules
// change the caller's copy of a name; the shared tables are never rewritten, so every read
// resolves by the status of that read. Pure functions; ArchiveCodes is built before main
// and only read afterwards.
#pragma once

#include <map>
#include <string>

namespace sa94 {

enum ArchiveKind { HOURLY_DB = 0, DAILY_DB = 1, ERROR_DB = 4 };

// 0..55: "A1".."A56" with "_A20", "_A21", "_A48", "_A49" at 19, 20, 47, 48; 56: "X".
void buildArchiveCodeMap(std::map<int, std::string>& codes);
const std::map<int, std::string>& ArchiveCodes();

// "T3" becomes "" when status bit 0x04 is clear; above firmware 13 "p1"/"p2" become
// "IQ1"/"IQ2" with bits 0x04 and 0x40 both set, else "IM1"/"IM2", and "p3" becomes "IM3"
// with any of 0x02, 0x08, 0x20 set, else "IQ3".
void renameCurrentParam(std::string& name, int firmwareId, unsigned status);
// Above firmware 13, for the hourly and daily kinds: "p1", "p2", "p3" become the archive
// codes of the same choice ("A6"/"A12", "A8"/"A14", "A16"/"A10"; daily 28 further on).
void chooseArchiveCode(int archiveKind, std::string& name, int firmwareId, unsigned status);

inline void resolveCurrentName(std::string& name, int firmwareId, unsigned status) {
  renameCurrentParam(name, firmwareId, status);
}
inline void resolveArchiveName(int archiveKind, std::string& name, int firmwareId, unsigned status) {
  chooseArchiveCode(archiveKind, name, firmwareId, status);
}

}  // namespace sa94
