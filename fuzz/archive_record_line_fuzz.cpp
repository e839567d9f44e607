// The archive writers' search for a record line a file already holds, over any file text
// (archive files lie where others may write): it never reads out of bounds, and a line just
// appended to the file is always found again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/output_files.h"

namespace {

bool holds(const std::string& text, const std::string& line) {
  const int fd = ::memfd_create("archive", 0);
  if (fd < 0) return false;
  bool found = false;
  if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()))
    found = outfiles::HoldsRecordLine(fd, static_cast<off_t>(text.size()), line);
  ::close(fd);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first line of the input is the record line looked for; the rest is the file.
  const std::string::size_type nl = text.find('\n');
  const std::string line = nl == std::string::npos ? text + "\n" : text.substr(0, nl + 1);
  std::string file = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (!file.empty() && file.back() != '\n') file += '\n';
  holds(file, line);
  // A line that starts with a time and holds no other newline is found right after it is
  // appended, whatever came before.
  const bool timed = !line.empty() && ((line[0] >= '0' && line[0] <= '9') || line[0] == '-');
  if (timed && line.find('\n') == line.size() - 1 && !holds(file + line, line)) {
    // Only a time past 64 bits makes no record line.
    std::string digits;
    for (char c : line.substr(line[0] == '-' ? 1 : 0)) {
      if (c < '0' || c > '9') break;
      digits += c;
    }
    if (!digits.empty() && digits.size() < 18) std::abort();
  }
  return 0;
}
