// vistpoller's KM-5 driver on replies that come whole from the input: the reply check and
// the error-code test, the current-value pages (every gate and naming rule), the meter
// clock and record dates, the archive-record values of every model and the error byte.
// Byte 0 picks the page (mod 11), byte 1 the model (-1..7) and, bit 7 set, a "gvs" heat
// system; byte 2 the firmware version in hundredths plus bit 7 an AT-T; the rest is the
// reply. Files go under a private root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "common/syspaths.h"
#include "vistpoller/km5/KM5.h"
#include "vistpoller/km5/Km5Tables.h"

namespace {

KM5& driver() {
  static std::unique_ptr<KM5> d = [] {
    char dir[] = "/tmp/km5_reply_fuzz_XXXXXX";
    syspaths::set_root(mkdtemp(dir));
    return std::unique_ptr<KM5>(new KM5("f", false, false));
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  KM5& d = driver();
  const int page = data[0] % km5::kCurrentPageCount;
  d.model = (data[1] & 0x0F) % 9 - 1;
  d.systemTypes[0] = (data[1] & 0x80) ? "gvs" : "heat";
  d.version = static_cast<float>(data[2] & 0x7F) / 100.0f + 1.0f;
  d.isATT = (data[2] & 0x80) != 0;
  km5::CommandRecord r;
  km5::clearRecord(r);
  const uint8_t selector[1] = {km5::currentPages()[page].selector};
  km5::setCommand(r, km5::currentPages()[page].command, selector, 1);
  km5::storeReply(r, data + 3, static_cast<int>(size - 3));
  const km5::ReplyCheck check = km5::checkReply(r);
  const bool error = km5::isErrorReply(r);
  (void)check;
  (void)error;
  d.currentValues.clear();
  d.decodeCurrentPage(page, r);
  struct tm when;
  if (km5RecordTime(r, 0, &when)) mktime(&when);
  const Km5ArchiveValues values = km5ArchiveValues(d.model, (data[1] & 0x80) != 0, r);
  (void)values;
  (void)km5::dataByte(r, 0);
  (void)km5::dataU16(r, 1);
  (void)km5::dataU16(r, 21);
  return 0;
}
