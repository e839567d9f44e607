/*
 * Reads and writes the configuration archive with libarchive and supplies the file steps around
 * it. To save, a caller makes the folder, writes the archive under a temporary name and then
 * renames it over the real one, so the old file stays intact until the new one is complete.
 * Reading returns both members as raw bytes and does not compare the checksum; that is left to the
 * caller. Failures of the file system and of the archive content surface as different exception
 * types.
 */
#include "sentrel/config_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/files.h"
#include "sentrel/config_storage.h"

namespace sentrel {

namespace {

const char kConfigName[] = "board_config.json";
const char kChecksumName[] = "board_config.json.md5";

std::string errno_text(int err) { return std::strerror(err); }

// Takes the error number as an argument, so the text describes the call that failed and not a
// later one.
[[noreturn]] void save_error(const std::string& what, int err) {
  throw ConfigStorageException("save error " + what + ": " + errno_text(err));
}

// Frees the handle on every way out, including a throw. The handle is null when libarchive could
// not allocate it, so users test it first.
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() {
    if (a) archive_read_free(a);
  }
};

struct WriteArchive {
  archive* a = archive_write_new();
  ~WriteArchive() {
    if (a) archive_write_free(a);
  }
};

std::string archive_error_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

[[noreturn]] void member_too_large(const char* name) {
  throw ArchiveError(std::string("tar read error: member '") + name + "' is larger than " +
                     std::to_string(kMaxArchiveMemberBytes) + " bytes");
}

// The limit is tested before each append, so the buffer never grows past it; a member of exactly
// 4194304 bytes still passes. This also covers data that run longer than their header says.
std::string read_member(archive* a, const char* name) {
  std::string out;
  char buf[8192];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) throw ArchiveError("tar read error: " + archive_error_text(a));
    if (n == 0) break;
    if (static_cast<std::int64_t>(out.size()) + n > kMaxArchiveMemberBytes) member_too_large(name);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and the 16 digest bytes give 32 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string checksum_line(const std::string& json) {
  return md5_hex(json) + "  " + kConfigName + "\n";
}

// "ab12  board_config.json" gives "ab12"; leading white space is skipped, and text without any
// white space comes back whole.
std::string first_word(const std::string& text) {
  static const char kWs[] = " \t\n\r\f\v";
  size_t b = text.find_first_not_of(kWs);
  if (b == std::string::npos) return "";
  size_t e = text.find_first_of(kWs, b);
  return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

ArchiveContent read_config_archive(const std::string& path, bool no_follow) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) {
    throw ConfigStorageException("load error [Errno " + std::to_string(errno) + "] " +
                                 errno_text(errno) + ": '" + path + "'");
  }
  // Declared after the descriptor and therefore destroyed before it, so libarchive never outlives
  // the file it reads from.
  ReadArchive ra;
  if (!ra.a) throw std::bad_alloc();
  archive_read_support_filter_all(ra.a);
  archive_read_support_format_tar(ra.a);
  if (archive_read_open_fd(ra.a, fd.get(), 10240) != ARCHIVE_OK) {
    throw ArchiveError("tar open error: " + archive_error_text(ra.a));
  }
  ArchiveContent out;
  bool have_config = false, have_checksum = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(ra.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes get more negative with severity, so a mere warning passes and the entry
    // is still used; only failed and fatal results throw.
    if (r < ARCHIVE_WARN) throw ArchiveError("tar read error: " + archive_error_text(ra.a));
    const char* name = archive_entry_pathname(entry);
    if (!name) continue;
    // Also a member that is skipped: skipping it would decompress it all the same.
    if (archive_entry_size(entry) > kMaxArchiveMemberBytes) member_too_large(name);
    // The first member of each name counts; a later duplicate matches neither branch and is
    // skipped. The two may come in either order.
    if (!have_config && std::strcmp(name, kConfigName) == 0) {
      out.config_size = archive_entry_size(entry);
      out.config = read_member(ra.a, name);
      have_config = true;
    } else if (!have_checksum && std::strcmp(name, kChecksumName) == 0) {
      out.checksum = read_member(ra.a, name);
      have_checksum = true;
    }
    // Stops at once when both are found, so whatever follows in the archive is neither unpacked
    // nor checked.
    if (have_config && have_checksum) break;
  }
  if (!have_config) throw ArchiveError(std::string("KeyError: filename '") + kConfigName + "' not found");
  if (!have_checksum) throw ArchiveError(std::string("KeyError: filename '") + kChecksumName + "' not found");
  return out;
}

void write_config_archive(const std::string& path, const std::string& json) {
  // A missing file is the normal case. Any other failure ends here, because the exclusive create
  // below needs the name to be free.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) save_error("removing " + path, errno);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) save_error("creating " + path, errno);

  WriteArchive wa;
  if (!wa.a) throw std::bad_alloc();
  if (archive_write_set_format_ustar(wa.a) != ARCHIVE_OK ||
      archive_write_add_filter_none(wa.a) != ARCHIVE_OK ||
      archive_write_open_fd(wa.a, fd.get()) != ARCHIVE_OK) {
    throw ConfigStorageException("save error " + archive_error_text(wa.a));
  }
  // The size goes into the header before the data, so it must be exact; a short write is treated
  // as an error just like a failed one.
  auto add = [&](const char* name, const std::string& data) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    if (archive_write_header(wa.a, e.get()) != ARCHIVE_OK ||
        archive_write_data(wa.a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      throw ConfigStorageException("save error " + archive_error_text(wa.a));
    }
  };
  add(kConfigName, json);
  add(kChecksumName, checksum_line(json));
  // Closing writes the remaining blocks and the end-of-archive marker, so it has to come before
  // fsync, which would otherwise miss them.
  if (archive_write_close(wa.a) != ARCHIVE_OK) {
    throw ConfigStorageException("save error " + archive_error_text(wa.a));
  }
  if (::fsync(fd.get()) != 0) save_error("flushing " + path, errno);
  // Ownership is given up first so that the result of close can be checked without the destructor
  // closing the descriptor again.
  int f = fd.release();
  if (::close(f) != 0) save_error("closing " + path, errno);
}

void replace_file(const std::string& from, const std::string& to) {
  // Within one file system the rename is atomic: a reader opens either the old file or the new
  // one. Flushing the folder afterwards makes the rename itself last through a power cut. An error
  // from that later part leaves the new file already in place.
  if (::rename(from.c_str(), to.c_str()) != 0) save_error("renaming " + from, errno);
  std::string dir = to.substr(0, to.find_last_of('/'));
  // For a file directly under the root, such as "/x", the part before the slash is empty.
  if (dir.empty()) dir = "/";
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) save_error("opening " + dir, errno);
  if (::fsync(dfd.get()) != 0) save_error("flushing " + dir, errno);
}

void make_dirs(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw ConfigStorageException("save error " + dir + " is not a directory");
  }
  size_t slash = dir.find_last_of('/');
  // Parents come first: with only "/a" present, "/a/b/c" recurses to "/a/b", creates it, and then
  // creates "/a/b/c".
  if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
  // Another process may create the folder between the stat and this call, so EEXIST is no failure.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) save_error("creating " + dir, errno);
}

}  // namespace sentrel
