// Tests of the archive walks: one archive file that cannot take a line while the other
// files of the record can, and the record times a file holds.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/ArchiveFile.h"

// While it lives, the archive file `path` (which exists) takes no line: another process's
// flock is held on it, past the writers' lock wait (shortened to 100 ms meanwhile), or no
// file of the process may grow past its size (the limit of tests/support/file_size_limit.h:
// the test makes it larger than every other file it writes, with old lines, OldLines()).
class OneFileFails {
 public:
  enum Kind { kFlock, kSizeLimit };
  OneFileFails(Kind kind, const std::string& path) {
    if (kind == kSizeLimit) {
      limit_.reset(new testsupport::FileSizeLimit(read_file(path).size() + 10));
      ok_ = limit_->ok();
      return;
    }
    // An open file of its own: flock holds against every other open of the file.
    fd_ = ::open(path.c_str(), O_RDONLY);
    ok_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    ArchiveFile::setLockWaitMs(100);
  }
  ~OneFileFails() {
    limit_.reset();
    if (fd_ >= 0) ::close(fd_);
    ArchiveFile::setLockWaitMs(ArchiveFile::kDefaultLockWaitMs);
  }
  OneFileFails(const OneFileFails&) = delete;
  OneFileFails& operator=(const OneFileFails&) = delete;

  // False when the fault could not be set up (the test should fail then, not pass).
  bool ok() const { return ok_; }

  // 400 archive lines stamped 1 (1970): larger than the other files of a short walk, and
  // far enough back that a search for a record's line stops at them.
  static std::string OldLines() {
    std::string old;
    for (int i = 0; i < 400; ++i) old += "1,192,1.000000\n";
    return old;
  }

 private:
  std::unique_ptr<testsupport::FileSizeLimit> limit_;
  int fd_ = -1;
  bool ok_ = false;
};

// The record times of an archive file's lines, lines stamped before 2000 left out.
inline std::vector<int64_t> archiveRecordTimes(const std::string& text) {
  std::vector<int64_t> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const int64_t t = std::stoll(text.substr(at, end - at));
    if (t >= 946684800) out.push_back(t);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}
