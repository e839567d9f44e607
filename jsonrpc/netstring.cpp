#include "jsonrpc/netstring.h"

namespace netstring {

std::string encode(std::string const& text) {
  return std::to_string(text.size()) + ":" + text + ",";
}

std::string decode(std::string const& text) {
  const std::string::size_type colon = text.find(':');
  if (colon == std::string::npos) throw NetstringException("netstring: missing ':' character");
  if (text.back() != ',') throw NetstringException("netstring: missing ',' character");
  // The length is accumulated in a size_t only while it can still match the text, so a
  // long run of digits cannot overflow into a small, "matching" number.
  std::string::size_type n = 0;
  bool too_long = false;
  for (std::string::size_type i = 0; i < colon; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw NetstringException("netstring: parsing error");
    if (!too_long) {
      n = n * 10 + static_cast<std::string::size_type>(c - '0');
      if (n > text.size()) too_long = true;
    }
  }
  if (too_long || text.size() != colon + n + 2) throw NetstringException("netstring: size mismatch");
  return text.substr(colon + 1, n);
}

}  // namespace netstring
