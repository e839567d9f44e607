/*
 * Turns a value's table name into the name it has for the current read, choosing by firmware id
 * and status bits. Live and archive values go through the same two bit tests, so p1 read live and
 * p1 from an archive fall on the same side of the choice. A name that matches no rule passes
 * through unchanged.
 */
#include "vistpoller/sa94/SA94Naming.h"

namespace sa94 {

namespace {

bool bothFlowBits(unsigned status) { return (status & 0x04) && (status & 0x40); }
bool anyHeatBit(unsigned status) { return (status & (0x02 | 0x08 | 0x20)) != 0; }

}  // namespace

void buildArchiveCodeMap(std::map<int, std::string>& codes) {
  for (int i = 0; i < 56; ++i) {
    const bool underscore = i == 19 || i == 20 || i == 47 || i == 48;
    codes[i] = (underscore ? "_A" : "A") + std::to_string(i + 1);
  }
  codes[56] = "X";
}

const std::map<int, std::string>& ArchiveCodes() {
  static const std::map<int, std::string> codes = [] {
    std::map<int, std::string> m;
    buildArchiveCodeMap(m);
    return m;
  }();
  return codes;
}

void renameCurrentParam(std::string& name, int firmwareId, unsigned status) {
  // Stands before the firmware test, so it holds for every firmware id.
  if (name == "T3" && !(status & 0x04)) name.clear();
  if (firmwareId <= 13) return;
  if (name == "p1")
    name = bothFlowBits(status) ? "IQ1" : "IM1";
  else if (name == "p2")
    name = bothFlowBits(status) ? "IQ2" : "IM2";
  else if (name == "p3")
    name = anyHeatBit(status) ? "IM3" : "IQ3";
}

void chooseArchiveCode(int archiveKind, std::string& name, int firmwareId, unsigned status) {
  if (firmwareId <= 13) return;
  if (archiveKind != HOURLY_DB && archiveKind != DAILY_DB) return;
  int index;
  if (name == "p1")
    index = bothFlowBits(status) ? 5 : 11;
  else if (name == "p2")
    index = bothFlowBits(status) ? 7 : 13;
  else if (name == "p3")
    index = anyHeatBit(status) ? 15 : 9;
  else
    return;
  // Daily codes lie 28 after the hourly ones: p1 with both flow bits set gives 5, then 33, which
  // is A34.
  if (archiveKind == DAILY_DB) index += 28;
  name = ArchiveCodes().at(index);
}

}  // namespace sa94
