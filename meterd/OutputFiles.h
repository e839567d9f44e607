// Small file primitives of the output trees.
//
// ReplaceFile never lets a reader see a half-written file: it writes a hidden temporary
// file in the same folder (created exclusively, so a planted link is never followed) and
// renames it over the target. AppendLine reports whether the whole line reached the
// file. MakeDirs is "mkdir -p" by system calls. All return false on any failure and
// never throw; any thread may call them.
#pragma once

#include <cstddef>
#include <string>

namespace outfiles {

// write(2) until all is written or it fails; async-signal-safe.
bool WriteAll(int fd, const char* data, size_t len);

// `mtime` >= 0 sets the file's access and modification times; `durable` syncs the file
// and its folder before returning (for files that must survive a power loss).
bool ReplaceFile(const std::string& path, const std::string& content, long mtime = -1,
                 bool durable = false);
bool AppendLine(const std::string& path, const std::string& line);
// The leading decimal number of the file, or 0 when missing or not a number. Does not
// follow a link in place of the file.
long ReadLeadingNumber(const std::string& path);
bool MakeDirs(const std::string& path);

}  // namespace outfiles
