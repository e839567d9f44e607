// Files that other users must neither read nor swap under us: whole-file writes by rename and
// private folders.
//
// write_file_atomically() writes `content` to a new temporary file beside `path` (mkstemp:
// O_CREAT | O_EXCL, so no planted file or link is ever opened), gives it `mode`, flushes it,
// renames it over `path` (a link at `path` is replaced, never followed) and flushes the
// folder. Readers see the old file or the new one, never a part; a failure leaves the old
// file as it was, removes the temporary file and throws std::system_error naming the path.
//
// ensure_private_dir() makes `path` (and missing parents, 0755) a folder of mode 0700 owned
// by this process's user; an existing one that is a link, not a folder, or another user's
// is refused with std::runtime_error.
//
// Plain system calls; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

void write_file_atomically(const std::string& path, const std::string& content, mode_t mode);

void ensure_private_dir(const std::string& path);

// mkdir -p with `mode` for the folders it makes; throws std::system_error.
void make_dirs(const std::string& path, mode_t mode);

}  // namespace host
