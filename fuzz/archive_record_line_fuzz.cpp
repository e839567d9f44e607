// The archive writers' search for a record line a file already holds, and for the line of a
// record time, over any file text (archive files lie where others may write): neither
// reads out of bounds, and a line just appended to the file is always found again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/archive_records.h"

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
    // The second copy of the line is there only where the file holds two.
    if (outfiles::HoldsRecordLine(fd, static_cast<off_t>(text.size()), line, 2) && !found) std::abort();
    if (!outfiles::FindRecordLine(fd, static_cast<off_t>(text.size()), time, at_time)) at_time->clear();
  }
  ::close(fd);
  return found;
}

// The lines of `text` stamped no later than `time` (and those with no time): an archive
// file's lines are in time order, so the line appended last is its newest.
std::string lines_not_later(const std::string& text, int64_t time) {
  std::string out;
  for (std::string::size_type at = 0; at < text.size();) {
    const std::string::size_type end = text.find('\n', at);
    const std::string line = text.substr(at, end - at + 1);
    int64_t t = 0;
    if (!outfiles::RecordLineTime(line, &t) || t <= time) out += line;
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first line of the input is the record line looked for; the rest is the file.
  const std::string::size_type nl = text.find('\n');
  const std::string line = nl == std::string::npos ? text + "\n" : text.substr(0, nl + 1);
  std::string file = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (!file.empty() && file.back() != '\n') file += '\n';
  // The time the line starts with, when it is one a record can carry.
  int64_t time = 0;
  const bool timed = outfiles::RecordLineTime(line, &time);
  std::string at_time;
  holds(file, line, time, &at_time);
  // A line that starts with a record time and holds no other newline is found right after
  // it is appended, whatever came before (the lines before it stamped no later), by its
  // whole text and by its time.
  if (timed && line.find('\n') == line.size() - 1) {
    file = lines_not_later(file, time);
    if (!holds(file + line, line, time, &at_time)) std::abort();
    if (at_time != line.substr(0, line.size() - 1)) std::abort();
  }
  return 0;
}
