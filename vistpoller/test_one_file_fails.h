// Tests of the archive walks: one archive file that cannot take a line while the other
// files of the record can, and the record times a file holds.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"
#include "base/archive_ledger.h"
#include "vistpoller/ArchiveFile.h"

// While it lives, the archive file `path` (which exists) takes no line: a flock is held on
// it past the writers' lock wait (shortened to 100 ms meanwhile), by an open file of the
// test's own (kFlock) or by another process, flock(1) (kOtherProcess); or no file of the
// process may grow past its size (the limit of tests/support/file_size_limit.h: the test
// makes it larger than every other file it writes, with old lines, OldLines()).
class OneFileFails {
 public:
  enum Kind { kFlock, kOtherProcess, kSizeLimit };
  OneFileFails(Kind kind, const std::string& path) {
    if (kind == kSizeLimit) {
      limit_.reset(new testsupport::FileSizeLimit(read_file(path).size() + 10));
      ok_ = limit_->ok();
      return;
    }
    ArchiveFile::setLockWaitMs(100);
    if (kind == kOtherProcess) {
      // flock(1) holds the lock while cat waits for its input.
      holder_.reset(new testsupport::ChildProcess({inPath("flock"), path, inPath("cat")}, {}, true));
      ok_ = testsupport::wait_until([&] { return heldElsewhere(path) || !holder_->running(); },
                                    std::chrono::seconds(30)) &&
            heldElsewhere(path);
      return;
    }
    // An open file of its own: flock holds against every other open of the file.
    fd_ = ::open(path.c_str(), O_RDONLY);
    ok_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~OneFileFails() {
    limit_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (holder_) {
      holder_->close_stdin();  // cat ends, and flock(1) lets go as it ends
      holder_->wait(std::chrono::milliseconds(10000));
    }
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
  static std::string inPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
      const size_t end = std::min(dirs.find(':', at), dirs.size());
      const std::string candidate = dirs.substr(at, end - at) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    return "/usr/bin/" + program;
  }
  // True while some other open of `path` holds its flock.
  static bool heldElsewhere(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  std::unique_ptr<testsupport::FileSizeLimit> limit_;
  std::unique_ptr<testsupport::ChildProcess> holder_;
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

// The staging files of one heat system after a walk case: every record file holds the lines
// of `records` and every header file those of `headers` (their times, each once, in order),
// but the failing file, which lacks those from `lostFrom` to `lostTo` (what it was passed
// over for; none when `lostFrom` > `lostTo`) and still begins with `old`; every hand-over
// copy is its staging file whole.
struct WalkFiles {
  std::string staging, copies;  // folders, each ending in '/'
  std::vector<std::string> recordFiles, headerFiles;
};
inline void expectEveryRecordOnce(const WalkFiles& f, const std::vector<int64_t>& records,
                                  const std::vector<int64_t>& headers, const std::string& failing,
                                  int64_t lostFrom, int64_t lostTo, const std::string& old) {
  const bool header = std::find(f.headerFiles.begin(), f.headerFiles.end(), failing) != f.headerFiles.end();
  std::vector<int64_t> healed = header ? headers : records;
  healed.erase(std::remove_if(healed.begin(), healed.end(), [&](int64_t t) { return t >= lostFrom && t <= lostTo; }),
               healed.end());
  std::vector<std::string> files = f.recordFiles;
  files.insert(files.end(), f.headerFiles.begin(), f.headerFiles.end());
  for (const std::string& code : files) {
    SCOPED_TRACE(code);
    const bool isHeader = std::find(f.headerFiles.begin(), f.headerFiles.end(), code) != f.headerFiles.end();
    const std::vector<int64_t>& want = code == failing ? healed : isHeader ? headers : records;
    EXPECT_EQ(archiveRecordTimes(read_file(f.staging + code)), want);
    EXPECT_EQ(read_file(f.copies + code), read_file(f.staging + code)) << "the hand-over copy";
  }
  EXPECT_EQ(read_file(f.staging + failing).substr(0, old.size()), old);
}

// True when the archive ledger kept in `ledgerFile` passes over the staging file `name` of
// heat system 1.
inline bool ledgerPassesOver(const std::string& ledgerFile, const std::string& name) {
  outfiles::ArchiveLedger::State state;
  EXPECT_TRUE(outfiles::ArchiveLedger::ParseState(read_file(ledgerFile), &state)) << ledgerFile;
  const auto f = state.files.find("a 1/tmp_archives/" + name);
  return f != state.files.end() && f->second.passed;
}

// No archive file ever shrinks: each check compares the files' sizes with the last check's.
class NoFileShrinks {
 public:
  void check(const std::vector<std::string>& paths, const std::string& when) {
    for (const std::string& path : paths) {
      const size_t size = read_file(path).size();
      EXPECT_GE(size, sizes_[path]) << path << " " << when;
      sizes_[path] = size;
    }
  }

 private:
  std::map<std::string, size_t> sizes_;
};

// One case of the walks with one failing staging file (the drivers' tables of them).
struct WalkCase {
  const char* what;  // the case's name
  const char* file;  // the staging file that fails
  OneFileFails::Kind kind;
  int failing;      // downloads it fails in, from the second on
  bool restart;     // a new driver (the daemon started again) for every download
  int stride = 1;   // hours the meter's clock moves on between downloads
};
inline void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.what; }
