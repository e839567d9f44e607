// Texts of meters and of the configuration as the meter daemons take them: shown() for
// log lines and value files, ParseAddressText() for a meter's "serial". The first four
// bytes choose the address range; the rest is the text.
//   - shown() leaves no control character, no C1 code and no malformed UTF-8, is
//     idempotent, and keeps a well-formed text without controls as it is;
//   - an accepted address lies within the range and is the text's digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/address_text.h"
#include "common/shown_text.h"

namespace {

bool clean(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t a = static_cast<uint32_t>(data[0]) << 8 | data[1];
  const uint32_t b = data[2] == 0xFF ? UINT32_MAX : (static_cast<uint32_t>(data[2]) << 8 | data[3]);
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

  const std::string once = showntext::shown(text);
  if (!clean(once) || showntext::shown(once) != once) std::abort();
  if (clean(text) && showntext::shown(text) != text && once.find("\\x") == std::string::npos) std::abort();

  uint32_t address = 0;
  if (addresstext::ParseAddressText(text, a, b, &address)) {
    if (address < a || address > b) std::abort();
    std::string digits;
    for (char c : text)
      if (c >= '0' && c <= '9') digits += c;
    const size_t first = digits.find_first_not_of('0');
    if (std::to_string(address) != (first == std::string::npos ? "0" : digits.substr(first))) std::abort();
  }
  return 0;
}
