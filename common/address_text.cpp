/*
 * A single index moves once over blanks, an optional plus, digits and blanks again, and the result
 * is stored only after the last check.
 */
#include "common/address_text.h"

namespace addresstext {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool ParseAddressText(std::string_view text, uint32_t lowest, uint32_t highest, uint32_t* address) {
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Tested after each digit, so value is below 2^32 before the next multiplication and cannot
    // wrap 64 bits.
    if (value > UINT32_MAX) return false;
  }
  while (i < text.size() && blank(text[i])) ++i;
  if (i != text.size() || value < lowest || value > highest) return false;
  *address = static_cast<uint32_t>(value);
  return true;
}

}  // namespace addresstext
