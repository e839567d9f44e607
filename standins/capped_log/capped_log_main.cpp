// `capped_log FILE`: `make run`'s stand-in for the board's log rotation. It copies its
// standard input into FILE, kept under CTL_RUN_FILE_BYTES bytes (default 1 MiB, as the meter
// daemon's logs): the line that would take it past that moves FILE to FILE.1 and starts FILE
// anew (CappedFile). A part of a line is written once its line ends, or after a second of
// quiet (copy_until_end). It ends with its input (exit 0), or with exit 1 when FILE cannot
// be opened or the input cannot be read.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "standins/capped_log/capped_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: capped_log FILE (cap: CTL_RUN_FILE_BYTES, default 1048576)\n");
    return 2;
  }
  // A stop of `make run` ends the program that writes; this one ends with its input.
  signal(SIGINT, SIG_IGN);
  size_t cap = 1048576;
  if (const char* env = std::getenv("CTL_RUN_FILE_BYTES")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) cap = static_cast<size_t>(v);
  }
  try {
    cappedlog::CappedFile file(argv[1], cap);
    const int error = cappedlog::copy_until_end(STDIN_FILENO, file, cap, 1000, argv[1]);
    if (error != 0) {
      std::fprintf(stderr, "capped_log: reading its input: %s\n", std::strerror(error));
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capped_log: %s\n", e.what());
    return 1;
  }
  return 0;
}
