// Tests of the archive walks: one archive file that cannot take a line while the other
// files of the record can, the record times a file holds, and the check of a run with one
// file failing against a control run.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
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

// --- One file failing, against a control run on the same simulated meter

// How the file fails in a driver's fault table: for one pass (in one process, or with a
// restart after every pass), or for good (with a restart after every pass) until it is
// passed over, then free again.
enum class FileFault { kOnce, kOnceAcrossRestarts, kForGood };
struct FailingFile {
  const char* code;
  FileFault fault;
};
inline std::string failingFileName(const ::testing::TestParamInfo<FailingFile>& info) {
  static const char* const kFaults[] = {"Once", "OnceAcrossRestarts", "ForGood"};
  const std::string code = info.param.code[0] == '_' ? info.param.code + 1 : info.param.code;
  return code + kFaults[static_cast<int>(info.param.fault)];
}

// The rows of a fault table: each of `files` failing once (in one process, and with
// restarts), and each of `forGood` failing for good.
inline std::vector<FailingFile> failingFileRows(std::initializer_list<const char*> files,
                                                std::initializer_list<const char*> forGood) {
  std::vector<FailingFile> rows;
  for (const FileFault fault : {FileFault::kOnce, FileFault::kOnceAcrossRestarts})
    for (const char* code : files) rows.push_back(FailingFile{code, fault});
  for (const char* code : forGood) rows.push_back(FailingFile{code, FileFault::kForGood});
  return rows;
}

// How often `part` stands in `text`.
inline size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A driver's walks pass after pass.
struct WalkRun {
  std::vector<std::map<std::string, std::vector<std::string>>> files;  // record lines after each pass
  std::vector<int> requests;      // what the meter was asked for in each pass
  int passedOver = -1;            // the pass in which the failing file was reported passed over
  size_t reports = 0;             // how often it was
  int lastFaulty = -1;            // the last pass in which it failed
  bool tookWhileFailing = false;  // it changed in a pass in which it failed

  // Notes the end of a pass: the record lines of the files, the requests, and the
  // failing file `path`'s pass-over reports in the files' log `filesLog` (no file failing:
  // `path` empty). True when the file was reported passed over in this pass.
  bool passEnded(std::map<std::string, std::vector<std::string>> lines, int asked, const std::string& filesLog,
                 const std::string& path) {
    files.push_back(std::move(lines));
    requests.push_back(asked);
    reports = path.empty() ? 0
                           : countOf(filesLog, path + " has failed for more than a day; records it cannot take are "
                                                      "passed over.");
    if (reports == 0 || passedOver >= 0) return false;
    passedOver = static_cast<int>(files.size()) - 1;
    return true;
  }
};

// The record lines of every file in `folder`, by file: lines stamped before 2000 (a test's
// old lines) and files without record lines (the energy totals, flags) left out.
inline std::map<std::string, std::vector<std::string>> archiveRecordLines(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(e.path());
    for (std::string s; std::getline(in, s);)
      if (std::atoll(s.c_str()) >= 946684800) out[e.path().filename().string()].push_back(s);
  }
  return out;
}

// The lines of `all` that are not in `without`, in their order.
inline std::vector<std::string> linesLess(const std::vector<std::string>& all,
                                          const std::vector<std::string>& without) {
  const std::set<std::string> drop(without.begin(), without.end());
  std::vector<std::string> out;
  for (const std::string& line : all)
    if (!drop.count(line)) out.push_back(line);
  return out;
}

// The fault of one pass of a WalkRun: while it lives, the file `path` (none: empty) fails if
// the pass is one it fails in (pass 1; for good, each pass from pass 1 on until it is passed
// over: another process keeps its lock; once: the same, or no room for a line, `kOnce`);
// then the run notes whether the file changed meanwhile.
class PassFault {
 public:
  PassFault(WalkRun& run, int pass, const std::string& path, FileFault fault) : run_(run), path_(path) {
    if (path.empty() || pass < 1 || (fault == FileFault::kForGood ? run.passedOver >= 0 : pass != 1)) return;
    fails_.reset(new OneFileFails(fault == FileFault::kOnce ? OneFileFails::kSizeLimit : OneFileFails::kFlock, path));
    EXPECT_TRUE(fails_->ok());
    ArchiveFile::setLockWaitMs(1);  // a pass tries the file once or twice
    run.lastFaulty = pass;
    untouched_ = read_file(path);
  }
  ~PassFault() {
    if (fails_ && read_file(path_) != untouched_) run_.tookWhileFailing = true;
  }
  PassFault(const PassFault&) = delete;
  PassFault& operator=(const PassFault&) = delete;

 private:
  WalkRun& run_;
  std::string path_;
  std::unique_ptr<OneFileFails> fails_;
  std::string untouched_;
};

// `run`, in which `row.code` failed from pass 1 on, against `control`, the same passes with
// no file failing: the file took nothing while it failed; every other file holds what the
// control's holds; the failing file holds it too, less only the records of the passes it
// was passed over for (passed over once its walk's records went on for more than a day from
// the end of the first pass that failed, and only then, reported once) and `gone` (its
// lines of records the meter no longer held once the file took lines again); no file holds
// a line twice; and the meter was asked for at most `dayOfRequests` more than in the
// control's pass, and once the file took lines again, for no more than the control.
// `recordTime` gives the record time of a line of the failing file.
inline void expectOnlyWhatItWasPassedOverForLacking(const WalkRun& run, const WalkRun& control, const FailingFile& row,
                                                    const std::vector<std::string>& gone, int dayOfRequests,
                                                    const std::function<int64_t(const std::string&)>& recordTime) {
  const bool forGood = row.fault == FileFault::kForGood;
  const int passes = static_cast<int>(run.files.size());
  ASSERT_EQ(control.files.size(), run.files.size());
  EXPECT_FALSE(run.tookWhileFailing) << "the file changed while another process held its lock or it had no room";
  const auto& want = control.files.back();
  const auto& got = run.files.back();
  ASSERT_TRUE(want.count(row.code));
  for (const auto& f : want) {
    EXPECT_EQ(std::set<std::string>(f.second.begin(), f.second.end()).size(), f.second.size()) << f.first;
    if (f.first == row.code) continue;
    EXPECT_EQ(got.count(f.first) ? got.at(f.first) : std::vector<std::string>(), f.second) << f.first;
  }
  std::vector<std::string> failing = linesLess(want.at(row.code), gone);
  if (forGood) {
    const auto span = [&](int pass) {
      return recordTime(control.files[pass].at(row.code).back()) - recordTime(control.files[1].at(row.code).back());
    };
    ASSERT_GE(run.passedOver, 1) << "never passed over";
    EXPECT_GT(span(run.passedOver), 86400);
    EXPECT_LE(span(run.passedOver - 1), 86400);
    EXPECT_EQ(run.reports, 1u) << "reported once";
    EXPECT_EQ(run.lastFaulty, run.passedOver);
    failing = linesLess(failing, linesLess(control.files[run.passedOver].at(row.code), control.files[0].at(row.code)));
  } else {
    EXPECT_EQ(run.reports, 0u);
  }
  EXPECT_EQ(got.count(row.code) ? got.at(row.code) : std::vector<std::string>(), failing);
  for (int pass = 0; pass < passes; ++pass)
    EXPECT_LE(run.requests[pass], control.requests[pass] + dayOfRequests) << pass;
  for (int pass = forGood ? passes - 2 : passes - 1; pass < passes; ++pass)
    EXPECT_EQ(run.requests[pass], control.requests[pass]) << pass;
}
