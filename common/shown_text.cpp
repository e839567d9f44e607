/*
 * Makes a text printable on one line in a single pass from left to right. shown() copies printable
 * ASCII and asks sequence_length() about each byte from 0x80 up: a well-formed sequence is copied
 * whole unless it is a C1 control, and other bytes go through escape() singly.
 */
#include "common/shown_text.h"

#include <cstdio>

namespace showntext {

namespace {

void escape(unsigned code, std::string& out) {
  switch (code) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", code & 0xFFu);
      out += buf;
    }
  }
}

// Length of the well-formed UTF-8 sequence at text[i] (2 to 4), or 0.
size_t sequence_length(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // A lower second byte would make an overlong form: E0 9F BF would be U+07FF, which fits in two
    // bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end of a cut sequence.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) escape(c, out);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = sequence_length(text, i);
    if (len == 0) {
      escape(c, out);
      // Only this byte is used up, so a well-formed sequence right behind it is still found.
      ++i;
      continue;
    }
    // With lead 0xC2 the code point equals the second byte: C2 9B is U+009B, shown as \x9b.
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escape(static_cast<unsigned char>(text[i + 1]), out);  // U+0080..U+009F
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace showntext
