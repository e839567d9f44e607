#include "services/kv_protocol/protocol.h"

#include "base/small_thread.h"
#include "common/json_read.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <sstream>

namespace {

using kv_protocol::FrameDecoder;
using kv_protocol::FrameError;

Json::Value parse(const std::string& s) {
  Json::Value v;
  std::istringstream(s) >> v;
  return v;
}

TEST(Framing, EncodesCompactUtf8InANetstring) {
  Json::Value m = parse(R"(["HELLO", "4711", 2, [1, {"T": {"name": "Zimmer ä"}}]])");
  EXPECT_EQ(kv_protocol::encode_message(m),
            "49:[\"HELLO\",\"4711\",2,[1,{\"T\":{\"name\":\"Zimmer \xc3\xa4\"}}]],");
}

// History values are doubles from the database: the server must read back the very value
// stored, however many digits that takes.
TEST(Framing, RealNumbersReadBackIdentically) {
  const double values[] = {37.4932, 0.1 + 0.2, 1.0 / 3, -2.5, 1e-300, 5e-324, 1.7976931348623157e308,
                           123456789.123456789, 20.0};
  for (double x : values) {
    Json::Value m(Json::arrayValue);
    m.append("HISTORY");
    m.append(x);
    std::string frame = kv_protocol::encode_message(m);
    FrameDecoder d;
    auto out = d.feed(frame.data(), frame.size());
    ASSERT_EQ(out.size(), 1u) << frame;
    EXPECT_EQ(out[0][1].asDouble(), x) << frame;
  }
}

TEST(Framing, RealsTravelInTheirShortestForm) {
  Json::Value m = parse(R"(["HISTORY", 1, [[1700000000.25, 42.4234, 20.0, 1e16, 1e-05]]])");
  EXPECT_EQ(kv_protocol::encode_message(m),
            "56:[\"HISTORY\",1,[[1700000000.25,42.4234,20.0,1e+16,1e-05]]],");
}

TEST(Framing, DecodesFramesSplitAnywhere) {
  std::string bytes = kv_protocol::encode_message(parse(R"(["LAST_ID", "db", 57])")) +
                      kv_protocol::encode_message(parse(R"(["PONG"])"));
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    FrameDecoder d;
    auto a = d.feed(bytes.data(), cut);
    auto b = d.feed(bytes.data() + cut, bytes.size() - cut);
    a.insert(a.end(), b.begin(), b.end());
    ASSERT_EQ(a.size(), 2u) << cut;
    EXPECT_EQ(a[0][2].asInt(), 57);
    EXPECT_EQ(a[1][0].asString(), "PONG");
  }
}

TEST(Framing, RejectsMalformedStreams) {
  const char* cases[] = {
      "65537:",               // over the bound, before any payload arrived
      "99999999",             // a length that can only grow past the bound
      ":[],",                 // no length
      "x:[]",                 // no digits
      "2:[]]",                // no ','
      "4:{\"a\"},",           // no JSON
      "2:{},",                // not a list
      "2:[],",                // an empty list
      "3:[1],",               // no name first
      "9:[\"A\"] xyz,",       // JSON with trailing bytes
  };
  for (const char* c : cases) {
    FrameDecoder d;
    EXPECT_THROW(d.feed(c, std::strlen(c)), FrameError) << c;
  }
}

TEST(Framing, AcceptsAFrameOfExactlyTheBound) {
  std::string payload = "[\"X\",\"" + std::string(kv_protocol::kMaxFrame - 8, 'a') + "\"]";
  ASSERT_EQ(payload.size(), kv_protocol::kMaxFrame);
  std::string frame = std::to_string(payload.size()) + ":" + payload + ",";
  FrameDecoder d;
  EXPECT_EQ(d.feed(frame.data(), frame.size()).size(), 1u);
}

// The client reads frames on its connection thread, with the stack every small thread gets:
// a short frame of deeply nested lists is a malformed frame there, not a stack overflow.
TEST(Framing, DeeplyNestedFramesAreMalformedOnTheClientThreadsStack) {
  auto frame_of = [](int levels) {
    std::string payload = "[\"X\"," + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "]";
    return std::to_string(payload.size()) + ":" + payload + ",";
  };
  struct Case {
    int levels;
    bool ok;
  } cases[] = {{jsontext::kMaxDepth, true}, {jsontext::kMaxDepth + 1, false}, {750, false},
               {20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string frame = frame_of(c.levels);
    int decoded = -1;  // -1: FrameError
    host::SmallThread reader([&] {
      FrameDecoder d;
      try {
        decoded = static_cast<int>(d.feed(frame.data(), frame.size()).size());
      } catch (const FrameError&) {
      }
    });
    reader.join();
    EXPECT_EQ(decoded, c.ok ? 1 : -1);
  }
}

}  // namespace
