/*
 * Checks the registry's byte formats and its prefix matching from both ends of the handshake. A
 * small builder makes offers and selections from lists of names, and malformed blocks that it
 * cannot express are written out as raw bytes. Offers go through negotiateAlgorithms in a table of
 * cases, while selections go to the three parse functions, whose differing strictness is compared
 * on the same input.
 */
#include "tunnel/crypto/ktl_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/crypto/ktl_aesgcm.h"
#include "tunnel/crypto/ktl_rsa.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a block from names; "" stands for the u16 0 that closes an offer list.
Bytes block(const std::vector<std::string>& names) {
  Bytes out;
  for (const auto& n : names) {
    // Length as two bytes, low byte first; an empty name therefore becomes just 0, 0.
    out.push_back(uint8_t(n.size()));
    out.push_back(uint8_t(n.size() >> 8));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

TEST(Registry, OfferBlock) {
  EXPECT_EQ(writeOffer(nullptr, 0), 18);
  uint8_t buf[18];
  // One byte short of the 18 needed.
  EXPECT_EQ(writeOffer(buf, 17), -1);
  ASSERT_EQ(writeOffer(buf, 18), 18);
  EXPECT_EQ(Bytes(buf, buf + 18), block({"aes-gcm", "", "rsa", ""}));
}

TEST(Registry, Negotiation) {
  struct Case {
    const char* what;
    Bytes offer;
    int result;          // selection size or -1
    Bytes selection;     // when result > 0
    int consumed;        // offer bytes consumed when result > 0
  };
  // The block builder only writes complete entries, so the three stray bytes are appended by hand.
  const Bytes trailing = [] {
    Bytes b = block({"aes-gcm", "", "rsa", ""});
    b.insert(b.end(), {9, 9, 9});
    return b;
  }();
  // In the second case "des" is unknown and "aes" wins over the later full name. The selection is
  // (2+3) + (2+1) = 8 bytes, while the whole offer is consumed: 5 + 5 + 9 + 2 for the ciphers and
  // 3 + 2 for host authentication, 26 in all.
  const Case cases[] = {
      {"our own offer", block({"aes-gcm", "", "rsa", ""}), 14, block({"aes-gcm", "rsa"}), 18},
      {"first acceptable name wins, kept as offered", block({"des", "aes", "aes-gcm", "", "r", ""}), 8,
       block({"aes", "r"}), 26},
      {"bytes after the offer are not consumed", trailing, 14, block({"aes-gcm", "rsa"}), 18},
      {"only an unknown cipher", block({"des", "", "rsa", ""}), -1, {}, 0},
      {"a longer name does not match", block({"aes-gcm-siv", "", "rsa", ""}), -1, {}, 0},
      {"no host authentication", block({"aes-gcm", "", ""}), -1, {}, 0},
      {"terminator missing", block({"aes-gcm", "", "rsa"}), -1, {}, 0},
      {"name longer than the bytes left", Bytes{7, 0, 'a', 'e', 's'}, -1, {}, 0},
      {"empty", Bytes{}, -1, {}, 0},
  };
  for (const auto& c : cases) {
    int len = int(c.offer.size());
    EXPECT_EQ(negotiateAlgorithms(c.offer.data(), &len, nullptr, 0), c.result) << c.what;
    // The length is both input and output, so it is set again before the second call.
    len = int(c.offer.size());
    uint8_t out[64];
    const int got = negotiateAlgorithms(c.offer.data(), &len, out, sizeof out);
    // Stops here on a mismatch, since got is used below as the number of valid bytes in out.
    ASSERT_EQ(got, c.result) << c.what;
    if (got > 0) {
      EXPECT_EQ(Bytes(out, out + got), c.selection) << c.what;
      EXPECT_EQ(len, c.consumed) << c.what;
    }
  }
  Bytes offer = block({"aes-gcm", "", "rsa", ""});
  int len = int(offer.size());
  // The selection takes 14 bytes, one more than this.
  uint8_t small[13];
  EXPECT_EQ(negotiateAlgorithms(offer.data(), &len, small, 13), -1) << "capacity too small";
}

TEST(Registry, SelectionOnTheClient) {
  const Bytes sel = block({"aes", "rsa"});
  Bytes withPublicValue = sel;
  // Stands for data that follows the selection; parseSelection must still report only the 10 bytes
  // of the two names.
  withPublicValue.insert(withPublicValue.end(), 128, 0x5a);
  EXPECT_EQ(parseSelection(withPublicValue.data(), int(withPublicValue.size())), int(sel.size()));
  auto c = parseSelectionCipher(sel.data(), int(sel.size()));
  ASSERT_TRUE(c);
  // The shortened name "aes" must still create the full algorithm's class.
  EXPECT_NE(dynamic_cast<KTLCrypto_AESGCM*>(c.get()), nullptr);
  auto h = parseSelectionHostAuth(sel.data(), int(sel.size()));
  ASSERT_TRUE(h);
  EXPECT_NE(dynamic_cast<KTLCrypto_RSA*>(h.get()), nullptr);

  const Bytes bad = block({"des", "rsa"});
  EXPECT_EQ(parseSelection(bad.data(), int(bad.size())), -1);
  EXPECT_FALSE(parseSelectionCipher(bad.data(), int(bad.size())));
  EXPECT_TRUE(parseSelectionHostAuth(bad.data(), int(bad.size()))) << "earlier entries are only stepped over";
  // Both names are supported, but each is looked up only in the category of its position.
  const Bytes swapped = block({"rsa", "aes-gcm"});
  EXPECT_EQ(parseSelection(swapped.data(), int(swapped.size())), -1) << "names belong to their category";
  // The cipher entry is complete, while the second entry announces 3 bytes and has 1. Parsing the
  // cipher stops before that entry and so succeeds.
  const Bytes truncated = {7, 0, 'a', 'e', 's', '-', 'g', 'c', 'm', 3, 0, 'r'};
  EXPECT_EQ(parseSelection(truncated.data(), int(truncated.size())), -1);
  EXPECT_FALSE(parseSelectionHostAuth(truncated.data(), int(truncated.size())));
  EXPECT_TRUE(parseSelectionCipher(truncated.data(), int(truncated.size())));
  // In an offer a zero length closes a list; in a selection it is an entry without a name and is
  // refused.
  const Bytes empty = block({"", "rsa"});
  EXPECT_EQ(parseSelection(empty.data(), int(empty.size())), -1) << "an empty name selects nothing";
}

TEST(Registry, HostAuthByExactName) {
  EXPECT_TRUE(createHostAuth("rsa"));
  // As a prefix this would match in a block, but here the whole name must be equal.
  EXPECT_FALSE(createHostAuth("rs"));
  EXPECT_FALSE(createHostAuth("rsa2"));
  // A registered name, but in the cipher category.
  EXPECT_FALSE(createHostAuth("aes-gcm"));
  EXPECT_FALSE(createHostAuth(nullptr));
}

}  // namespace
