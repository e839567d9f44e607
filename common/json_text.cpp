/*
 * Turns a Json::Value tree into compact JSON text in one recursive walk that appends to a single
 * string. write() starts append_value(), which calls itself for elements and members and sends
 * strings and member names through append_string(), reals through real_json(). For reals,
 * std::to_chars finds the shortest digits and real_repr() only lays them out. No state outlives a
 * call.
 */
#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace jsontext {

namespace {

// Writes the low 16 bits of `unit` only, so a code point past U+FFFF has to be split into
// surrogates before the call.
void append_u_escape(std::string& out, unsigned unit) {
  static const char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf],
                 kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
  out.append(buf, sizeof buf);
}

// The code point of the UTF-8 sequence starting at *p, advancing *p to its last byte.
// Follows jsoncpp's reading exactly (continuation bytes are not checked; a sequence cut
// short by the end, an overlong form, a surrogate or a bad lead byte give U+FFFD), so that
// the escapes match what its writer produced for the same bytes.
unsigned next_code_point(const unsigned char*& p, const unsigned char* end) {
  const unsigned kReplacement = 0xFFFD;
  const unsigned lead = p[0];
  if (lead < 0x80) return lead;
  // A stray continuation byte lands here too and takes the next byte with it: 0x80 'a' gives 0x21,
  // below 0x80, hence one U+FFFD for both.
  if (lead < 0xE0) {
    // p stays on the lead byte here, so the bytes left over are read again as leads of their own.
    if (end - p < 2) return kReplacement;
    const unsigned cp = ((lead & 0x1F) << 6) | (p[1] & 0x3Fu);
    p += 1;
    return cp < 0x80 ? kReplacement : cp;
  }
  if (lead < 0xF0) {
    if (end - p < 3) return kReplacement;
    const unsigned cp = ((lead & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    // The advance comes before the range checks, so a rejected sequence gives one U+FFFD for its
    // three bytes, not three.
    p += 2;
    if (cp >= 0xD800 && cp <= 0xDFFF) return kReplacement;
    return cp < 0x800 ? kReplacement : cp;
  }
  if (lead < 0xF8) {
    if (end - p < 4) return kReplacement;
    const unsigned cp = ((lead & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                        (p[3] & 0x3Fu);
    p += 3;
    return cp < 0x10000 ? kReplacement : cp;
  }
  return kReplacement;
}

void append_string(std::string& out, const char* begin, const char* end, bool emit_utf8) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  // next_code_point() leaves p on the last byte it used, and `continue` in the switch still runs
  // ++p, so each path moves on to the next character.
  for (; p < e; ++p) {
    switch (*p) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (*p < 0x20) {
      append_u_escape(out, *p);
    } else if (*p < 0x80 || emit_utf8) {
      // With emit_utf8 the bytes pass one by one without decoding, malformed ones included.
      out += static_cast<char>(*p);
    } else {
      unsigned cp = next_code_point(p, e);
      if (cp < 0x10000) {
        append_u_escape(out, cp);
      } else {
        cp -= 0x10000;
        // The mask matters for values past U+10FFFF, which a lead such as 0xF7 can give: without
        // it the sum would leave the high surrogates.
        append_u_escape(out, 0xD800 + ((cp >> 10) & 0x3FF));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      }
    }
  }
  out += '"';
}

void append_value(std::string& out, const Json::Value& v, bool emit_utf8) {
  switch (v.type()) {
    case Json::nullValue: out += "null"; return;
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; return;
    case Json::intValue: out += std::to_string(v.asLargestInt()); return;
    case Json::uintValue: out += std::to_string(v.asLargestUInt()); return;
    case Json::realValue: out += real_json(v.asDouble()); return;
    case Json::stringValue: {
      const char* b = nullptr;
      const char* e = nullptr;
      // The explicit end keeps a NUL inside the string from cutting it; if there is no text to
      // get, the empty range still writes both quotes.
      if (!v.getString(&b, &e)) b = e = "";
      append_string(out, b, e, emit_utf8);
      return;
    }
    case Json::arrayValue: {
      out += '[';
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        append_value(out, v[i], emit_utf8);
      }
      out += ']';
      return;
    }
    case Json::objectValue: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // name() returns a temporary, so it is held here while append_string() reads through
        // pointers into it.
        const std::string name = it.name();
        append_string(out, name.data(), name.data() + name.size(), emit_utf8);
        out += ':';
        append_value(out, *it, emit_utf8);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string write(const Json::Value& v, const Options& options) {
  std::string out;
  append_value(out, v, options.emit_utf8);
  return out;
}

std::string real_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, as "[-]D[.DDD]e(+|-)XX" (at least two exponent digits,
  // the form Python uses outside the fixed range).
  char buf[40];
  // NaN and the infinities have to be gone by now: their text holds no 'e', on which the split
  // below relies.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (r.ec != std::errc()) return "nan";  // cannot happen: 40 bytes hold any double
  const std::string sci(buf, r.ptr);
  const std::size_t e_at = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + e_at + 1);
  if (exponent < -4 || exponent >= 16) return sci;

  // The sign comes from the text, as d < 0 would be false for -0.0 and lose it.
  const bool negative = sci[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e_at; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    out += "0.";
    // 0.00012345 has exponent -4 and digits 12345, so three zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // The number of digits before the point: 42.4234 has exponent 1, so two of 424234 go there.
    // 1e15 has one digit and needs 16, so 15 zeros are added.
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole, std::string::npos);
    }
  }
  return out;
}

std::string real_json(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  return real_repr(d);
}

}  // namespace jsontext
