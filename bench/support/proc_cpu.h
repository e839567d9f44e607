// CPU time of a whole process read from /proc, for the benchmarks' counters.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace benchsupport {

// Nanoseconds on a CPU of all threads of `pid` (per-thread scheduler statistics, exact
// unlike the clock-tick counts of /proc/<pid>/stat); 0 when the process is gone.
inline double cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

}  // namespace benchsupport
