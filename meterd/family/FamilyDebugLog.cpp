/*
 * Appends hex dumps and one-line error reports to text files chosen by meter make. The writers at
 * the end each fix a make and call AppendError, which stamps the line with the replaceable clock;
 * AppendDump formats bytes instead. Both build their whole text in memory and hand it to
 * AppendAndTrim, which opens, writes, measures and perhaps removes the file on every call, so no
 * descriptor stays open between calls. The clock and the set of refused paths are shared between
 * threads, each behind its own mutex.
 */
#include "meterd/family/FamilyDebugLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/files.h"
#include "meterd/daemon/logger.h"
#include "common/syspaths.h"

namespace {

struct MakeFiles {
  const char* dump;
  const char* errors;
  const char* linkClass;
};

// The enum value is the row index, so the rows must keep the order of FamilyMake. A null path
// means that nothing is written for that row.
const MakeFiles& FilesOf(FamilyMake make) {
  static const MakeFiles kFiles[] = {
      {"/mnt/storage/OMEGATRlog.log", "/mnt/storage/OMEGATR.debug.log", "COMEGATRLowLevelConnector"},
      {"/mnt/storage/VKT9log.log", "/mnt/storage/VKT9.debug.log", "CVKT9LowLevelConnector"},
      {"/mnt/storage/vkt7log.log", "/mnt/storage/vkt7.debug.log", "CVKT7LowLevelConnector"},
      {"/mnt/storage/TTRTV7log.log", "/mnt/storage/TTRTV7.debug.log", "CTTRTV7LowLevelConnector"},
      {"/mnt/storage/MTR06log.log", "/mnt/storage/MTR06.debug.log", "CMTR06LowLevelConnector"},
      {"/mnt/storage/TM3Elog.log", "/mnt/storage/TM3E.debug.log", "CTM3ELowLevelConnector"},
      {nullptr, nullptr, "CTerossConnector"},
      {nullptr, nullptr, "CKM5Connector"},
  };
  return kFiles[static_cast<int>(make)];
}

std::mutex g_clockMutex;
std::function<time_t()> g_clock;

// The clock runs with the mutex held, so a clock set for a test must not call SetClock itself.
time_t NowForLog() {
  std::lock_guard<std::mutex> g(g_clockMutex);
  return g_clock ? g_clock() : time(nullptr);
}

// Appends `text` to the file and removes the file when the write left it too large.
void AppendAndTrim(const char* fixedPath, const std::string& text) {
  if (!fixedPath) return;
  const std::string path = syspaths::path(fixedPath);
  // A link or FIFO planted at the name is refused (once logged) and the line dropped.
  const int fd = base::open_regular(path, O_WRONLY | O_APPEND | O_CREAT).release();
  if (fd < 0) {
    // errno must be read before any other call can change it.
    if (base::is_planted_file_error(errno)) {
      static std::mutex refusedMutex;
      // Remembers refused paths for the life of the process, so a driver that retries on every
      // poll logs each path once.
      static std::set<std::string> refused;
      bool first;
      {
        std::lock_guard<std::mutex> g(refusedMutex);
        first = refused.insert(path).second;
      }
      if (first) METERD_LOG(addError, "%s is a link or not a regular file; not used.", path.c_str());
    }
    return;
  }
  base::write_all(fd, text.data(), text.size());
  struct stat st;
  // Measured after the write and compared with >, so a file of exactly 5242880 bytes stays, while
  // the text that takes it past the limit is removed along with the file.
  const bool tooLarge = fstat(fd, &st) == 0 && st.st_size > familylog::kMaxBytes;
  close(fd);
  if (tooLarge) unlink(path.c_str());
}

}  // namespace

namespace familylog {

const char* DumpFile(FamilyMake make) { return FilesOf(make).dump; }
const char* ErrorFile(FamilyMake make) { return FilesOf(make).errors; }
const char* LinkClassName(FamilyMake make) { return FilesOf(make).linkClass; }

// Bytes 00 AB under the caption "X" give "X", a newline, "0x00 0xAB " and two newlines; a `len` of
// 0 leaves the caption and the newlines.
void AppendDump(FamilyMake make, const unsigned char* data, int len, const std::string& caption) {
  std::string text = caption + "\n";
  char hex[8];
  for (int i = 0; i < len; ++i) {
    snprintf(hex, sizeof hex, "0x%02X ", data[i]);
    text += hex;
  }
  text += "\n\n";
  AppendAndTrim(DumpFile(make), text);
}

void AppendError(FamilyMake make, int code, int packetType, int function, const char* name) {
  const time_t now = NowForLog();
  struct tm t;
  localtime_r(&now, &t);
  char head[160];
  // The fields go out raw: tm_year counts from 1900 and tm_mon from 0, so June 2017 shows as
  // 117-5.
  snprintf(head, sizeof head, "%d-%d-%d %d:%d:%d %s::CheckResult - Error on return answer. Code error %d", t.tm_year,
           t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, LinkClassName(make), code);
  std::string text = head;
  char tail[64];
  if (make == FamilyMake::VKT7) {
    snprintf(tail, sizeof tail, ". Type packet - %d", packetType);
    text += tail;
  }
  snprintf(tail, sizeof tail, ". function %d Func name - ", function);
  text += tail;
  // `name` is appended to the string rather than formatted into `tail`, so its length is not
  // limited; null becomes empty text.
  text += name ? name : "";
  text += "\n";
  AppendAndTrim(ErrorFile(make), text);
}

// An empty function brings back the system time.
void SetClock(std::function<time_t()> now) {
  std::lock_guard<std::mutex> g(g_clockMutex);
  g_clock = std::move(now);
}

}  // namespace familylog

// The second argument is dropped here and in the other writers, except in funcWriteLog, which
// passes it on as the packet type.
void COMEGATRfuncWriteLog(int code, int, int function, const char* name) {
  familylog::AppendError(FamilyMake::OMEGATR, code, 0, function, name);
}
void CVKT9funcWriteLog(int code, int, int function, const char* name) {
  familylog::AppendError(FamilyMake::VKT9, code, 0, function, name);
}
void funcWriteLog(int code, int packetType, int function, const char* name) {
  familylog::AppendError(FamilyMake::VKT7, code, packetType, function, name);
}
void CTTRTV7funcWriteLog(int code, int, int function, const char* name) {
  familylog::AppendError(FamilyMake::TTRTV7, code, 0, function, name);
}
void CMTR06funcWriteLog(int code, int, int function, const char* name) {
  familylog::AppendError(FamilyMake::MTR06, code, 0, function, name);
}
void CTM3EfuncWriteLog(int code, int, int function, const char* name) {
  familylog::AppendError(FamilyMake::TM3E, code, 0, function, name);
}
