#include "vistpoller/ArchiveHolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "common/syspaths.h"
#include "vistpoller/ArchiveFile.h"
#include "vistpoller/MeterTrees.h"

ArchiveHolder::~ArchiveHolder() { closeFile(); }

std::string ArchiveHolder::meterDir(int n) const {
  return syspaths::path("/mnt/storage/" + uuid + "/" + std::to_string(n));
}

void ArchiveHolder::addDouble(const std::string& name, double value) { pendingDoubles.emplace_back(name, value); }

void ArchiveHolder::addFloat(const std::string& name, float value) {
  pendingDoubles.emplace_back(name, static_cast<double>(value));
}

void ArchiveHolder::addInt(const std::string& name, int32_t value) { pendingInts.emplace_back(name, value); }

void ArchiveHolder::addQualified(const std::string& name, double value, int32_t quality) {
  pendingQualified.push_back(PendingQualified{name, value, quality});
}

void ArchiveHolder::clearPending() {
  pendingDoubles.clear();
  pendingInts.clear();
}

void ArchiveHolder::appendLine(const std::string& name, const struct tm& when, double value, int quality, int n,
                               bool toTmp) {
  ArchiveFile file;
  file.init(uuid, n, name, toTmp);
  if (!file.openAppend()) return;
  file.writeLine(when, value, quality);
  file.close();
}

void ArchiveHolder::flushPending(const struct tm* when, int /*kind*/, int quality, int n, bool toTmp) {
  for (const auto& e : pendingDoubles) appendLine(e.first, *when, e.second, quality, n, toTmp);
  for (const auto& e : pendingInts) appendLine(e.first, *when, static_cast<double>(e.second), quality, n, toTmp);
  clearPending();
}

void ArchiveHolder::flushQualified(const struct tm* when, int /*kind*/, int n, bool toTmp) {
  for (const auto& e : pendingQualified) appendLine(e.name, *when, e.value, e.quality, n, toTmp);
  pendingQualified.clear();
}

bool ArchiveHolder::openFile(const std::string& name, int n, const std::string& dir) {
  closeFile();
  const std::string rel = std::to_string(n) + "/" + dir;
  outfiles::MeterTree tree = vistfiles::tree(uuid);
  const int dirFd = tree.OpenDir(outfiles::MeterTree::kArchive, rel, false);
  if (dirFd < 0) return false;
  base::UniqueFd fd = base::open_regular_at(dirFd, name, O_WRONLY | O_CREAT | O_APPEND, 0666);
  const int err = errno;
  ::close(dirFd);
  heldPath = tree.Path(outfiles::MeterTree::kArchive, rel + "/" + name);
  if (!fd) {
    if (base::is_planted_file_error(err)) vistfiles::reportOnce(heldPath, heldPath + " is a link or not a regular file; not used.");
    return false;
  }
  heldFile = ::fdopen(fd.get(), "a");
  if (heldFile) fd.release();
  return heldFile != nullptr;
}

void ArchiveHolder::writeRecord(int64_t time, int quality, double value) {
  if (!heldFile) return;
  const std::string line = vistfiles::archiveLineFor(heldPath, time, quality, value);
  if (line.empty()) return;
  std::fputs(line.c_str(), heldFile);
}

void ArchiveHolder::closeFile() {
  if (!heldFile) return;
  std::fclose(heldFile);
  heldFile = nullptr;
}
