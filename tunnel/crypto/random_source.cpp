#include "tunnel/crypto/random_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

std::atomic<KtlRandomSource> g_override{nullptr};
std::mutex g_mutex;
int g_fd = -1;

// Opens the device once; a failed open is tried again next time.
int device() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd < 0) g_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  return g_fd;
}

}  // namespace

int readRandom(uint8_t* buffer, int length) {
  if (length < 0 || (buffer == nullptr && length > 0)) return -1;
  if (KtlRandomSource source = g_override.load()) return source(buffer, length);
  const int fd = device();
  if (fd < 0) return -1;
  int done = 0;
  // A short read must not leave the rest of a key or nonce as it was: read to the end.
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, size_t(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += int(n);
  }
  return length;
}

void setRandomSourceForTesting(KtlRandomSource source) { g_override.store(source); }
