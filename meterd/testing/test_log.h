// The process logger of a driver test, at the Debug level, writing to a file of a private
// temporary folder; Lines() gives back each message as "Level: text" without the time stamp,
// whole even when the text holds line ends of its own ("\n\r" stays "Debug: \n\r").
// One per test at a time: it takes gl_pLog and hands it back.
#pragma once

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "meterd/daemon/logger.h"
#include "tests/support/test_tempdir.h"

class TestLog {
 public:
  TestLog() : path_(dir_.path() + "/log"), log_(path_.c_str(), false), previous_(gl_pLog) {
    log_.setTrimLevel(7);
    gl_pLog = &log_;
  }
  ~TestLog() { gl_pLog = previous_; }
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;

  void Clear() { unlink(path_.c_str()); }

  std::vector<std::string> Lines() const {
    // A message starts where a time stamp starts a line; it ends with the file's line end
    // before the next one.
    static const std::regex kStamp("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\.[0-9]{3} ");
    const std::string text = read_file(path_);
    std::vector<std::string> out;
    std::vector<size_t> starts, bodies;
    for (std::sregex_iterator it(text.begin(), text.end(), kStamp), end; it != end; ++it) {
      starts.push_back(static_cast<size_t>(it->position()));
      bodies.push_back(static_cast<size_t>(it->position() + it->length()));
    }
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t stop = i + 1 < starts.size() ? starts[i + 1] : text.size();
      std::string m = text.substr(bodies[i], stop - bodies[i]);
      if (i + 1 == starts.size() && !m.empty() && m.back() == '\n') m.pop_back();  // the last line's end
      out.push_back(m);
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string path_;
  logger log_;
  logger* previous_;
};
