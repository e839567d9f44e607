// Helpers shared by the fuzz targets.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "common/syspaths.h"

namespace fuzzing {

// A fresh folder under /tmp named after `name`; aborts when it cannot be made.
inline std::string temp_dir(const char* name) {
  std::string tmpl = std::string("/tmp/fuzz_") + name + ".XXXXXX";
  if (!::mkdtemp(&tmpl[0])) std::abort();
  return tmpl;
}

// A fresh folder made the root of every fixed path of the system (syspaths).
inline std::string temp_root(const char* name) {
  std::string dir = temp_dir(name);
  syspaths::set_root(dir);
  return dir;
}

}  // namespace fuzzing
