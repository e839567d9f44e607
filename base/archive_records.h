// Archive record lines: the line form "<time>,<quality>,<value>\n", the check that a file
// already holds a line, and the one append of a record line both meter daemons use (under
// the lock the outside data service honours, synced before the lock goes).
//
// An archive file's lines are its meter's records in time order, so a line of record time T
// can only stand among the file's last lines stamped T or later: the search for it reads
// the file backwards and stops at the first line stamped earlier, which for a record newer
// than the file's newest line is the very last line. A record time may carry several lines
// that read alike (an error that started, stopped and started again within one second):
// the k-th identical line of one time counts as already there only where the file holds k
// of them.
//
// Which records a file is offered at all is the archive ledger's decision
// (base/archive_ledger.h); these functions only keep a line from standing twice.
//
// All return a result (or false) on any failure and never throw; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/output_files.h"

namespace outfiles {

// The archive line "<time>,<quality>,<value>\n".
std::string ArchiveLine(int64_t time, int quality, const std::string& value);
// The record time a line starts with, when it is one a record can carry (1970 up to
// archive_dates::kLatestPossible); false for any other line.
bool RecordLineTime(const std::string& line, int64_t* time);

// True when the regular file open as `fd` (readable), `size` bytes long and ending in a
// newline, holds at least `occurrence` (1 or more) lines identical to `line` (an archive
// record line "<time>,...\n") among its lines stamped at or after the line's time. False
// too for a line with no record time (RecordLineTime) or a file that cannot be read (the
// line is then appended: a line twice is better than a line lost).
bool HoldsRecordLine(int fd, off_t size, const std::string& line, int occurrence = 1);
// The last line stamped `time` (without its newline) among the file's lines stamped at or
// after `time` (`size` bytes; text after its last newline is no line), whatever its value:
// for a writer whose value of a record read again depends on what it wrote before. False
// when there is none or the file cannot be read.
bool FindRecordLine(int fd, off_t size, int64_t time, std::string* line);

// Appends the archive record line `line` to the regular file open as `fd` (O_RDWR|O_APPEND):
// kAlreadyThere, and nothing appended, when the file holds its `occurrence`-th copy
// (HoldsRecordLine); kRefused for a line with no record time (it would be refused the same
// every time); else kWritten, or kFailed with errno set, as AppendWholeLine gives (a torn
// tail is cut first, `*mended` then set; with `sync` the line is synced, a failed sync
// fails the line).
AppendResult AppendRecordLine(int fd, const std::string& line, int occurrence = 1, bool* mended = nullptr,
                              int (*sync)(int fd) = nullptr);

// The lock of an archive file: an exclusive flock, which the outside data service takes
// before it reads a file and removes it. LockArchiveFile tries it without blocking and, while
// another process holds it, tries again every few milliseconds for up to `wait_ms` (0: once),
// each pause ending at once on the process's stop request (common/stop_request.h). 0 once
// the lock is held; EWOULDBLOCK when another process held it past the wait (or a stop came);
// any other error of the lock at once (a filesystem without locks: ENOLCK), since waiting
// mends nothing.
using LockCall = int (*)(int fd, int operation);
int LockArchiveFile(int fd, long wait_ms, LockCall lock = nullptr);

}  // namespace outfiles
