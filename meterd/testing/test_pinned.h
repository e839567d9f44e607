// Helpers of the drivers' pinned frames: answers and requests written out byte by byte as
// the meters' documentation gives them, so that a reading which a driver and metersim
// might share cannot pass. Checksums in pinned frames are literals too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "meterd/daemon/JSONRPCParameterMap.h"

namespace pinned {

typedef std::vector<unsigned char> Bytes;

// "01 03 0A" -> {0x01, 0x03, 0x0A}; blanks are ignored.
inline Bytes Hex(const char* text) {
  Bytes b;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    b.push_back(static_cast<unsigned char>(strtol(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return b;
}

// The bytes of a text, as a meter sends an ASCII text.
inline Bytes Text(const char* text) { return Bytes(text, text + std::string(text).size()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

// {0x01, 0x03, 0x0A} -> "01 03 0A".
inline std::string HexText(const Bytes& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : b) {
    if (!text.empty()) text += ' ';
    text += kDigits[c >> 4];
    text += kDigits[c & 0x0F];
  }
  return text;
}

// A meter on a Modbus ASCII line, for a ResponderPort: a request frame is ':', the hex
// text, CR, LF and one 0x00 byte; the meter answers its text from `answers` (then CR LF),
// or stays silent. Every request text goes to `asked`.
inline std::function<Bytes(const Bytes&)> AsciiMeter(const std::map<std::string, std::string>& answers,
                                                     std::vector<std::string>* asked) {
  return [&answers, asked](const Bytes& q) {
    if (q.size() < 4 || q[q.size() - 3] != 0x0D || q[q.size() - 2] != 0x0A || q.back() != 0x00) return Bytes();
    const std::string text(q.begin(), q.end() - 3);
    asked->push_back(text);
    auto it = answers.find(text);
    return it == answers.end() ? Bytes() : Text((it->second + "\r\n").c_str());
  };
}

// "param kind value system" of each record, in order; the records must all carry `time`,
// an empty unit, quality 192 and status 0.
inline std::vector<std::string> PlainRecords(const std::list<OneParameterFromHCD>& out, long time) {
  std::vector<std::string> lines;
  for (const OneParameterFromHCD& p : out) {
    EXPECT_EQ(p.time, time);
    EXPECT_EQ(p.unit, "");
    EXPECT_EQ(p.quality, OPC_GOOD);
    EXPECT_EQ(p.errorCode, 0);
    lines.push_back(std::to_string(p.param) + " " + std::to_string(p.type) + " " + p.value + " " +
                    std::to_string(p.system));
  }
  return lines;
}

}  // namespace pinned
