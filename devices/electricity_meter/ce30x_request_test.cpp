/*
 * Checks the request classes without a meter or a serial port. Frames and parsers are called
 * directly, read_frame is fed from a scripted byte source, and most cases sit in tables whose rows
 * pair an input with a value or an exact error text. The fixture supplies protocols whose port
 * cannot be opened and captures the driver module's log, so that the tests can also assert what
 * was or was not logged. The last test goes through the Protocol itself, for the choice of request
 * type and for a call with no tries.
 */
#include "devices/electricity_meter/ce30x_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devices/electricity_meter/ce30x_protocol.h"
#include "sentrel/testing/confstore_test_util.h"

namespace emeter {
namespace {

using sentrel::testutil::LogCapture;

// Takes numbers so that zero and other unprintable bytes can be written, which a C string literal
// would cut short or garble.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}
// Kept apart from the literals they are joined to: in a literal a hex escape runs on over
// following hex digits, so "\x03A" would be one character, not two. As strings they also
// concatenate with +.
const std::string STX(1, '\x02'), ETX(1, '\x03'), SOH(1, '\x01'), NAK(1, '\x15');

// A reply frame with its correct check character.
std::string frame(const std::string& data) { return STX + data + ETX + Request::calc_checksum(data + ETX); }

// Owns the protocols that requests refer to, so they outlive the requests made in a test body, and
// counts attempts to open a port.
class RequestTest : public ::testing::Test {
 protected:
  Protocol& protocol(const std::string& address = "") {
    // Held by pointer so that a reference returned earlier stays valid when a second protocol
    // makes the vector grow.
    protocols_.push_back(std::make_unique<Protocol>(
        [this]() -> devices::SerialPortPtr {
          // Counted before throwing, so a test can prove that no request got as far as the port.
          ++opens_;
          throw devices::SerialIOError("no port in this test");
        },
        std::make_shared<std::mutex>(), address));
    return *protocols_.back();
  }
  std::vector<std::unique_ptr<Protocol>> protocols_;
  int opens_ = 0;
  LogCapture log_{"electricity_meter.emeterdrv"};
};

TEST_F(RequestTest, ChecksumIsTheSevenBitSumAndFramesAreByteExact) {
  // R 1 STX V O L T A ( ) ETX: 607, low seven bits 95.
  EXPECT_EQ(Request::calc_checksum("R1" + STX + "VOLTA()" + ETX), '\x5F');
  EXPECT_EQ(Request::calc_checksum(""), '\0');
  // 127 + 4 = 131, and 131 - 128 = 3.
  EXPECT_EQ(Request::calc_checksum(B({0x7F, 0x04})), '\x03');  // an ETX-valued check is a byte

  Protocol& p = protocol();
  const std::string volta = CommandRequest(p, "VOLTA").prepare_request();
  EXPECT_EQ(volta, "/?!" + SOH + "R1" + STX + "VOLTA()" + ETX + "\x5F");
  // Four header bytes with SOH, 11 bytes from "R1" through ETX, one check character.
  EXPECT_EQ(volta.size(), 16u);
  EXPECT_EQ(IDRequest(p).prepare_request(), "/?!\r\n");

  Protocol& p42 = protocol("42");
  const std::string body = "R1" + STX + "4003(F)" + ETX;
  EXPECT_EQ(CommandRequest(p42, "4003", "F").prepare_request(), "/?42!" + SOH + body + Request::calc_checksum(body));
  EXPECT_EQ(IDRequest(p42).prepare_request(), "/?42!\r\n");
  // "/?42!" and SOH take indexes 0 to 5, so the command type starts at 6.
  EXPECT_EQ(CommandRequest(p42, "X", "", "W5").prepare_request().substr(6, 2), "W5");
}

TEST_F(RequestTest, IdentificationReplies) {
  IDRequest r(protocol());
  struct Case {
    std::string reply;
    Json::Value record;  // null: fails with `error`
    std::string error;
  };
  // Builds the expected four-entry array; a null mode stands for a reply without the backslash
  // part.
  auto rec = [](const char* m, const char* b, Json::Value mode, const char* id) {
    Json::Value v(Json::arrayValue);
    v.append(m);
    v.append(b);
    v.append(mode);
    v.append(id);
    return v;
  };
  const Case cases[] = {
      {"/ABC5XYZ\r\n", rec("ABC", "5", Json::Value(), "XYZ"), ""},
      {"/ABC5\\2XYZ\r\n", rec("ABC", "5", "2", "XYZ"), ""},
      {"/ABC5\r\n", rec("ABC", "5", Json::Value(), ""), ""},
      {"/ABC5XYZ\r\ntail\r\n", rec("ABC", "5", Json::Value(), "XYZ"), ""},
      {"/ABC5\\\r\n", Json::Value(), "Invalid id message format '/ABC5\\\\\\r\\n'"},
      {"/AB\r\n", Json::Value(), "Invalid id message format '/AB\\r\\n'"},
      {"/ABC5XYZ", Json::Value(), "Invalid id message format '/ABC5XYZ'. Terminator not found"},
      {"ABC5\r\n", Json::Value(), "Invalid id message start 'ABC5\\r\\n'"},
      {"", Json::Value(), "Can't get id message"},
  };
  // A null record marks a row that must throw. ADD_FAILURE after the call catches a parser that
  // accepts the reply, and the whole error text is compared, quoting included.
  for (const Case& c : cases) {
    if (!c.record.isNull()) {
      EXPECT_EQ(r.parse_reply(c.reply), c.record) << c.reply;
      continue;
    }
    try {
      r.parse_reply(c.reply);
      ADD_FAILURE() << "no failure for " << c.reply;
    } catch (const CE30XException& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // One row has a mode character, so its line appears once. It also shows that the record is
  // logged when parsing succeeds.
  EXPECT_EQ(log_->count("id_message = ('ABC', '5', '2', 'XYZ')"), 1u);
}

// A port stand-in for read_frame: hands out `bytes` one read at a time, then nothing.
struct Script {
  std::string bytes;
  size_t at = 0;
  int delay_ms = 0;
  std::string read(size_t count) {
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // The clamp keeps substr in range once the script is used up; the result is then empty, which
    // read_frame takes as a port that delivered nothing.
    std::string out = bytes.substr(std::min(at, bytes.size()), count);
    // Counts the bytes handed out, which lets a test see exactly where the reader stopped.
    at += out.size();
    return out;
  }
};

TEST_F(RequestTest, ReadFrameStopsAtTheCheckCharacterAndFailsWithItsTexts) {
  struct Case {
    std::string bytes;
    std::string frame_or_error;
    bool ok;
  };
  // STX, eight data bytes, ETX and the check character: 11 bytes in all.
  const std::string good = frame("VOLTA(1)");
  const Case cases[] = {
      {good + "more", good, true},                             // the rest stays unread
      {STX + "A" + ETX + ETX + "x", STX + "A" + ETX + ETX, true},  // a check character 0x03
      {STX + ETX + B({0}), STX + ETX + B({0}), true},
      {NAK + good, "STX not found", false},
      {"x" + good, "STX not found", false},
      {STX + "VOLTA(1)", "read_frame error", false},
      {"", "read_frame error", false},
      {STX + std::string(5000, 'a') + ETX + "x", "read_frame overflow", false},
  };
  for (const Case& c : cases) {
    Script s{c.bytes};
    auto read = [&s](size_t n) { return s.read(n); };
    if (c.ok) {
      EXPECT_EQ(CommandRequest::read_frame(read, 10), c.frame_or_error);
      // Equal sizes prove that the reader took nothing beyond the check character, for example
      // that "more" was left alone.
      EXPECT_EQ(s.at, c.frame_or_error.size());
      continue;
    }
    try {
      // Ten seconds is far more than these rows need, so the error comes from the bytes and not
      // from the deadline.
      CommandRequest::read_frame(read, 10);
      ADD_FAILURE() << "no failure: " << c.frame_or_error;
    } catch (const CE30XException& e) {
      EXPECT_EQ(e.what(), c.frame_or_error);
    }
  }
  // The deadline is tested before each read.
  Script slow{good, 0, 30};
  // A read sleeps for at least 30 ms against a limit of 50 ms, so after two reads at least 60 ms
  // have passed and the third is refused.
  try {
    CommandRequest::read_frame([&slow](size_t n) { return slow.read(n); }, 0.05);
    ADD_FAILURE() << "no time-out";
  } catch (const CE30XException& e) {
    EXPECT_STREQ(e.what(), "read_frame timeout");
  }
  // The first deadline test comes right at the start, so at least one byte is read; the second
  // bound shows that the frame was not finished.
  EXPECT_GE(slow.at, 1u);
  EXPECT_LT(slow.at, good.size());
}

TEST_F(RequestTest, FrameChecksAndTheirMessages) {
  CommandRequest r(protocol(), "VOLTA");
  EXPECT_EQ(r.parse_frame(frame("VOLTA(1)")), "VOLTA(1)");
  // The check of an empty block covers ETX alone and is 3; the bytes after it do not matter.
  EXPECT_EQ(r.parse_frame(frame("") + "junk"), "");
  std::string bad = frame("VOLTA(1)");
  // Flipping the lowest bit of the check character leaves the data intact, so the checksum
  // comparison is the step that must fail.
  bad.back() ^= 1;
  const struct {
    std::string reply, error;
  } cases[] = {
      {"", "No data"},
      {NAK, "NAK received"},
      {NAK + frame("A"), "NAK received"},
      {"x" + frame("A"), "STX not found"},
      {STX + "VOLTA(1)", "ETX not found"},
      {STX + "VOLTA(1)" + ETX, "BCC not found"},
      {bad, "Invalid checksum in reply"},
  };
  for (const auto& c : cases) {
    try {
      r.parse_frame(c.reply);
      ADD_FAILURE() << c.error;
    } catch (const CE30XException& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // The same reply goes through parse_reply to show that the inner text is kept and the quoted
    // reply is put in front of it.
    try {
      r.parse_reply(c.reply);
      ADD_FAILURE() << c.error;
    } catch (const CE30XException& e) {
      EXPECT_EQ(e.what(), "Invalid frame " + quoted(c.reply) + ": " + c.error);
    }
  }
  EXPECT_EQ(quoted(STX + "VOLTA(1)" + ETX + "_"), "'\\x02VOLTA(1)\\x03_'");
  // A text holding a single quote is printed in double quotes.
  EXPECT_EQ(quoted("it's"), "\"it's\"");
}

TEST_F(RequestTest, DataLinesGiveValuesOrNullWithWarnings) {
  CommandRequest r(protocol(), "VOLTA");
  // Lets the rows below write null for a line that gives no value.
  const Json::Value null;
  const struct {
    std::string data;
    std::vector<Json::Value> values;
    std::string warning;  // logged once when not empty
  } cases[] = {
      {"VOLTA(230.12)\r\nVOLTA(229.80)\r\nVOLTA(E05)", {"230.12", "229.80", null}, "value error VOLTA = E05"},
      {"(12.5)", {"12.5"}, ""},
      {"VOLTA()", {""}, ""},
      {"CURRE(1.0)", {null}, "invalid value format 'CURRE(1.0)'"},
      {"VOLTA(1)(2)", {null}, "invalid value format 'VOLTA(1)(2)'"},
      {"(1)\n\n(2)\n", {"1", null, "2"}, "invalid value format ''"},
      {"(1)\r(2)\r\n", {"1", "2"}, ""},
      {"VOLTA(ERR12)", {null}, "value error VOLTA = ERR12"},
      {"VOLTA(ERR)", {"ERR"}, ""},
      {"VOLTA(e5)", {"e5"}, ""},
      {"VOLTA(E)", {"E"}, ""},
      {"VOLT", {null}, "invalid value format 'VOLT'"},
      {"VOLTA(1", {null}, "invalid value format 'VOLTA(1'"},
      {"(a(b)", {null}, "invalid value format '(a(b)'"},
      {std::string("(a\0b)\r\n", 7), {Json::Value(std::string("a\0b", 3))}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    // Cleared per row, so the counts below belong to this data block alone.
    log_->clear();
    Json::Value want(Json::arrayValue);
    for (const auto& v : c.values) want.append(v);
    EXPECT_EQ(r.parse_data(c.data), want) << c.data;
    if (!c.warning.empty()) {
      EXPECT_EQ(log_->count(c.warning), 1u) << c.data;
    }
    // Rows without a warning must log nothing at all, which separates ordinary values such as "E"
    // and "e5" from error codes.
    if (c.warning.empty()) {
      EXPECT_TRUE(log_->lines().empty()) << c.data;
    }
  }
  // No lines give an empty array, unlike "VOLTA()", which gives one empty text.
  EXPECT_EQ(r.parse_reply(frame("")), Json::Value(Json::arrayValue));
}

TEST_F(RequestTest, ProtocolRequestTypesAndNoTries) {
  Protocol& p = protocol();
  Json::Value args(Json::arrayValue);
  args.append("ignored");
  // The surplus argument must not keep an "ID" request from being made.
  EXPECT_NE(dynamic_cast<IDRequest*>(p.create_request("ID", args).get()), nullptr);
  Json::Value cmd(Json::arrayValue);
  cmd.append("4003");
  cmd.append("F");
  auto made = p.create_request("CMD", cmd);
  // The pointer is borrowed; made owns the request and has to live as long as it is used.
  auto* c = dynamic_cast<CommandRequest*>(made.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->arg(), "F");
  EXPECT_EQ(c->cmd_type(), "R1");
  try {
    // Type names are matched with their case, so "cmd" is unknown although "CMD" exists.
    p.send_request("cmd", cmd);
    ADD_FAILURE();
  } catch (const CE30XException& e) {
    EXPECT_STREQ(e.what(), "Invalid request type cmd");
  }
  EXPECT_TRUE(log_->lines().empty());

  // With zero retries no try is made, so the null port function is never called and the message
  // ends without a reason.
  Protocol none(nullptr, std::make_shared<std::mutex>(), "", true, 0);
  try {
    none.execute_cmd("VOLTA");
    ADD_FAILURE();
  } catch (const devices::DriverBaseException& e) {
    EXPECT_STREQ(e.what(), "Request failed: ");
  }
  // Neither the requests created from the fixture's protocol nor the rejected one opened a port.
  EXPECT_EQ(opens_, 0);
}

}  // namespace
}  // namespace emeter
