#include "common/shown_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using showntext::shown;

TEST(ShownText, EscapesControlsAndMalformedBytesAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"TSRV-042", "TSRV-042"},
      {"../\n\x1b[31mEVIL\0x", "../\\n\\x1b[31mEVIL"},  // a C string: ends at the zero byte
      {std::string("../\n\x1b[31mEVIL\0x", 15), "../\\n\\x1b[31mEVIL\\x00x"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\xd0\x92\xd0\x9a\xd0\xa2-9 \xe2\x82\xac \xf0\x9f\x94\xa5", "\xd0\x92\xd0\x9a\xd0\xa2-9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
      {"\xc2\x9b" "1m \xc2\x85", "\\x9b1m \\x85"},  // C1 controls, as code points
      {"\x9b" "1m", "\\x9b1m"},                      // a stray byte
      {"\xff\xff\xff\xff", "\\xff\\xff\\xff\\xff"},  // erased memory
      {"ab\xd0", "ab\\xd0"},                          // a sequence cut at the end
      {"\xe2\x82x", "\\xe2\\x82x"},                   // a sequence cut in the middle
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},            // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},                     // an overlong form
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},   // past U+10FFFF
      {"back\\slash \\n /..", "back\\slash \\n /.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.first), c.second) << c.second;
    EXPECT_EQ(shown(shown(c.first)), c.second) << c.second;
  }
}

// Every byte value alone: what comes out is one line of printable ASCII or well-formed
// UTF-8 without controls.
TEST(ShownText, NoByteSurvivesAsAControl) {
  for (int b = 0; b < 256; ++b) {
    const std::string out = shown(std::string(1, static_cast<char>(b)));
    for (char ch : out) {
      const unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u < 0x7F) << b;
    }
  }
}

}  // namespace
