/*
 * Checks the writer against fixed texts, against jsoncpp's own compact writer and by reading its
 * output back. Tables pin the form of reals at both ends of fixed notation, and random doubles
 * test that the text round-trips and has no digit to spare. Values without reals go through both
 * write() and jsoncpp_compact(), which must agree in both string modes. The random engines have
 * constant seeds, so a failing case comes back on the next run.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace {

using jsontext::real_json;
using jsontext::real_repr;

// Throws on a syntax error instead of returning a null value that a later comparison might take
// for a result. Special floats are allowed so that NaN and Infinity can be read.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder b;
  b["allowSpecialFloats"] = true;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errors;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errors))
    throw std::runtime_error(text + ": " + errors);
  return v;
}

// The reference text: an empty indentation selects jsoncpp's compact layout, and emitUTF8 is the
// counterpart of Options::emit_utf8.
std::string jsoncpp_compact(const Json::Value& v, bool emit_utf8) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = emit_utf8;
  return Json::writeString(b, v);
}

// Copies the bytes, since reading the integer through a double pointer would break the aliasing
// rules. NaN and infinity patterns come through as well, so a caller that needs finite values has
// to filter.
double from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The texts are compared, not the numbers: 0.0 and -0.0 are equal as doubles and differ only in
// what is written.
TEST(RealRepr, WritesPythonsFloatRepr) {
  struct Case { double d; const char* want; };
  const Case cases[] = {
      {42.4234, "42.4234"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {-7.0, "-7.0"},
      {100000.0, "100000.0"},
      {21.5, "21.5"},
      // Lower boundary of fixed notation: exponent -4 is fixed, -5 is not.
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-0.0001, "-0.0001"},
      {1e-05, "1e-05"},
      {9.99e-05, "9.99e-05"},
      {1.5e-07, "1.5e-07"},
      // Upper boundary: exponent 15 is fixed, 16 is not.
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {-1e100, "-1e+100"},
      {123456789.123, "123456789.123"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {from_bits(0x000fffffffffffffULL), "2.225073858507201e-308"},  // largest subnormal
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0 * 1e-4, "6.666666666666667e-05"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the wanted text names the row that
  // failed.
  for (const Case& c : cases) EXPECT_EQ(real_repr(c.d), c.want) << c.want;
}

TEST(RealJson, NonFiniteValuesUseTheTokensPythonReadersAccept) {
  EXPECT_EQ(real_json(std::nan("")), "NaN");
  EXPECT_EQ(real_json(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(real_json(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_EQ(real_json(42.4234), "42.4234");
  EXPECT_EQ(real_json(-0.0), "-0.0");
}

// The significant digits of a real's text: the mantissa without sign, point, and leading or
// trailing zeros (a shortest form never ends in a zero digit of its own).
std::size_t significant_digits(const std::string& text) {
  std::string digits;
  // Without an 'e', find() gives npos and substr() takes the whole text. The exponent's digits
  // must stay out: 1.5e+300 counts two digits, not five.
  for (char c : text.substr(0, text.find('e')))
    if (c >= '0' && c <= '9') digits += c;
  const std::size_t first = digits.find_first_not_of('0');
  // Only zeros, as in "0.0": counted as one digit, so the caller tries nothing shorter.
  if (first == std::string::npos) return 1;
  // "0.00012345" collects 000012345, with the first nonzero digit at 4 and the last at 8, which
  // makes 5; "100000.0" makes 1.
  return digits.find_last_not_of('0') - first + 1;
}

// Every finite double reads back unchanged, and no text with one digit fewer would.
TEST(RealRepr, RoundTripsWithTheFewestDigits) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 50000; ++i) {
    // Raw bit patterns reach all magnitudes, subnormals included; they stay in use when i % 4 is 0
    // or 3.
    double d = from_bits(rng());
    // Whole numbers of many sizes: the shift of 0 to 63 bits varies their length, and a shift of 0
    // can leave the sign bit set, so negative ones occur too.
    if (i % 4 == 1) d = static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64)));
    // Decimals with at most three places, from 0 to 99.999, whose shortest text is short.
    if (i % 4 == 2) d = static_cast<double>(rng() % 100000) / 1000.0;
    // NaN has to be skipped, as it would not equal itself after reading back.
    if (!std::isfinite(d)) continue;
    const std::string text = real_repr(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // Back through a JSON reader too, as a peer reads it.
    if (i % 16 == 0) {
      ASSERT_EQ(parse(text).asDouble(), d) << text;
    }
    const std::size_t n = significant_digits(text);
    if (n > 1) {
      char shorter[64];
      // One digit before the point and n - 2 after it make n - 1 in all. For 42.4234, n is 6 and
      // the text is 4.2423e+01, which reads back as another double.
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(n) - 2, d);
      ASSERT_NE(std::strtod(shorter, nullptr), d) << text << " could be " << shorter;
    }
  }
}

TEST(JsonTextWrite, RealsInsideTreesUseTheReprForm) {
  Json::Value v(Json::objectValue);
  v["value"] = 42.4234;
  // The member starts as null and becomes an array with the first append().
  v["list"].append(0.1 + 0.2);
  v["list"].append(1e-05);
  v["list"].append(100000.0);
  v["list"].append(std::nan(""));
  v["list"].append(-std::numeric_limits<double>::infinity());
  // An integer value, which must come out as 3 and not as 3.0.
  v["n"] = 3;
  // Members come out sorted by key, so "value" is last although it was set first.
  EXPECT_EQ(jsontext::write(v),
            "{\"list\":[0.30000000000000004,1e-05,100000.0,NaN,-Infinity],\"n\":3,"
            "\"value\":42.4234}");
}

TEST(JsonTextWrite, NonFiniteRealsReadBackThroughJsoncppWithSpecialFloats) {
  Json::Value v(Json::arrayValue);
  v.append(std::nan(""));
  v.append(std::numeric_limits<double>::infinity());
  v.append(-std::numeric_limits<double>::infinity());
  const Json::Value back = parse(jsontext::write(v));
  // NaN compares unequal to everything, so only isnan() can check it.
  EXPECT_TRUE(std::isnan(back[0].asDouble()));
  EXPECT_EQ(back[1].asDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(back[2].asDouble(), -std::numeric_limits<double>::infinity());
}

// Without reals the text is jsoncpp's compact text, byte for byte, in both string modes.
TEST(JsonTextWrite, MatchesJsoncppCompactWriterOnFixedCases) {
  // The two long numbers are the smallest signed and the largest unsigned 64-bit values. The
  // escapes are decoded by parse() first, so both writers start from the same bytes.
  const char* const cases[] = {
      "null", "true", "false", "0", "-9223372036854775808", "18446744073709551615",
      "\"\"", "[]", "{}", "[[],{}]", "{\"b\":[1,{\"c\":null}],\"a\":\"x\",\"\":true}",
      "\"quote \\\" backslash \\\\ slash / tab \\t nl \\n cr \\r bs \\b ff \\f\"",
      "\"\\u0000\\u0001\\u001f\\u007f\"",
      "\"\\u00e9 \\u20ac \\ud83d\\ude00\"",
      "{\"\\u00e9\":\"\\u00fc\"}",
  };
  for (const char* text : cases) {
    const Json::Value v = parse(text);
    for (bool utf8 : {false, true}) {
      jsontext::Options o;
      o.emit_utf8 = utf8;
      EXPECT_EQ(jsontext::write(v, o), jsoncpp_compact(v, utf8)) << text << " utf8=" << utf8;
    }
  }
  jsontext::Options utf8;
  utf8.emit_utf8 = true;
  // Fixed texts here, so these checks hold without jsoncpp's writer as the reference.
  EXPECT_EQ(jsontext::write(Json::Value("\xc3\xa9")), "\"\\u00e9\"");
  EXPECT_EQ(jsontext::write(Json::Value("\xc3\xa9"), utf8), "\"\xc3\xa9\"");
  EXPECT_EQ(jsontext::write(Json::Value("\xf0\x9f\x98\x80")), "\"\\ud83d\\ude00\"");
}

// Strings of arbitrary bytes (malformed UTF-8, embedded NULs, cut sequences) escape exactly
// as jsoncpp escapes them.
TEST(JsonTextWrite, MatchesJsoncppOnArbitraryBytes) {
  std::mt19937 rng(4242);
  // Bytes at the edges of the decoder's ranges, such as 0xdf and 0xe0 or 0xf7 and 0xf8, and 0xed,
  // the lead of encoded surrogates.
  const unsigned char interesting[] = {0x00, 0x01, 0x1f, 0x20, '"', '\\', '/', 0x7f, 0x80,
                                       0xbf, 0xc0, 0xc3, 0xdf, 0xe0, 0xed, 0xef, 0xf0,
                                       0xf4, 0xf7, 0xf8, 0xff, 'a'};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Lengths 0 to 11, so empty strings occur and sequences are often cut by the end.
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k)
      s += static_cast<char>(rng() % 2 ? interesting[rng() % sizeof interesting] : rng() % 256);
    Json::Value v(Json::objectValue);
    // Built from begin and end so that NULs stay in. The same bytes serve as the key, which tests
    // member names too.
    v[s] = Json::Value(s.data(), s.data() + s.size());
    for (bool utf8 : {false, true}) {
      jsontext::Options o;
      o.emit_utf8 = utf8;
      ASSERT_EQ(jsontext::write(v, o), jsoncpp_compact(v, utf8)) << "case " << i;
    }
  }
}

}  // namespace
