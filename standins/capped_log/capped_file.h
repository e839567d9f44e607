// A file kept under a size, as the board's logs are kept: text appended to it that would take
// it past the cap first moves it to "<path>.1" (replacing the copy there) and starts it
// anew, so the two take at most twice the cap. Lines stay whole in one file; only a line
// longer than the cap is cut, into pieces of the cap.
//
// LineSplitter hands a byte stream over line by line: whole lines as they come, and a part
// of a line that has waited long enough (flush()) or grown to the cap by itself.
//
// One thread; the files are opened O_CLOEXEC, created 0644.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace cappedlog {

class CappedFile {
 public:
  // Opens `path` empty. Throws std::system_error when it cannot.
  CappedFile(std::string path, size_t cap);
  ~CappedFile();
  CappedFile(const CappedFile&) = delete;
  CappedFile& operator=(const CappedFile&) = delete;

  // Appends `text` (a line, or a piece of one at most the cap long), first moving the file
  // to its old copy when the text would take it past the cap. False when a write or the move
  // failed (errno tells); the text is then lost, and the next append tries again.
  bool append(const std::string& text);
  size_t size() const { return size_; }

 private:
  bool rotate();
  bool open_empty();
  const std::string path_;
  const size_t cap_;
  int fd_ = -1;
  size_t size_ = 0;
};

class LineSplitter {
 public:
  // `out` takes each line with its line feed, or a piece of a line, at most `cap` long.
  LineSplitter(size_t cap, std::function<void(const std::string&)> out);
  void feed(const char* data, size_t size);
  // Hands over the part of a line held back (at the end of the input, or after a pause).
  void flush();
  bool holding() const { return !held_.empty(); }

 private:
  const size_t cap_;
  std::function<void(const std::string&)> out_;
  std::string held_;
};

// Copies `in` into `file` line by line until `in` ends: a part of a line is written once its
// line ends, or after `pause_ms` of quiet. A failed write is told on standard error once
// (naming `name`) and the input is still read, so the program that writes never waits on
// it. Returns 0 at the end of the input, or the errno of a failed read.
int copy_until_end(int in, CappedFile& file, size_t cap, int pause_ms, const std::string& name);

}  // namespace cappedlog
