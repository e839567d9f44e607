// Netstring decoding of a reply body: any bytes either decode to exactly the framed text
// or throw NetstringException. What decodes is "<digits>:<text>," with the digits giving
// the length of the text (leading zeros, or no digits at all for 0, are accepted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jsonrpc/netstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  try {
    decoded = netstring::decode(text);
  } catch (const netstring::NetstringException&) {
    return 0;
  }
  const std::string::size_type colon = text.find(':');
  std::string digits = text.substr(0, colon);
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.empty()) digits = "0";
  if (digits + ":" + decoded + "," != netstring::encode(decoded)) std::abort();
  if (text.size() != colon + decoded.size() + 2 || text.compare(colon + 1, decoded.size(), decoded) != 0)
    std::abort();
  return 0;
}
