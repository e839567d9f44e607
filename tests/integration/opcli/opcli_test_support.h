// Test support of the opcli tests: the golden folder and a whole-file read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"

namespace opclitest {

inline const std::string kGolden = testsupport::source_path("tests/integration/opcli/golden/");

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace opclitest
