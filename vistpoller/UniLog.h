// UniLog: the daemon's logger. Lines begin with a time stamp
// "dd/mm/yy hh:mm:ss.mmm : " (local time) and go to one file of the logger's own and,
// with flag 2, to standard output as well. A statement is chained:
//   log.line(0).put("Allocate ").put(size).put(" bytes").line(1);
// The file is emptied when the logger is made; once a line end leaves it past 204,800
// bytes, writing starts again at the top after a line of 15 dashes (the file keeps its
// length, older text beyond the write position stays until overwritten).
//
// Every piece is one write(2), unbuffered, so nothing is lost when the process is killed.
// Write errors are ignored; a file that cannot be opened leaves only standard output.
// The file is opened without following a symbolic link, without blocking, and only when it
// is a regular file (logs live in /tmp); otherwise it is reported once on standard error
// and only standard output is left.
// One thread per logger (the daemon has one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class UniLog {
 public:
  enum Flags { kToFile = 1, kToStdout = 2, kDisabled = 4 };
  static const int64_t kWrapOffset = 204800;

  UniLog(int flags, const std::string& path, const std::string& prefix);
  ~UniLog();
  UniLog(const UniLog&) = delete;
  UniLog& operator=(const UniLog&) = delete;

  bool enabled() const { return (flags & kDisabled) == 0; }
  // 0 begins a line (time prefix), 1 ends it (newline, then the wrap check); others: nothing.
  UniLog& line(int kind);
  UniLog& put(const char* text);
  UniLog& put(const std::string& text);
  UniLog& put(int value);
  UniLog& put(unsigned value);
  UniLog& put(long value);  // time values; always as 64 bits
  UniLog& put(unsigned long value);
  UniLog& put(long long value);
  UniLog& put(unsigned long long value);
  UniLog& put(double value);  // "%f"
  UniLog& put(float value);   // "%f"
  // "Dumping packet:", rows of up to 16 " 0xHH", an empty line, "Dumping packet done.".
  UniLog& dump(const uint8_t* bytes, unsigned length);

  // One whole line: line(0), text, line(1).
  UniLog& text(const std::string& line);

  const std::string& path() const { return path_; }
  const std::string& prefix() const { return prefix_; }

 private:
  void toFile(const char* data, size_t size);
  void piece(const std::string& fileText);

  int flags = kToFile;
  int fd_ = -1;
  std::string prefix_;
  std::string path_;
};

// The time prefix of a line begun now.
std::string uniLogTimePrefix();
