#include "tunnel/pem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct PemCase {
  const char* name;
  const char* text;
  bool ok;
  const char* bytes;  // expected decoded bytes when ok
};

bool readText(const std::string& text, std::vector<unsigned char>& out) {
  FILE* f = tmpfile();
  fputs(text.c_str(), f);
  rewind(f);
  bool ok = readPemBlock(f, out, kRsaKeyBegin, kRsaKeyEnd);
  fclose(f);
  return ok;
}

TEST(Pem, Table) {
  const PemCase cases[] = {
      {"plain", "-----BEGIN RSA PRIVATE KEY-----\nTWFu\n-----END RSA PRIVATE KEY-----\n", true,
       "Man"},
      {"comments and blanks first",
       "# my key\n\n   \n-----BEGIN RSA PRIVATE KEY-----\nTWFu\n-----END RSA PRIVATE KEY-----\n",
       true, "Man"},
      {"text before the marker", "hello\n-----BEGIN RSA PRIVATE KEY-----\nTWFu\n-----END RSA "
       "PRIVATE KEY-----\n", false, ""},
      {"marker with trailing text",
       "-----BEGIN RSA PRIVATE KEY-----x\nTWFu\n-----END RSA PRIVATE KEY-----\n", false, ""},
      {"lines of any length with trailing blanks",
       "-----BEGIN RSA PRIVATE KEY-----\nTW  \nFu\t\nTWFu\n-----END RSA PRIVATE KEY-----  \n",
       true, "ManMan"},
      {"blank inside a line", "-----BEGIN RSA PRIVATE KEY-----\nTW Fu\n-----END RSA PRIVATE "
       "KEY-----\n", false, ""},
      {"length not multiple of 4", "-----BEGIN RSA PRIVATE KEY-----\nTWF\n-----END RSA PRIVATE "
       "KEY-----\n", false, ""},
      {"one pad", "-----BEGIN RSA PRIVATE KEY-----\nTWE=\n-----END RSA PRIVATE KEY-----\n", true,
       "Ma"},
      {"two pads", "-----BEGIN RSA PRIVATE KEY-----\nTQ==\n-----END RSA PRIVATE KEY-----\n", true,
       "M"},
      {"pad in an earlier group", "-----BEGIN RSA PRIVATE KEY-----\nTQ==TWFu\n-----END RSA "
       "PRIVATE KEY-----\n", false, ""},
      {"empty block", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n", true,
       ""},
      {"end of file before end marker", "-----BEGIN RSA PRIVATE KEY-----\nTWFu\n", false, ""},
      {"header line of encrypted key",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nTWFu\n-----END RSA PRIVATE "
       "KEY-----\n", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> out;
    EXPECT_EQ(c.ok, readText(c.text, out)) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::string(c.bytes), std::string(out.begin(), out.end())) << c.name;
    }
  }
}

TEST(Pem, VeryLongLineIsReadInPieces) {
  std::string body(20000, 'A');  // 15000 zero bytes
  std::vector<unsigned char> out;
  ASSERT_TRUE(readText(std::string(kRsaKeyBegin) + "\n" + body + "\n" + kRsaKeyEnd + "\n", out));
  EXPECT_EQ(15000u, out.size());
}

TEST(Base64Lines, StopsAtForeignLineAndReportsItsStart) {
  std::string text = "TWFu\r\nTWE=\n-----END\n";
  size_t pos = 0;
  std::vector<unsigned char> out;
  ASSERT_TRUE(decodeBase64Lines(text, pos, out));
  EXPECT_EQ("ManMa", std::string(out.begin(), out.end()));
  EXPECT_EQ(text.find("-----"), pos);
}

}  // namespace
