// The tunnel program's configuration file reader: every input either parses into entries
// (in file order, with their lines) or fails with the number of a line of the file.
#include <stdio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  std::vector<uint8_t> text(data, data + size);
  FILE* f = fmemopen(text.data(), text.size(), "r");
  if (!f) return 0;
  std::vector<ConfigEntry> entries;
  uint32_t errorLine = 0;
  const bool parsed = readConfigFile(f, entries, errorLine);
  fclose(f);
  const uint32_t lines = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (!parsed) {
    if (errorLine < 1 || errorLine > lines) std::abort();
    return 0;
  }
  uint32_t previous = 0;
  for (const ConfigEntry& e : entries) {
    if (e.line <= previous || e.line > lines) std::abort();
    previous = e.line;
  }
  return 0;
}
