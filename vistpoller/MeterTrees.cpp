/*
 * Routes file access below /tmp and /mnt/storage through one cached tree per meter and remembers
 * which problems were already logged. An archive write takes two steps: openArchiveFile yields a
 * descriptor or a fault, and appendArchiveLine takes both, so a plain open failure is reported
 * only when a line is lost to it. Messages from here and from the trees end in logText. The trees,
 * the reported keys and the log pointer are static state without a lock, which ties the code to
 * one thread.
 */
#include "vistpoller/MeterTrees.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "base/archive_records.h"
#include "base/files.h"
#include "common/syspaths.h"
#include "vistpoller/ArchiveLines.h"
#include "vistpoller/UniLog.h"
#include "vistpoller/VistClock.h"

namespace vistfiles {

namespace {

// Borrowed, not owned: it has to be set back to null before the log is destroyed.
UniLog* g_log = nullptr;

std::set<std::string>& reported() {
  static std::set<std::string> keys;
  return keys;
}

// The log is looked up at each message, so trees built earlier follow a later setFilesLog.
void logText(const std::string& text) {
  if (g_log)
    g_log->text(text);
  else
    std::cerr << text << std::endl;
}

}  // namespace

std::string tmpRoot() { return syspaths::path("/tmp/"); }

outfiles::MeterTree& tree(const std::string& uuid) {
  static std::map<std::string, std::unique_ptr<outfiles::MeterTree>> trees;
  const std::string current = tmpRoot();
  // Both roots are part of the key, so after a change of root the same uuid gets a new tree
  // instead of one bound to the old folders.
  const std::string archive = syspaths::path("/mnt/storage/");
  // The tree keeps its own once-memory (a torn tail is reported each time it is cut).
  std::unique_ptr<outfiles::MeterTree>& held = trees[current + '\n' + archive + '\n' + uuid];
  if (!held) {
    held.reset(new outfiles::MeterTree(current, archive, uuid, logText));
  }
  return *held;
}

void setFilesLog(UniLog* log) { g_log = log; }

void reportOnce(const std::string& key, const std::string& text) {
  // `second` is false when the key was already in the set; a repeat stops here until clearReport
  // erases the key.
  if (!reported().insert(key).second) return;
  logText(text);
}

void clearReport(const std::string& key) { reported().erase(key); }

std::string archiveLineFor(const std::string& path, int64_t time, int quality, double value) {
  const std::string line = formatArchiveLine(time, quality, value);
  // The suffix keeps this key apart from the bare path, so a finite value clears only the "not
  // finite" report.
  const std::string key = path + " not finite";
  if (line.empty())
    reportOnce(key, "Archive record " + std::to_string(time) + " of " + path + " is not a finite number; not written.");
  else
    clearReport(key);
  return line;
}

int openArchiveFile(const std::string& uuid, const std::string& rel, const std::string& name, int flags,
                    ArchiveOpenFault* fault) {
  outfiles::MeterTree& meter = tree(uuid);
  *fault = ArchiveOpenFault();
  const int dir = meter.OpenDir(outfiles::MeterTree::kArchive, rel, false);
  if (dir < 0) {
    // A planted folder step the tree has reported itself.
    fault->err = errno;
    if (outfiles::IsPlantedEntryError(fault->err)) fault->result = outfiles::AppendResult::kRefused;
    return -1;
  }
  const int fd = base::open_regular_at(dir, name, flags, 0666).release();
  // Saved before close, which may overwrite errno.
  fault->err = errno;
  ::close(dir);
  if (fd < 0 && base::is_planted_file_error(fault->err)) {
    fault->result = outfiles::AppendResult::kRefused;
    meter.NoteAppend(outfiles::MeterTree::kArchive, rel, name, fault->result, fault->err, false);
  }
  return fd;
}

outfiles::AppendResult appendArchiveLine(const std::string& uuid, const std::string& rel, const std::string& name,
                                         int fd, const ArchiveOpenFault& open_fault, int64_t time, int quality,
                                         double value, int (*sync)(int fd)) {
  outfiles::MeterTree& meter = tree(uuid);
  if (fd < 0) {
    // A kRefused fault was already reported when the open was tried; only kFailed is still untold.
    if (open_fault.result == outfiles::AppendResult::kFailed)
      meter.NoteAppend(outfiles::MeterTree::kArchive, rel, name, open_fault.result, open_fault.err, false);
    return open_fault.result;
  }
  const std::string line =
      archiveLineFor(meter.Path(outfiles::MeterTree::kArchive, rel + "/" + name), time, quality, value);
  if (line.empty()) return outfiles::AppendResult::kRefused;
  bool mended = false;
  const outfiles::AppendResult result = outfiles::AppendRecordLine(fd, line, 1, &mended, sync);
  // errno has to be the append's own, so no other call may come between the two.
  meter.NoteAppend(outfiles::MeterTree::kArchive, rel, name, result, errno, mended);
  return result;
}

bool appendToTmpFile(const std::string& name, const std::string& line) {
  const int dir = outfiles::OpenDirBelow(tmpRoot(), "", false);
  if (dir < 0) return false;
  const bool ok = outfiles::AppendLineAt(dir, name, line) == outfiles::AppendResult::kWritten;
  const int err = errno;
  ::close(dir);
  if (!ok && base::is_planted_file_error(err)) {
    const std::string path = tmpRoot() + name;
    reportOnce(path, path + " is a link or not a regular file; not used.");
  }
  return ok;
}

bool replaceTmpFile(const std::string& name, const std::string& content) {
  const int dir = outfiles::OpenDirBelow(tmpRoot(), "", false);
  if (dir < 0) return false;
  // Unlike appendToTmpFile, a failure here is only returned, not logged.
  const bool ok = outfiles::ReplaceFileAt(dir, name, content);
  ::close(dir);
  return ok;
}

}  // namespace vistfiles
