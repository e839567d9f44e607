// Small file primitives of the output trees.
//
// The output trees lie in folders that others may write (/tmp): OpenDirBelow walks down
// from a trusted folder without following a link at any step, and the *At functions then
// work inside the folder it opened, so a link planted in place of a folder is never
// followed. ReplaceFileAt never lets a reader see a half-written file: it writes a hidden
// temporary file in the same folder (created exclusively, so a planted link is never
// followed) and renames it over the target. AppendLineAt reports whether the whole line
// reached the file. All return false (or -1) on any failure and never throw; any thread
// may call them.
#pragma once

#include <cstddef>
#include <string>

namespace outfiles {

// write(2) until all is written or it fails; async-signal-safe.
bool WriteAll(int fd, const char* data, size_t len);

// "mkdir -p" of a folder the caller trusts, links on the way followed.
bool MakeDirs(const std::string& path);

// Opens the folder `rel` (names separated by '/') below the trusted folder `root`,
// making missing folders (mode 0777, as mkdir -p) when `create`. Every step is opened with
// O_NOFOLLOW|O_DIRECTORY: a step that is a link or no folder fails (see
// IsPlantedEntryError). Returns the open folder, which the caller closes, or -1 with errno
// set.
int OpenDirBelow(const std::string& root, const std::string& rel, bool create);
// True when `err`, the errno of a failed OpenDirBelow, means a step was a link or no folder.
bool IsPlantedEntryError(int err);

// `mtime` >= 0 sets the file's access and modification times; `durable` syncs the file
// and its folder before returning (for files that must survive a power loss).
bool ReplaceFileAt(int dir, const std::string& name, const std::string& content, long mtime = -1,
                   bool durable = false);
// ReplaceFileAt in the folder of `path`, which the caller trusts.
bool ReplaceFile(const std::string& path, const std::string& content, long mtime = -1,
                 bool durable = false);
bool AppendLineAt(int dir, const std::string& name, const std::string& line);
// The leading decimal number of the file, or 0 when missing or not a number. Does not
// follow a link in place of the file.
long ReadLeadingNumberAt(int dir, const std::string& name);

}  // namespace outfiles
