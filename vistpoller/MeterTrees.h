// The folder trees of the daemon's meters (/tmp/<uuid>/..., /mnt/storage/<uuid>/...) and
// the files at the top of /tmp, all written through the shared writer
// (base/output_files.h): no link below the fixed roots is followed and nothing but a
// regular file is opened, so a link or FIFO planted there is refused instead of written
// through or blocked on. Every refusal, and every value not written because it is not a
// finite number, is logged once (per path or item) to the log set with setFilesLog
// (standard error while none is set); an archive append that failed is logged once per file
// until one succeeds again, and every torn tail cut back once. Paths go through syspaths
// (CTL_ROOT), looked up on each call. The daemon's one thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/output_files.h"

class UniLog;

namespace vistfiles {

// The two trees of meter `uuid` below the current roots. One tree per meter and roots
// lives as long as the process, so that what it has reported (a refused file, a write
// failing until one succeeds) is remembered from one pass to the next.
outfiles::MeterTree& tree(const std::string& uuid);
// The relocated folder "/tmp/" (ending in '/').
std::string tmpRoot();

// Where refusals are logged; nullptr: standard error. The log must outlive its use.
void setFilesLog(UniLog* log);
// Logs `text` unless a line under `key` was logged already.
void reportOnce(const std::string& key, const std::string& text);
// Forgets `key`, so that its next problem is logged again.
void clearReport(const std::string& key);

// The archive line (see ArchiveLines.h) of a record for the archive file `path`; empty, and
// logged once while it lasts, when `value` is not a finite number.
std::string archiveLineFor(const std::string& path, int64_t time, int quality, double value);

// --- the archive files of both archive writers (ArchiveFile, the holder's held file)
// Why an archive file could not be opened: what its write then counts as.
struct ArchiveOpenFault {
  outfiles::AppendResult result = outfiles::AppendResult::kFailed;
  int err = 0;
};
// The archive file <rel>/<name> of meter `uuid` below /mnt/storage (its folder is not made),
// opened with `flags` as a regular file only; -1 when it cannot be, with `*fault` set:
// kRefused when a link or something other than a regular file stands at a folder step or
// at the name (reported once by the meter's tree), else kFailed (reported by
// appendArchiveLine, when the line it was for comes).
int openArchiveFile(const std::string& uuid, const std::string& rel, const std::string& name, int flags,
                    ArchiveOpenFault* fault);
// Appends the archive line of (`time`, `quality`, `value`) to `fd`, the archive file
// <rel>/<name> of meter `uuid` opened with O_RDWR|O_APPEND, whole or not at all, unless the
// file already holds that very line (kAlreadyThere: outfiles::AppendRecordLine), and reports
// what became of it through the meter's tree. A value that is not a finite number is logged
// once and passed over (kRefused): read again, it would be no more finite. With `fd` -1
// nothing is written: the result is `open_fault`'s, and a failed open is reported then.
// With `sync` the line is synced before the result, and a failed sync is a failed write
// (outfiles::AppendWholeLine).
outfiles::AppendResult appendArchiveLine(const std::string& uuid, const std::string& rel, const std::string& name,
                                         int fd, const ArchiveOpenFault& open_fault, int64_t time, int quality,
                                         double value, int (*sync)(int fd) = nullptr);

// Appends `line` to the file /tmp/<name>; a link or non-regular file there is refused and
// logged once. False when the line did not reach the file.
bool appendToTmpFile(const std::string& name, const std::string& line);
// Replaces the file /tmp/<name> whole by `content` (a link there is replaced, not followed).
bool replaceTmpFile(const std::string& name, const std::string& content);

}  // namespace vistfiles
