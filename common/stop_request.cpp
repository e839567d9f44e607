#include "common/stop_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

namespace stopreq {

namespace {

std::atomic<bool> gRequested{false};
// The wake-up pipe: one byte is written at the request and never read, so that the read
// end stays readable for every wait of every thread from then on.
std::atomic<int> gReadFd{-1};
std::atomic<int> gWriteFd{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool install() {
  if (gReadFd.load() >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  gWriteFd.store(fds[1]);
  gReadFd.store(fds[0]);
  // A request made before the pipe existed still wakes the waits.
  if (gRequested.load()) {
    const char byte = 1;
    if (::write(fds[1], &byte, 1) < 0) {
      // The pipe is empty and new: a failed write cannot be helped here; the flag holds.
    }
  }
  return true;
}

void request() noexcept {
  const int saved = errno;
  gRequested.store(true);
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already wakes everyone.
    if (::write(fd, &byte, 1) < 0) {
    }
  }
  errno = saved;
}

bool requested() noexcept { return gRequested.load(); }

void throwIfRequested() {
  if (requested()) throw Stopped();
}

int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  if (requested()) return kStopped;
  const int wake = gReadFd.load();
  std::vector<struct pollfd> all(fds, fds + count);
  if (wake >= 0) all.push_back({wake, POLLIN, 0});
  const long long end = timeoutMs >= 0 ? nowMs() + timeoutMs : 0;
  int left = timeoutMs;
  for (;;) {
    const int rc = ::poll(all.data(), static_cast<nfds_t>(all.size()), left);
    if (requested()) return kStopped;
    if (rc < 0 && errno == EINTR) {
      if (timeoutMs >= 0) {
        const long long rest = end - nowMs();
        left = rest > 0 ? static_cast<int>(rest) : 0;
      }
      continue;
    }
    if (rc > 0 && wake >= 0 && all.back().revents != 0) {
      // Only the pipe woke us, and no request set the flag: cannot happen but in tests
      // that reset; take the byte back and go on.
      char byte;
      while (::read(wake, &byte, 1) > 0) {
      }
      if (timeoutMs >= 0) {
        const long long rest = end - nowMs();
        left = rest > 0 ? static_cast<int>(rest) : 0;
      }
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    return rc;
  }
}

bool sleepMs(long ms) {
  if (requested()) return false;
  if (gReadFd.load() < 0) {
    // No pipe: sleep the whole time, then report what the flag says.
    struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR && !requested()) {
    }
    return !requested();
  }
  long long left = ms;
  const long long end = nowMs() + ms;
  while (left > 0) {
    const int chunk = left > 1000000 ? 1000000 : static_cast<int>(left);
    if (poll(nullptr, 0, chunk) == kStopped) return false;
    left = end - nowMs();
  }
  return !requested();
}

void resetForTest() {
  gRequested.store(false);
  const int fd = gReadFd.load();
  if (fd < 0) return;
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
}

}  // namespace stopreq
