#include <gtest/gtest.h>

#include "services/agentx/agentx_mib.h"
#include "services/agentx/agentx_netsnmp.h"

namespace agentx {
namespace {

TEST(DisplayString, LongTextIsCutAtACharacterBoundaryWithinTheLimit) {
  EXPECT_EQ(display_string(""), "");
  EXPECT_EQ(display_string(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(display_string(std::string(300, 'a')), std::string(255, 'a'));
  // 254 ASCII bytes, then a two-byte character across the limit: cut before it.
  const std::string two_byte = std::string(254, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(display_string(two_byte), std::string(254, 'a'));
  // A three-byte character that ends exactly at the limit stays whole.
  const std::string three_byte = std::string(252, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(display_string(three_byte), std::string(252, 'a') + "\xE2\x82\xAC");
}

TEST(ObjectIdentifier, ParsesDottedTextAndRefusesAnythingElse) {
  EXPECT_EQ(parse_oid("1.3.6.1.4.1.32473"), (Oid{1, 3, 6, 1, 4, 1, 32473}));
  EXPECT_EQ(parse_oid(".1.3.4294967295"), (Oid{1, 3, 4294967295u}));
  for (const char* bad : {"", ".", "1..3", "1.3.", "1.x", "1.-3", "1.4294967296", " 1.3"})
    EXPECT_THROW(parse_oid(bad), std::invalid_argument) << bad;
  EXPECT_EQ(oid_text(mib_oid(kControllerState)), ".1.3.6.1.4.1.32473.1.1.10");
  EXPECT_EQ(oid_text(mib_oid(kAllSensorTable)), ".1.3.6.1.4.1.32473.1.2");
}

}  // namespace
}  // namespace agentx
