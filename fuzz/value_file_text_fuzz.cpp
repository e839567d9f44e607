// The meter daemons' check of a value text before it goes to a value file or an archive
// line: a text is refused exactly when it spells a number that is not finite.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/output_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool refused = outfiles::IsNonFiniteNumberText(text);
  // What strtod makes of the whole text, blanks around it allowed.
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  bool whole = end != begin && text.find('\0') == std::string::npos;
  for (const char* p = end; whole && *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) whole = false;
  bool has_digit = false;
  for (char c : text)
    if (std::isdigit(static_cast<unsigned char>(c))) has_digit = true;
  // Every refused text reads as a non-finite number; every spelled one (no digits, as an
  // overflowed number has) is refused.
  if (refused && !(whole && !std::isfinite(value))) std::abort();
  if (whole && !std::isfinite(value) && !has_digit && !refused) std::abort();
  std::string out;
  if (outfiles::FormatFinite(value, "%f", &out) && outfiles::IsNonFiniteNumberText(out)) std::abort();
  return 0;
}
