// vistpoller's resume point: the newest record time read from an archive file's text.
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
  // A line of that time written after the text is found again.
  if (last > 0) {
    std::istringstream again(std::string(reinterpret_cast<const char*>(data), size) + "\n" +
                             formatArchiveLine(last, 192, 1.5));
    if (lastArchiveTimestampIn(again) != last) std::abort();
  }
  return 0;
}
