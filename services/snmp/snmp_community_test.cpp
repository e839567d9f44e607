#include "services/snmp/snmp_community.h"

#include <gtest/gtest.h>

namespace services {
namespace {

TEST(SnmpCommunity, LineBreaksAreTakenOutAndDirectiveBreakersRefused) {
  struct Case {
    Json::Value value;
    std::string cleaned;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"public", "public", false},
      {"pub\r\nlic\n", "public", false},          // breaks go, the rest stays one word
      {12345, "12345", false},                    // a number in its text form
      {"", "", true},
      {"\r\n", "", true},                         // empty once cleaned
      {"public 10.9.9.9", "public 10.9.9.9", true},  // a second word limits the sources
      {"pub\tlic", "pub\tlic", true},
      {"pub#x", "pub#x", true},
      {"\"pub\"", "\"pub\"", true},
      {"it's", "it's", true},
      {std::string("pub\x01x"), std::string("pub\x01x"), true},
      {"p\xC3\xBC" "blic", "p\xC3\xBC" "blic", false},  // UTF-8 letters are fine
  };
  for (const auto& c : cases) {
    const std::string cleaned = clean_community(c.value);
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_EQ(!community_refusal(cleaned).empty(), c.refused) << cleaned;
    // A refusal never quotes the community.
    if (!cleaned.empty()) {
      EXPECT_EQ(community_refusal(cleaned).find(cleaned), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace services
