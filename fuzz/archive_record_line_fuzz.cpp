// The archive writers' search for a record line a file already holds, and for the line of a
// record time, over any file text (archive files lie where others may write): neither
// reads out of bounds, and a line just appended to the file is always found again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/output_files.h"

namespace {

// Whether `text` holds `line`; the line stamped `time` found in it goes to `at_time` (empty
// when none).
bool holds(const std::string& text, const std::string& line, int64_t time, std::string* at_time) {
  at_time->clear();
  const int fd = ::memfd_create("archive", 0);
  if (fd < 0) return false;
  bool found = false;
  if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    found = outfiles::HoldsRecordLine(fd, static_cast<off_t>(text.size()), line);
    if (!outfiles::FindRecordLine(fd, static_cast<off_t>(text.size()), time, at_time)) at_time->clear();
  }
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
  // The time the line starts with; only a time past 64 bits makes no record line.
  const bool negative = !line.empty() && line[0] == '-';
  std::string digits;
  for (char c : line.substr(negative ? 1 : 0)) {
    if (c < '0' || c > '9') break;
    digits += c;
  }
  const bool timed = !digits.empty() && digits.size() < 18;
  const int64_t time = timed ? (negative ? -1 : 1) * static_cast<int64_t>(std::stoll(digits)) : 0;
  std::string at_time;
  holds(file, line, time, &at_time);
  // A line that starts with a time and holds no other newline is found right after it is
  // appended, whatever came before, by its whole text and by its time.
  if (timed && line.find('\n') == line.size() - 1) {
    if (!holds(file + line, line, time, &at_time)) std::abort();
    if (at_time != line.substr(0, line.size() - 1)) std::abort();
  }
  return 0;
}
