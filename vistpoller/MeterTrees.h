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

// Appends `line` to the file /tmp/<name>; a link or non-regular file there is refused and
// logged once. False when the line did not reach the file.
bool appendToTmpFile(const std::string& name, const std::string& line);
// Replaces the file /tmp/<name> whole by `content` (a link there is replaced, not followed).
bool replaceTmpFile(const std::string& name, const std::string& content);

}  // namespace vistfiles
