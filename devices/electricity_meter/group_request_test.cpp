/*
 * Checks both directions of a group request without a meter: the argument and frame built from a
 * command list, and the JSON made from a reply's data block. Most reply cases call parse_data
 * directly with bare data, and the last test goes through parse_reply with a full frame. Log
 * output is captured, since dropped runs and error values show up as warnings and not as
 * exceptions.
 */
#include "devices/electricity_meter/group_request.h"

#include <gtest/gtest.h>

#include "devices/electricity_meter/ce30x_protocol.h"
#include <json/reader.h>

#include "sentrel/testing/confstore_test_util.h"

namespace emeter {
namespace {

using sentrel::testutil::LogCapture;

// A text that does not parse marks the test as failed but does not stop it, so look for this
// failure before any mismatch that follows.
Json::Value J(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

class GroupTest : public ::testing::Test {
 protected:
  Protocol protocol_{nullptr, std::make_shared<std::mutex>()};
  LogCapture log_{"electricity_meter.emeterdrv"};
};

TEST_F(GroupTest, ArgumentsAndFrame) {
  const struct {
    const char* commands;
    const char* arg;
  } cases[] = {
      {R"([["4001"]])", "4001()"},
      {R"([["4001"], ["4003", "F"]])", "4001()4003(F)"},
      {R"([["4001"], ["4003", "F"], ["1001", "1F"]])", "4001()4003(F)1001(1F)"},
      {R"(["5003", ["4003", "F", "extra"]])", "5003()4003(F)"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    GroupCommandRequest g(protocol_, J(c.commands));
    EXPECT_EQ(g.arg(), c.arg);
    EXPECT_EQ(g.name(), "GROUP");
    // The checksum covers the text from "R1" up to and including \x03; the leading "/?!" and \x01
    // stay outside it.
    const std::string body = std::string("R1\x02GROUP(") + c.arg + ")\x03";
    EXPECT_EQ(g.prepare_request(), "/?!\x01" + body + Request::calc_checksum(body));
  }
}

// Text between two runs becomes part of the next name: after "4001(1)" the line break joins
// "4002", so that run matches no requested word and the 4002 array stays empty.
TEST_F(GroupTest, RepliesFiledByCommandWord) {
  const Json::Value null;
  const struct {
    const char* commands;
    std::string data;
    const char* result;
    const char* warning;
  } cases[] = {
      {R"([["4001"], ["4003", "F"]])", "4001(230.1)(229.8)(231.0)4003(1.5)(1.4)(1.6)(4.5)",
       R"({"4001": ["230.1", "229.8", "231.0"], "4003": ["1.5", "1.4", "1.6", "4.5"]})", nullptr},
      {R"([["4001"], ["4003", "F"]])", "", R"({"4001": [], "4003": []})", nullptr},
      {R"([["4001"]])", "4001()", R"({"4001": [""]})", nullptr},
      {R"([["4001"]])", "4001(ERR12)(5)", R"({"4001": [null, "5"]})", "value error GROUP = ERR12"},
      {R"([["4001"]])", "4002(1)4001(7)", R"({"4001": ["7"]})", "invalid name '4002'"},
      {R"([["4001"], ["4002"]])", "4001(1)\r\n4002(2)", R"({"4001": ["1"], "4002": []})",
       "invalid name '\\r\\n4002'"},
      {R"([["4001"]])", "4001(1)4001(2)(3)", R"({"4001": ["1", "2", "3"]})", nullptr},
      {R"([["4003", "F"], ["4003"]])", "4003(1)4003(2)", R"({"4003": ["1", "2"]})", nullptr},
      {R"([["4001"]])", "4001((1)", R"({"4001": ["(1"]})", nullptr},
  };
  for (const auto& c : cases) {
    // The capture is shared by all cases, so without this a warning from an earlier case would
    // break the counts below.
    log_->clear();
    GroupCommandRequest g(protocol_, J(c.commands));
    EXPECT_EQ(g.parse_data(c.data), J(c.result)) << c.data;
    if (c.warning) {
      EXPECT_EQ(log_->count(c.warning), 1u) << c.data;
    }
    if (!c.warning) {
      // A case without an expected warning must log nothing at all, not merely lack a certain
      // text.
      EXPECT_TRUE(log_->lines().empty()) << c.data;
    }
  }
  // The same word with and without an argument is sent as two commands, although both replies land
  // in one array.
  GroupCommandRequest both(protocol_, J(R"([["4003", "F"], ["4003"]])"));
  EXPECT_EQ(both.arg(), "4003(F)4003()");
}

// The error quotes the block from the broken run onwards: in "4001(1)\r\n" the first run takes
// seven characters, and the two that are left have no "(".
TEST_F(GroupTest, BrokenRunsInvalidateTheReply) {
  GroupCommandRequest g(protocol_, J(R"([["4001"]])"));
  const struct {
    std::string data, error;
  } cases[] = {
      {"(1)(2)", "Invalid group data '(1)(2)'"},
      {"4001(1", "Invalid group data '4001(1'"},
      {"4001", "Invalid group data '4001'"},
      {"4001(1)\r\n", "Invalid group data '\\r\\n'"},
  };
  for (const auto& c : cases) {
    try {
      g.parse_data(c.data);
      // Reached only when parse_data returns normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.data;
    } catch (const CE30XException& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // After the frame checks: not wrapped into "Invalid frame".
  const std::string data = "(1)";
  // In a reply the checksum starts after \x02 and includes \x03; a valid one is needed here to get
  // past the frame checks to the data.
  const std::string reply = "\x02" + data + "\x03" + Request::calc_checksum(data + "\x03");
  try {
    g.parse_reply(reply);
    ADD_FAILURE();
  } catch (const CE30XException& e) {
    EXPECT_STREQ(e.what(), "Invalid group data '(1)'");
  }
}

}  // namespace
}  // namespace emeter
