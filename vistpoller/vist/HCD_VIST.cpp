/*
 * Sets up the driver of one meter and decides when each virtual device's archive is due. The
 * constructor readies the logger and the reply buffers whose indexes the script context carries. A
 * pass enters through run_main and goes on to runArchives, which asks needUpdateArchives per
 * device and leaves its verdicts in archiveActual for is_all_archives_ok.
 */
#include "vistpoller/vist/HCD_VIST.h"

#include <cstdio>

#include "base/due_timer.h"
#include "common/syspaths.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/VistClock.h"

HCD_VIST::HCD_VIST(const std::string& id) {
  uuid = id;
  for (double& v : valueSlots) v = 0.0;
  const int64_t now = vist::now();
  for (int64_t& t : last_hour_update) t = now - kArchiveRetryShift;
  log_.reset(new UniLog(UniLog::kToFile, syspaths::path("/tmp/uni_logs." + id + ".txt"), ""));
  archiveDateLog = [this](const std::string& text) { log_->text(text); };
  // Needs log_ already built. The class declares buffers_ after log_, so the buffers are also
  // destroyed first.
  buffers_.reset(new NamedBuffer(80, log_.get()));
  printf("VISTFunctions, pVISTdrv pointer = %p\n", static_cast<void*>(this));
  script.tempBuff = buffers_->CreateBuffer("@tempbuff", kVistBufferSize);
  script.intBuff = buffers_->CreateBuffer("@intbuff", kVistBufferSize);
  script.momBuff = buffers_->CreateBuffer("@mombuff", kVistBufferSize);
  script.archHeader = buffers_->CreateBuffer("@archheader", kVistBufferSize);
  setConnected(false, uuid);
}

HCD_VIST::~HCD_VIST() = default;

std::string HCD_VIST::getDisplayName() {
  return ("VIST(" + hcOpcName + ")").substr(0, 149);
}

// Before the device count is known (-1) the loop does not run and the answer is true.
bool HCD_VIST::is_all_archives_ok() {
  log_->text("Start is_all_archives_ok");
  bool ok = true;
  for (int v = 0; v < virtdev_cnt && v < kMaxVirtDevs; ++v) ok = ok && archiveActual[v];
  return ok;
}

void HCD_VIST::run_main() {
  vistLogf(*log_, "vist_run_main, uuid = %s", uuid.c_str());
  vistLogf(*log_, "dev: %s, tty_fd = %d, tc_baud = %d, tc_parity = %d", dev.c_str(), tty_fd, tc_baud, tc_parity);
  runArchives();
}

// Not a pure query: a yes moves the mark at once, whether or not the download then succeeds, so an
// immediate second call says no. The caller keeps v within 0 to 2.
bool HCD_VIST::needUpdateArchives(int v) {
  const int64_t now = vist::now();
  int64_t& last = last_hour_update[v];
  // Due too when the board's clock was set back past the mark (base/due_timer.h).
  if (base::SecondsSince(now, last) > kArchivePeriod) {
    vistLogf(*log_, "Need update archives ? Yes, curtm = %lld, last_hour_update = %lld, return true",
             static_cast<long long>(now), static_cast<long long>(last));
    last = now - kArchiveRetryShift;
    return true;
  }
  vistLogf(*log_, "Need update archives ? No, curtm = %lld, last_hour_update = %lld, return false",
           static_cast<long long>(now), static_cast<long long>(last));
  return false;
}

HCDBaseDriver* createHCD_VIST(const std::string& uuid) { return new HCD_VIST(uuid); }
