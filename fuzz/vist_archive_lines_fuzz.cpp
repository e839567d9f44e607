// vistpoller's resume point: the newest record time read from an archive file's text, from
// a stream and from a file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "vistpoller/ArchiveLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const int64_t last = lastArchiveTimestampIn(in);
  if (last < 0) std::abort();
  // A line of that time appended as the writers append (a torn tail cut off first) is found
  // again, and the torn tail never counted.
  if (last > 0) {
    std::string whole(reinterpret_cast<const char*>(data), size);
    const std::string::size_type nl = whole.rfind('\n');
    whole.erase(nl == std::string::npos ? 0 : nl + 1);
    std::istringstream again(whole + formatArchiveLine(last, 192, 1.5));
    if (lastArchiveTimestampIn(again) != last) std::abort();
  }
  // Read from a file it gives the same, as long as no line is longer than what is kept.
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t longest = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > longest) longest = end - start;
    start = end + 1;
  }
  if (longest < kArchiveLineKeep) {
    const int fd = ::memfd_create("archive", 0);
    if (fd < 0) return 0;
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::lseek(fd, 0, SEEK_SET) == 0 &&
        lastArchiveTimestampInFd(fd) != last)
      std::abort();
    ::close(fd);
  }
  return 0;
}
