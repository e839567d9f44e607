// The holder's operations on whole archive files: resume point, integrity check,
// hand-over of the staging files, and the external data service's pause flag.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <system_error>

#include "base/files.h"
#include "common/archive_dates.h"
#include "common/syspaths.h"
#include "vistpoller/ArchiveFile.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/ArchiveLines.h"
#include "vistpoller/VistClock.h"

namespace {

// One line as `date` prints it in the C locale.
std::string dateLine() {
  const time_t t = static_cast<time_t>(vist::now());
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Z %Y", &tm);
  return std::string(buf, n) + "\n";
}

// Copies `src` whole into a temporary file beside `dest` and renames it over `dest`, so a
// reader sees the old copy or the new one, never a part. False when anything failed (the
// old copy then stays).
bool copyWhole(int src, const struct stat& st, const std::string& dest) {
  std::string tmp = dest + ".XXXXXX";
  base::UniqueFd out(::mkstemp(&tmp[0]));
  if (!out) return false;
  bool ok = ::fchmod(out.get(), st.st_mode & 07777) == 0;
  off_t offset = 0;
  while (ok && offset < st.st_size) {
    const ssize_t n = ::sendfile(out.get(), src, &offset, static_cast<size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;  // the source shrank or the copy failed
  }
  ok = ok && ::fdatasync(out.get()) == 0 && ::close(out.release()) == 0 && ::rename(tmp.c_str(), dest.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

int64_t ArchiveHolder::getLastArchiveTimestamp(const std::string& name, int n, const std::string& dir) {
  std::ifstream in(meterDir(n) + "/" + dir + "/" + name, std::ios::binary);
  if (!in) return 0;
  // Lines dated past the meter's clock (written before such dates were refused) or past
  // any date would hold every later read back: the newest line that can be true counts.
  const int64_t latest = meterClock() > 0 ? meterClock() : archive_dates::kLatestPossible - 1;
  return lastArchiveTimestampIn(in, latest);
}

int64_t ArchiveHolder::checkArchiveIntegrity(const std::vector<std::string>& names, int n, bool toTmp) {
  const std::string dir = toTmp ? "tmp_archives" : "tc_archives";
  int64_t common = 0;
  bool mismatch = false;
  for (const std::string& name : names) {
    const int64_t t = getLastArchiveTimestamp(name, n, dir);
    if (t == 0) continue;
    if (common == 0) {
      common = t;
    } else if (t != common) {
      mismatch = true;
      break;
    }
  }
  if (!mismatch) return common;
  for (const std::string& name : names) {
    ArchiveFile file;
    file.init(uuid, n, name, toTmp);
    if (file.openTruncate()) file.close();
  }
  const int fd = ::open(syspaths::path("/tmp/arch.integrity.fail." + std::to_string(n)).c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string line = dateLine();
    base::write_all(fd, line.data(), line.size());
    ::close(fd);
  }
  return 0;
}

void ArchiveHolder::copyTmpArchives(int n, const std::string& dir) {
  const std::string staging = meterDir(n) + "/tmp_archives/";
  DIR* d = ::opendir(staging.c_str());
  if (!d) {
    std::cout << "Directory not open, error" << std::endl;
    std::exit(1);
  }
  std::cout << "Directory open" << std::endl;
  while (struct dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    base::UniqueFd src(::open((staging + entry).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    copyWhole(src.get(), st, meterDir(n) + "/" + dir + "/" + entry);
  }
  ::closedir(d);
}

bool ArchiveHolder::isHourDayArchiveName(const std::string& name) {
  static const char* const kHourly[] = {"A1", "A4", "A6", "A8", "A10", "A12", "A14", "A16"};
  static const char* const kDaily[] = {"A29", "A32", "A34", "A36", "A38", "A40", "A42", "A44"};
  for (const char* code : kHourly)
    if (name == code) return true;
  for (const char* code : kDaily)
    if (name == code) return true;
  return false;
}

void pauseDataServiceWhileBehind(bool archivesUpToDate, const std::string& text) {
  if ((vist::now() / 3600) % 3 == 0 && !archivesUpToDate)
    setExtDsPause(0, text);
  else if (archivesUpToDate)
    setExtDsPause(1, "");
}

void setExtDsPause(int mode, const std::string& text) {
  const std::string path = syspaths::path("/tmp/extds_pause");
  if (mode == 0) {
    try {
      base::write_file_atomically(path, text, 0644);
    } catch (const std::system_error&) {
      // The flag stays as it was; the next pass writes it again.
    }
  } else if (mode == 1) {
    ::unlink(path.c_str());
  }
}
