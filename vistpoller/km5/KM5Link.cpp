// The KM-5 link: exchanges, retries, the identification, status, EEPROM and archive
// information queries, and the driver's bookkeeping (the points shown, state file).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/due_timer.h"
#include "base/output_files.h"
#include "common/syspaths.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5.h"
#include "vistpoller/km5/Km5Tables.h"

using namespace km5;

namespace {

// One row per archive type: the wording for the log and the age in seconds that the last granted
// check must exceed before another is granted.
struct ThresholdRow {
  const char* text;
  int64_t seconds;
};
// The row index is the archive type itself, so the order is fixed; needUpdateArchives admits only
// 0 to 4 before it indexes. A month counts as 30 days (30 * 86400 = 2592000) and a year as 360.
const ThresholdRow kUpdateThresholds[5] = {
    {"hourly.", 3600}, {"daily.", 3600}, {"monthly.", 2592000}, {"yearly.", 31104000}, {"errors.", 3600},
};

}  // namespace

std::string km5StateLine(int64_t now, const std::string& uuid, const std::string& text) {
  const time_t t = static_cast<time_t>(now);
  struct tm l;
  localtime_r(&t, &l);
  char head[64];
  std::snprintf(head, sizeof head, "[%02d.%02d.%02d %02d:%02d:%02d] [", l.tm_mday, l.tm_mon + 1, l.tm_year + 1900,
                l.tm_hour, l.tm_min, l.tm_sec);
  std::string line = head + uuid + "]  " + text + "\n";
  // The cut takes the tail, so a line that is too long loses its closing newline as well as the
  // end of the text.
  if (line.size() > 511) line.resize(511);
  return line;
}

void KM5::writeState(const std::string& text) {
  // Replaced whole, so a planted link is replaced and never followed. A failure is skipped
  // without a message: the next step writes it again.
  vistfiles::replaceTmpFile("driver." + uuid + ".state", km5StateLine(vist::now(), uuid, text));
}

void KM5::logBoth(const std::string& text) {
  messages->text(text);
  debug->text(text);
}

void KM5::exchange(const uint8_t* frame, ExchangeReply& reply) { transfer(kFrameSize, frame, reply, kReplyCapacity, pauseFlag); }

// Makes one exchange and stores what came without judging it; request() decides whether the reply
// counts. The dumps are logged for failed exchanges too.
void KM5::sendRequest(CommandRecord& r) {
  ExchangeReply reply;
  exchange(r.frame(), reply);
  // With no bytes the length is forced to 0, whatever reply.length says, so silence is stored as
  // an empty reply.
  const int n = reply.bytes.empty() ? 0 : reply.length;
  debug->line(0).put("Send request, cmd: ").put(static_cast<int>(r.command())).put(", ").put(n).put(" bytes received.").line(1);
  storeReply(r, reply.bytes.data(), n);
  debug->text("Send dump:");
  debug->dump(r.frame(), kFrameSize);
  debug->text("Recv dump:");
  debug->dump(r.reply(), static_cast<unsigned>(r.replyLength()));
}

// Sends the record until a reply passes or the error count runs out. One counter serves both
// loops: error replies at the start may reach kMaxErrorReplies, and after that every bad reply
// counts up to kMaxFailures. Ten error replies followed by eleven damaged ones thus end the
// request at the 21st exchange. With updateConnected false the Connected state is left as it was.
bool KM5::request(CommandRecord& r, bool updateConnected) {
  std::memcpy(r.bytes, netaddr, 4);
  // The order matters: the control sums cover the address just written, and the frame that goes
  // out is copied once they are in place. Retries resend this same frame.
  makeControlSum(r);
  copyFrame(r);
  int errors = 0;
  sendRequest(r);
  while (isErrorReply(r)) {
    ++errors;
    debug->line(0).put("isError, ErrorCount = ").put(errors).line(1);
    if (errors > kMaxErrorReplies) {
      debug->text("Request: Failed, but Connected = true");
      // An error reply still proves that the meter answers, so the request fails while the meter
      // counts as connected.
      if (updateConnected) setConnected(true, uuid);
      return false;
    }
    sendRequest(r);
  }
  // There is no way back to the loop above: an error reply that arrives from here on fails the
  // command check and counts towards the larger limit, which ends with Connected false.
  for (;;) {
    debug->text("Checking control sum...");
    const ReplyCheck check = checkReply(r);
    if (check == ReplyCheck::Xor) debug->text("KM5 CS1 != my CS1");
    if (check == ReplyCheck::Sum) debug->text("KM5 CS2 != my CS2");
    if (check == ReplyCheck::Command) debug->text("KM5 CMD != my CMD");
    // The length is tested as well, so an empty reply is never taken for success.
    if (check == ReplyCheck::Ok && r.replyLength() > 0) {
      debug->text("Checking control sum : success");
      break;
    }
    debug->text("Checking control sum : failure");
    ++errors;
    debug->line(0).put("Request: Failure\nError, ErrorCount = ").put(errors).line(1);
    if (errors > kMaxFailures) {
      debug->text("ErrorCount > MAX, Connected = false");
      debug->text("Requst: Failed");
      if (updateConnected) setConnected(false, uuid);
      return false;
    }
    sendRequest(r);
  }
  debug->text("Request: Success");
  if (updateConnected) setConnected(true, uuid);
  return true;
}

// Asks twice with one record: the identity reply gives the model as d4 + 1, then the version reply
// may override it by the text in d6..d9. If the second request fails, the result is false but
// model already holds the first answer. Neither request touches the Connected state.
bool KM5::getModel() {
  logBoth("Start getModel");
  CommandRecord r;
  km5::clearRecord(r);
  setCommand(r, kCmdIdentity);
  if (!request(r, false)) return false;
  model = dataByte(r, 4) + 1;
  km56i = false;
  // Only the command byte changes; request() computes the control sums anew, so the record can be
  // used again.
  r.bytes[4] = kCmdVersion;
  const bool ok = request(r, false);
  char text[5] = {};
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(dataByte(r, 6 + i));
  debug->text(std::string("raw model_type: ") + text);
  if (!ok) return false;
  if (std::memcmp(text, "KM5I", 4) == 0) {
    km56i = true;
    model = 7;
  } else if (std::memcmp(text, "ATT", 3) == 0) {
    // Three characters decide here, so the fourth may be anything. The model from d4 stands, and
    // isATT is set but not cleared by this query.
    isATT = true;
    debug->text("isATT! ");
  }
  logBoth("Model = " + std::to_string(model));
  return true;
}

// A failed request leaves the previous version in place.
bool KM5::getVersion() {
  logBoth("Start get version...");
  CommandRecord r;
  km5::clearRecord(r);
  setCommand(r, kCmdVersion);
  if (!request(r, true)) {
    messages->line(0).put("Get version: ").put(version).put(", FAIL").line(1);
    return false;
  }
  // The command echo (a tab) and d0..d3: at most five characters of a decimal number.
  char text[6] = {};
  // strtod skips the leading tab as white space and stops at the first character that is not part
  // of a number, so a tab and "2.05" give 2.05.
  for (int i = 0; i < 5; ++i) text[i] = static_cast<char>(r.reply()[4 + i]);
  version = static_cast<float>(std::strtod(text, nullptr));
  messages->line(0).put("Get version: ").put(version).line(1);
  return true;
}

// The results are cleared before the request, so a failure leaves Gstatus, Cstatus and this
// subsystem's TSMode at zero; SC keeps its last value.
bool KM5::getStatus() {
  const int s = subsystem;
  std::memset(Gstatus, 0, sizeof Gstatus);
  Cstatus = 0;
  TSMode[s] = 0;
  logBoth("Start get status..");
  CommandRecord r;
  km5::clearRecord(r);
  setCommand(r, kCmdStatus);
  if (!request(r, true)) {
    logBoth("Get status: FAIL");
    return false;
  }
  // The command echo and d0..d6; bytes not received are the record's zeros.
  std::memcpy(Gstatus, r.reply() + 4, sizeof Gstatus);
  debug->text("getStatus");
  debug->text("Recv dump:");
  debug->dump(Gstatus, sizeof Gstatus);
  for (int i = 0; i < kStatusBitCount; ++i) {
    const StatusBit& b = statusBits()[i];
    if (dataByte(r, b.dataByte) & (1u << b.bit)) Cstatus |= b.cstatus;
  }
  const uint8_t d4 = dataByte(r, 4);
  // Either of bits 2 and 3 of d4 is enough to make SC 0.
  SC = (d4 & 0x0C) ? 0 : 1;
  const uint8_t d3 = dataByte(r, 3);
  // Modes 0 to 3 pass unchanged; any higher value becomes 4.
  TSMode[s] = d3 <= 3 ? d3 : 4;
  uint64_t g = 0;
  // Gstatus is read low byte first for the log, so the command echo is the lowest byte: echo 8 and
  // d3 = 3 alone give 3 * 2^32 + 8 = 12884901896.
  for (int i = 7; i >= 0; --i) g = g << 8 | Gstatus[i];
  logBoth("Get Cstatus: " + std::to_string(Cstatus));
  logBoth("Get Gstatus: " + std::to_string(g));
  return true;
}

// Copies four bytes whatever count is, so destination must have room for four; count only goes
// into the request. The address is cut to its low eight bits. On failure destination is untouched.
bool KM5::readEEPROM(int address, int count, uint8_t* destination) {
  logBoth("Start read EEPROM");
  CommandRecord r;
  km5::clearRecord(r);
  const uint8_t data[2] = {static_cast<uint8_t>(address), static_cast<uint8_t>(count)};
  setCommand(r, kCmdEeprom, data, 2);
  if (!request(r, true)) return false;
  // A reply too short to carry the four bytes is no value.
  if (!hasData(r, 0, 4)) return false;
  std::memcpy(destination, r.reply() + kReplyHead, 4);
  return true;
}

// The first index, last index and record count sit in the same reply at data offsets 1, 11 and 21,
// so each caller sends the same request and picks its own field. Returns -1 when the request fails
// or the reply ends before the field.
int KM5::archiveInfo(int type, int field, const char* state, const char* start, const char* result) {
  writeState(state);
  const std::string archive = std::string("Archive : ") + archiveTypeName(type);
  logBoth(archive + start);
  CommandRecord r;
  km5::clearRecord(r);
  const uint8_t data[1] = {static_cast<uint8_t>(type)};
  setCommand(r, kCmdArchiveInfo, data, 1);
  if (!request(r, true)) return -1;
  const int value = dataU16(r, field);
  if (value < 0) return -1;
  logBoth(archive + result + std::to_string(value));
  // Only the record count query updates the flag file, and only after a good reply. Bit 7 of d0
  // set writes "0", clear writes "1"; the folder number counts subsystems from 1.
  if (field == 21) {
    vistfiles::tree(uuid).Replace(outfiles::MeterTree::kArchive, std::to_string(subsystem + 1) + "/tc_archives",
                                  "_EXISTS_FIRST_RECORD", (dataByte(r, 0) & 0x80) ? "0" : "1", -1, true, false);
  }
  return value;
}

int KM5::getFirstRecordIdx(int type) {
  return archiveInfo(type, 1, "get first record idx for archives", ". Get first record idx.", ". First record idx = ");
}

int KM5::getLastRecordIdx(int type) {
  return archiveInfo(type, 11, "get last record idx for archives", ". Get last record idx.", ". Last record idx = ");
}

int KM5::getRecordCount(int type) {
  return archiveInfo(type, 21, "get record count for archives", ". Get records count. ", ". Records count = ");
}

// Granting a check also records its time, so a second call straight after a true one gives false,
// whether or not the caller managed to read anything. An unknown type is granted without a stamp.
// The comparison is strict: after 3600 s an hourly check is not yet due, after 3601 s it is.
bool KM5::needUpdateArchives(int type) {
  writeState("need update archives ? ");
  const bool known = type >= 0 && type < 5;
  logBoth(std::string("Need update archives, type: ") + (known ? kUpdateThresholds[type].text : ""));
  if (!known) return true;
  int64_t& stamp = lastUpdateCheck[type][subsystem];
  const int64_t now = vist::now();
  // Due too when the board's clock was set back past the last check (base/due_timer.h).
  const bool due =
      static_cast<double>(base::SecondsSince(now, stamp)) > static_cast<double>(kUpdateThresholds[type].seconds);
  // The stamp moves only when the check is due; otherwise frequent calls would keep putting it
  // off. The log line below shows the stamp after this update.
  if (due) stamp = now;
  logBoth("Now = " + std::to_string(now) + ", last_request = " + std::to_string(stamp) + ", fRes = " +
          (due ? "1" : "0"));
  return due;
}

// The uuid is assigned first because the state file's name and line are built from it.
void KM5::setUUID(const std::string& id) {
  uuid = id;
  writeState("Set uuid");
  const int s = subsystem;
  // The points as the ledger keeps them (a meter new to it: from its files), for the health
  // of the archives before the first walk.
  last_request_DAY[s] = archivePoint(kDaily);
  last_request_HOUR[s] = archivePoint(kHourly);
  last_request_ERROR[s] = archivePoint(kErrors);
  general->text("last_request_HOUR[" + std::to_string(s) + "] = " + std::to_string(last_request_HOUR[s]));
  general->text("last_request_DAY[" + std::to_string(s) + "] = " + std::to_string(last_request_DAY[s]));
  general->text("last_request_ERROR[" + std::to_string(s) + "] = " + std::to_string(last_request_ERROR[s]));
}

// Looks at the first subsystems() entries only, so a stale false beyond them does no harm, and
// with no subsystems the answer is true.
bool KM5::is_all_archives_ok() {
  bool ok = true;
  for (int i = 0; i < subsystems(); ++i) ok = ok && archives_ok[i];
  logBoth(std::string("KM5::is_all_archives_ok, fResult = ") + (ok ? "true" : "false"));
  return ok;
}
