// The configuration archive: an uncompressed ustar file with two regular-file members,
// "board_config.json" (the tree's JSON text) and "board_config.json.md5" (one line
// "<md5 hex>  board_config.json\n", as md5sum prints it). Readers find the members by
// name and accept gzip or bzip2 compression; writers never compress.
//
// Used by the file storages under their own lock; the functions keep no state and are
// safe from any thread on distinct files.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sentrel {

// The archive is not a readable tar, is damaged, or lacks a member.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MD5 of `data` as 32 lowercase hexadecimal digits.
std::string md5_hex(const std::string& data);
// "<md5 hex>  board_config.json\n" for the JSON text `json`.
std::string checksum_line(const std::string& json);
// The first word of `text` split at blank, tab, line feed, carriage return, form feed and
// vertical tab; "" when there is none.
std::string first_word(const std::string& text);

// The largest member an archive may hold: far above any real configuration, far below
// the board's memory. A bigger member, whatever its name, makes the archive damaged; the
// size is checked against the member's header before reading and again while reading,
// so a small compressed file that unpacks to gigabytes is refused early.
constexpr std::int64_t kMaxArchiveMemberBytes = 4 << 20;

struct ArchiveContent {
  std::string config;         // bytes of the JSON member
  std::int64_t config_size = 0;  // its size as its header gives it
  std::string checksum;       // bytes of the checksum member
};

// Reads both members of the archive at `path`. An input/output failure opening the file
// throws ConfigStorageException "load error <reason>"; a damaged or foreign file, a member
// over kMaxArchiveMemberBytes, or a missing member, throws ArchiveError. `no_follow`: refuse a symbolic link at `path`.
ArchiveContent read_config_archive(const std::string& path, bool no_follow);

// Writes the archive for the JSON text `json` at `path`, which must not be used by anyone
// else: any file of that name is removed first and the new one made with O_EXCL (so a
// planted link is never followed). The data are flushed with fsync before it returns.
// Throws ConfigStorageException "save error <reason>".
void write_config_archive(const std::string& path, const std::string& json);

// Renames `from` over `to` and flushes the folder of `to`; throws ConfigStorageException
// "save error <reason>".
void replace_file(const std::string& from, const std::string& to);

// Creates `dir` and its missing parents (mode 0755); throws ConfigStorageException
// "save error <reason>".
void make_dirs(const std::string& dir);

}  // namespace sentrel
