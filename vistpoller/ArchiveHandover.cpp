// The holder's operations on whole archive files: resume point, integrity check,
// hand-over of the staging files, and the external data service's pause flag.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include "base/files.h"
#include "common/archive_dates.h"
#include "base/output_files.h"
#include "common/syspaths.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/ArchiveLines.h"
#include "vistpoller/ExitRequest.h"
#include "vistpoller/MeterTrees.h"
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

// Copies `src` whole into a temporary file beside `name` in `destDir` and renames it over
// `name`, so a reader sees the old copy or the new one, never a part. False when anything
// failed (the old copy then stays).
bool copyWhole(int src, const struct stat& st, int destDir, const std::string& name) {
  const auto fill = [&](int out) {
    off_t offset = 0;
    while (offset < st.st_size) {
      const ssize_t n = ::sendfile(out, src, &offset, static_cast<size_t>(st.st_size - offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the source shrank or the copy failed
    }
    return true;
  };
  return outfiles::ReplaceFileWithAt(destDir, name, fill, -1, true, st.st_mode & 07777);
}

// A copy that failed is logged once until it is made again.
std::string copyReportKey(const std::string& path) { return path + " copy"; }

void copyFailed(const std::string& path, int err) {
  vistfiles::reportOnce(copyReportKey(path), path + ": " + std::strerror(err ? err : EIO) +
                                                 "; not copied, the old copy stays.");
}

void copyDone(const std::string& path) { vistfiles::clearReport(copyReportKey(path)); }

}  // namespace

int64_t ArchiveHolder::getLastArchiveTimestamp(const std::string& name, int n, const std::string& dir) {
  const int dirFd = vistfiles::tree(uuid).OpenDir(outfiles::MeterTree::kArchive, std::to_string(n) + "/" + dir, false);
  if (dirFd < 0) return 0;
  base::UniqueFd fd = base::open_regular_at(dirFd, name, O_RDONLY);
  ::close(dirFd);
  if (!fd) return 0;
  // Lines dated past the meter's clock or the board's (written before such dates were
  // refused) or past any date would hold every later read back: the newest line that can
  // be true counts.
  const int64_t bound = archive_dates::LatestResumePoint(meterClock(), vist::now(), kLongestInterval);
  const int64_t latest = bound > 0 ? bound : archive_dates::kLatestPossible - 1;
  return lastArchiveTimestampInFd(fd.get(), latest);
}

int64_t ArchiveHolder::newestCounted(const std::string& name, int n, const std::string& dir) {
  return getLastArchiveTimestamp(name, n, dir);
}

int64_t ArchiveHolder::newestHeldByAll(const std::vector<std::string>& names, int n, const std::string& dir) {
  int64_t oldest = 0;
  for (const std::string& name : names) {
    const int64_t t = newestCounted(name, n, dir);
    if (t != 0 && (oldest == 0 || t < oldest)) oldest = t;
  }
  return oldest;
}

int64_t ArchiveHolder::checkArchiveIntegrity(const std::vector<std::string>& names, int n, bool toTmp,
                                             int64_t lineShift) {
  if (!walk_) return 0;
  const std::string dir = toTmp ? "tmp_archives" : "tc_archives";
  const std::string rel = archiveRel(n, toTmp);
  const int64_t point = walk_->Point();
  int64_t back = point;
  std::string lagging;
  for (const std::string& name : names) {
    if (walk_->Behind(outfiles::MeterTree::kArchive, rel, name) ||
        walk_->PassedOver(outfiles::MeterTree::kArchive, rel, name))
      continue;
    const int64_t newest = newestCounted(name, n, dir);
    if (newest == 0 || newest + lineShift >= point) continue;
    back = std::min(back, newest + lineShift);
    lagging += (lagging.empty() ? "" : ", ") + name;
  }
  if (back == point) return point;
  noteArchiveDate("Archive files " + lagging + " of " + rel + " hold records only up to " +
                  archive_dates::DateText(back) + ", before " + archive_dates::DateText(point) +
                  ": the records after it are read again.");
  vistfiles::appendToTmpFile("arch.integrity.fail." + std::to_string(n), dateLine());
  walk_->SetPoint(back);
  // The walk begins again from there: every file is offered the records after it.
  walk_->BeginWalk();
  return walk_->Point();
}

int ArchiveHolder::stagingFolderOrExit(int n) {
  const int fd = vistfiles::tree(uuid).OpenDir(outfiles::MeterTree::kArchive, std::to_string(n) + "/tmp_archives", false);
  if (fd < 0) {
    std::cout << "Directory not open, error" << std::endl;
    requestExit(1);
  }
  return fd;
}

bool ArchiveHolder::copyTmpArchives(int n, const std::string& dir) {
  outfiles::MeterTree& tree = vistfiles::tree(uuid);
  const int stagingFd = stagingFolderOrExit(n);
  DIR* d = ::fdopendir(stagingFd);
  if (!d) {
    ::close(stagingFd);
    std::cout << "Directory not open, error" << std::endl;
    requestExit(1);
  }
  std::cout << "Directory open" << std::endl;
  const std::string destRel = std::to_string(n) + "/" + dir;
  const int destFd = tree.OpenDir(outfiles::MeterTree::kArchive, destRel, false);
  bool all = destFd >= 0;
  if (destFd < 0) copyFailed(tree.Path(outfiles::MeterTree::kArchive, destRel), errno);
  while (struct dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    // Only regular files are copied: a link or FIFO in the staging folder is passed over.
    base::UniqueFd src = base::open_regular_at(::dirfd(d), entry, O_RDONLY);
    if (!src && base::is_planted_file_error(errno)) continue;
    if (destFd < 0) continue;
    const std::string destPath = tree.Path(outfiles::MeterTree::kArchive, destRel + "/" + entry);
    struct stat st;
    if (!src || ::fstat(src.get(), &st) != 0) {
      copyFailed(destPath, errno);
      all = false;
      continue;
    }
    if (copyWhole(src.get(), st, destFd, entry)) {
      copyDone(destPath);
    } else if (errno == EISDIR) {
      // Only a folder stops the rename: passed over, as the line writers pass over theirs.
      tree.NoteAppend(outfiles::MeterTree::kArchive, destRel, entry, outfiles::AppendResult::kRefused, EISDIR, false);
    } else {
      copyFailed(destPath, errno);
      all = false;
    }
  }
  if (destFd >= 0) ::close(destFd);
  ::closedir(d);
  return all;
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
    // On failure the flag stays as it was; the next pass writes it again.
    vistfiles::replaceTmpFile("extds_pause", text);
  } else if (mode == 1) {
    ::unlink(path.c_str());
  }
}
