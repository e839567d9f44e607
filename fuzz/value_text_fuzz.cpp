// Number texts from outside (1-Wire readings as owread prints them, values in requests and
// the configuration) read with the system's int() and float() rules. Both either give a
// number or throw ValueError; a text that reads as an integer reads as the same real.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/pyvalue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool is_int = false;
  std::int64_t i = 0;
  try {
    i = host::py_int(text);
    is_int = true;
  } catch (const host::ValueError&) {
  }
  double d = 0;
  try {
    d = host::py_float(text);
  } catch (const host::ValueError&) {
    if (is_int) std::abort();  // every integer text is also a real text
    return 0;
  }
  if (is_int && std::fabs(static_cast<double>(i)) < 9007199254740992.0 && d != static_cast<double>(i))
    std::abort();
  return 0;
}
