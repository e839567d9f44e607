/*
 * Checks the netstring codec in both directions: exact encoded bytes, round trips, and the message
 * for each kind of malformed input. The messages are compared as text, so they also pin down which
 * check in decode() comes first.
 */
#include "jsonrpc/netstring.h"

#include <gtest/gtest.h>

namespace {

TEST(Netstring, EncodeGivesLengthColonTextComma) {
  EXPECT_EQ(netstring::encode("abc"), "3:abc,");
  EXPECT_EQ(netstring::encode(""), "0:,");
  // The explicit lengths keep the zero byte, which would otherwise end the string: 3 bytes of text
  // become 6 encoded.
  EXPECT_EQ(netstring::encode(std::string("a\0b", 3)), std::string("3:a\0b,", 6));
}

TEST(Netstring, DecodeRoundTripsEncode) {
  // The last text holds separators itself; "5:1:,2:," decodes because the first colon ends the
  // length and the length bounds the rest.
  for (const std::string& s : {std::string(), std::string("x"), std::string(1000, 'q'),
                               std::string("1:,2:")}) {
    EXPECT_EQ(netstring::decode(netstring::encode(s)), s);
  }
}

struct DecodeCase {
  const char* in;
  const char* error;  // nullptr: decodes to `out`
  const char* out;
};

TEST(Netstring, DecodeChecksInOrder) {
  // The length must account for the whole input: "2:abc," has 6 characters, but colon position 1 +
  // 2 + 2 gives 5.
  const DecodeCase cases[] = {
      {"3:abc,", nullptr, "abc"},
      {"0:,", nullptr, ""},
      {":,", nullptr, ""},  // no digits count as length 0
      {"abc,", "netstring: missing ':' character", nullptr},
      {"3:abc", "netstring: missing ',' character", nullptr},
      {"3:ab,c", "netstring: missing ',' character", nullptr},
      {"3x:abc,", "netstring: parsing error", nullptr},
      {"-3:abc,", "netstring: parsing error", nullptr},
      {"4:abc,", "netstring: size mismatch", nullptr},
      {"2:abc,", "netstring: size mismatch", nullptr},
      // A length that wraps around in 64 bits must not look like a match.
      {"18446744073709551619:a,", "netstring: size mismatch", nullptr},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.error == nullptr) {
      EXPECT_EQ(netstring::decode(c.in), c.out);
    } else {
      try {
        netstring::decode(c.in);
        // Without this, a decode that wrongly succeeds would pass unnoticed.
        ADD_FAILURE() << "no exception";
      } catch (const netstring::NetstringException& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

}  // namespace
