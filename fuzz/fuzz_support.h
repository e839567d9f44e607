// Helpers shared by the fuzz targets.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "base/small_thread.h"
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

// Runs `body` on a thread with the stack of `stack_bytes` that the program gives the thread
// which runs the parser in production, so that a recursion too deep for it crashes here too
// (the fuzzer's own thread has 8 MB). An exception escaping `body` aborts.
template <typename Body>
void on_production_stack(std::size_t stack_bytes, Body body) {
  host::SmallThread t(body, stack_bytes, [](const char*) { std::abort(); });
  t.join();
}

}  // namespace fuzzing
