// Memory figures of a process read from /proc, for the benchmarks' counters.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace benchsupport {

// The kB of `field` ("Anonymous:" of smaps_rollup, "VmHWM:" of status, ...) in the /proc
// file `file`; -1 when the file or the field is missing.
inline double proc_kb(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, field.size(), field) == 0) return std::stod(line.substr(field.size()));
  return -1;
}

// Anonymous memory (heap, stacks and written private pages) of process `pid`, or of this
// process for 0, in kB; -1 when unknown.
inline double anonymous_kb(pid_t pid = 0) {
  const std::string proc = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  return proc_kb(proc + "/smaps_rollup", "Anonymous:");
}

}  // namespace benchsupport
