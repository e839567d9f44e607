// Flag files: empty files in /tmp whose existence tells outside watchers something.
//
// They live in a world-writable folder, so a file is written without following a link that
// someone planted there: a link in its place is refused, never followed to its target, and
// anything else that is not a regular file (a FIFO above all) is refused without blocking.
// Thread-safe (plain system calls).
#pragma once

#include <string>

namespace services {

// Creates `path` as an empty file, or truncates it to empty: O_WRONLY | O_CREAT | O_TRUNC,
// mode 0644, through base::open_regular. Throws std::system_error (naming the path) when it
// cannot, a symbolic link or a FIFO in its place included.
void write_flag_file(const std::string& path);

// Removes `path` (a link is removed, not its target); any failure, a missing file above
// all, is ignored.
void remove_flag_file(const std::string& path);

// Whether `path` exists as stat(2) sees it: a dangling link counts as absent.
bool flag_file_exists(const std::string& path);

}  // namespace services
