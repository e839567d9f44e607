// Test support: a full disk without filling one. While a FileSizeLimit lives, no file of
// this process may grow past `bytes` (RLIMIT_FSIZE): a write that would cross the limit
// writes what fits and the next one fails with EFBIG, as a write to a full disk comes up
// short and then fails with ENOSPC. SIGXFSZ, which would end the process, is ignored
// meanwhile. Files already larger than the limit cannot grow at all.
//
// The limit is the process's: hold one only around the writes a test makes, on the test's
// own thread, with no other thread of the test writing files meanwhile.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace testsupport {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False when the limit could not be set (the test should fail then, not pass).
  bool ok() const { return ok_; }

 private:
  struct sigaction old_action_ {};
  struct rlimit old_limit_ {};
  bool ok_ = false;
};

}  // namespace testsupport
