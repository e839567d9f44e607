// The Modbus ASCII link layers: frames and LRC vectors, the frame reader, and whole
// exchanges against a scripted meter.
#include "meterd/drivers/CModbusAsciiLowLevelConnector.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "meterd/testing/test_family.h"

namespace {

// A frame or its decoded content; frames hold characters in it, decoded answers hold raw byte
// values.
typedef std::vector<unsigned char> Bytes;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Two upper-case digits a byte, high half first, so {0x0A} gives "0A". The comma keeps both
// appends in the loop's single statement.
std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

// The two's complement of the byte sum, so the data and the LRC together add up to 0 modulo 256:
// 01 04 02 30 39 sum to 0x70 and give 0x90.
unsigned char Lrc(const Bytes& b) {
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  return static_cast<unsigned char>(-sum);
}

// An answer frame of `bytes`, with the LRC over the hex characters (OMEGA-TR requests'
// rule) or over the bytes (standard rule).
Bytes AnswerFrame(const Bytes& bytes, bool characterLrc) {
  // For 01 04 02 30 39 the byte rule gives ":010402303990"; the character rule sums the ten
  // characters of "0104023039" to 0x1F6 and gives ":01040230390A".
  const std::string hex = Hex(bytes);
  const unsigned char lrc = characterLrc ? Lrc(Text(hex)) : Lrc(bytes);
  return Text(":" + hex + Hex({lrc}) + "\r\n");
}

// One link on a scripted port with a fake clock. Members are built in the order declared, and the
// port takes a pointer to the clock and the link one to the port, so that order must stay.
template <class Link>
struct Rig {
  // `answer` gets the written frame and its index from 0, taken from the writes the port has
  // already recorded, so a script can treat the third attempt differently from the first.
  explicit Rig(std::function<Bytes(const Bytes&, int)> answer, int address = 1)
      : port([this, answer](const Bytes& frame) { return answer(frame, static_cast<int>(port.writes.size()) - 1); },
             &clock),
        link(&port, false) {
    link.m_ucNetAddr = static_cast<unsigned char>(address);
    link.SetClock(&clock);
  }
  FamilyRoot root;
  FakeLinkClock clock;
  ResponderPort port;
  Link link;
};

// The silent port makes both exchanges fail in the end, and only the first attempt's frame is
// compared. OMEGA-TR sums the twelve characters to 0x259, which gives A7; TV7 sums the six bytes
// to 0xE8, which gives 18.
TEST(ModbusAsciiFrames, RequestsGoOutWithTheirMakesLrc) {
  Rig<COMEGATRLowLevelConnector> omega([](const Bytes&, int) { return Bytes(); });
  unsigned char q1[] = {0x00, 0x04, 0x00, 0x96, 0x00, 0x05};
  EXPECT_THROW(omega.link.SendString(q1, sizeof q1, "t", false), CWrongPacketException);
  Bytes expected = Text(":010400960005A7\r\n");
  // The link writes one zero byte after CR LF, and the port records it as part of the frame.
  expected.push_back(0);
  EXPECT_EQ(omega.port.writes.at(0), expected);
  EXPECT_EQ(q1[0], 1);  // the address goes into the caller's request

  Rig<CTTRTV7LowLevelConnector> tv7([](const Bytes&, int) { return Bytes(); });
  unsigned char q2[] = {0x00, 0x03, 0x0D, 0xD4, 0x00, 0x03};
  EXPECT_THROW(tv7.link.SendString(q2, sizeof q2, "t", false), CWrongPacketException);
  expected = Text(":01030DD4000318\r\n");
  expected.push_back(0);
  EXPECT_EQ(tv7.port.writes.at(0), expected);
}

TEST(ModbusAsciiFrames, LrcAndHexCodec) {
  typedef COMEGATRLowLevelConnector L;
  const Bytes digits = Text("123456789");
  // The character codes 0x31 to 0x39 add up to 0x1DD, and 0x100 - 0xDD is 0x23.
  EXPECT_EQ(L::CalcCS(digits.data(), 9), 0x23);
  EXPECT_EQ(L::mb_LRC(digits.data(), 0), 0);
  EXPECT_EQ(CTTRTV7LowLevelConnector::CalcCS(digits.data(), 9), 0x23);
  // A zero byte must keep both its digits, 0x9F and 0xA0 put digits and letters in either half,
  // and 0xFF is the largest value.
  const Bytes bytes = {0x00, 0x9F, 0xA0, 0xFF};
  char text[16];
  unsigned short n = 0;
  L::BufToStr(bytes.data(), 4, text, &n);
  EXPECT_EQ(std::string(text, n), "009FA0FF");
  unsigned char back[8] = {};
  // n serves as input and output here: it goes in as 8 characters and comes back as 4 bytes.
  L::BufFromStr(text, n, back, &n);
  EXPECT_EQ(Bytes(back, back + n), bytes);
  L::BufFromStr("1A3", 3, back, &n);  // an odd count: ceil(3 / 2) bytes
  EXPECT_EQ(n, 2);
  EXPECT_EQ(back[0], 0x1A);
}

TEST(ModbusAsciiReader, FramesNoiseAndBrokenFrames) {
  // 274 characters with the colon, CR and LF, two more than the 272-byte buffer used below.
  const std::string tooLong = ":" + std::string(271, '0') + "\r\n";
  const struct {
    const char* what;
    std::string wire;
    int result, got;
  } cases[] = {
      {"plain", ":0104\r\n", 1, 7},
      {"noise and LF before the colon", "ab\n\x7f:0104\r\n", 1, 7},
      {"CR before the colon", "\r:0104\r\n", 0, 0},
      {"second colon", ":01:04\r\n", 0, 0},
      {"two CRs", ":01\r\r\n", 0, 0},
      {"LF without CR", ":0104\n", 0, 0},
      {"never ends", ":0104", 0, 0},
      {"nothing", "", 0, 0},
      {"longer than the buffer", tooLong, 0, 0},
  };
  for (const auto& c : cases) {
    const Bytes wire = Text(c.wire);
    Rig<COMEGATRLowLevelConnector> rig([&](const Bytes&, int) { return wire; });
    // The port answers writes, so this empty one puts the wire bytes in place for the reader
    // without a request from the link.
    rig.port.WriteBuffer(nullptr, 0, false);
    unsigned char buf[272] = {};
    int got = 0;
    EXPECT_EQ(rig.link.ReadCount1(buf, 7, &got, 4), c.result) << c.what;
    EXPECT_EQ(got, c.got) << c.what;
    // On success the buffer starts at the colon, so the four noise characters of the second case
    // are gone. A refused frame reports a count of 0 and leaves nothing to compare.
    if (c.result) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), c.wire.substr(c.wire.find(':'))) << c.what;
    }
  }
}

TEST(ModbusAsciiReader, TheTV7BufferTakesLongerFrames) {
  const std::string frame = ":" + std::string(400, '0') + "\r\n";
  const Bytes wire = Text(frame);
  Rig<CTTRTV7LowLevelConnector> rig([&](const Bytes&, int) { return wire; });
  rig.port.WriteBuffer(nullptr, 0, false);
  unsigned char buf[640] = {};
  int got = 0;
  // The frame is 1 + 400 + 2 = 403 characters long, so the 7 passed in does not cap what is read.
  EXPECT_EQ(rig.link.ReadCount1(buf, 7, &got, 4), 1);
  EXPECT_EQ(got, 403);
}

// Address 1, function 4, a count of two, then the data 0x3039, which is 12345.
const unsigned char kSerialAnswer[] = {0x01, 0x04, 0x02, 0x30, 0x39};

TEST(OmegaExchange, AnswerTakenWithEitherLrcRule) {
  for (bool characterLrc : {true, false}) {
    Rig<COMEGATRLowLevelConnector> rig([&](const Bytes&, int) {
      return AnswerFrame(Bytes(kSerialAnswer, kSerialAnswer + 5), characterLrc);
    });
    unsigned char q[] = {0x00, 0x04, 0x00, 0xC8, 0x00, 0x01};
    COMEGATRSmartBuffer b = rig.link.SendString(q, sizeof q, "GetSerialNumber", false);
    // The cursor holds the five answer bytes without the LRC. The data sits at index 3 and 4, high
    // byte first.
    ASSERT_EQ(b.Remaining(), 5);
    EXPECT_EQ(b[3] * 256 + b[4], 12345);
    // A single write shows that neither rule costs a retry.
    EXPECT_EQ(rig.port.writes.size(), 1u);
    EXPECT_EQ(rig.link.m_ucLastError, 0);
  }
}

TEST(OmegaExchange, RefusedAnswers) {
  const Bytes good(kSerialAnswer, kSerialAnswer + 5);
  Bytes wrongLrc = AnswerFrame(good, true);
  // CR and LF are the last two characters, so this is the second character of the LRC: "0A"
  // becomes "0@".
  wrongLrc[wrongLrc.size() - 3] ^= 1;  // neither rule's digits
  // AnswerFrame computes a fresh LRC for each of these, so only the altered field can cause the
  // refusal.
  Bytes otherAddress = good, otherFunction = good, shortData = good;
  otherAddress[0] = 2;
  otherFunction[1] = 3;
  shortData[2] = 4;  // says four data bytes, has two
  const struct {
    const char* what;
    Bytes wire;
    // Five writes mean that every attempt was used up; one means the link gave up on the first
    // answer, as it does for a foreign address or function.
    int writes;
    bool disconnect;  // else CWrongPacketException
  } cases[] = {
      {"wrong LRC", wrongLrc, 5, false},
      {"silence", Bytes(), 5, false},
      {"short data part", AnswerFrame(shortData, true), 5, false},
      {"other address", AnswerFrame(otherAddress, true), 1, true},
      {"other function", AnswerFrame(otherFunction, true), 1, true},
  };
  for (const auto& c : cases) {
    Rig<COMEGATRLowLevelConnector> rig([&](const Bytes&, int) { return c.wire; });
    unsigned char q[] = {0x00, 0x04, 0x00, 0xC8, 0x00, 0x01};
    if (c.disconnect)
      EXPECT_THROW(rig.link.SendString(q, sizeof q, "t", false), CDisconnectException) << c.what;
    else
      EXPECT_THROW(rig.link.SendString(q, sizeof q, "t", false), CWrongPacketException) << c.what;
    EXPECT_EQ(static_cast<int>(rig.port.writes.size()), c.writes) << c.what;
  }
  Rig<COMEGATRLowLevelConnector> rig([&](const Bytes&, int) { return wrongLrc; });
  unsigned char q[] = {0x00, 0x04, 0x00, 0xC8, 0x00, 0x01};
  EXPECT_THROW(rig.link.SendString(q, sizeof q, "t", false), CWrongPacketException);
  // One line for each of the five attempts. This rig has a log of its own, apart from the rigs of
  // the loop.
  EXPECT_EQ(count_of(rig.root.log(), "COMEGATRLowLevelConnector::SendString - WRONG CS"), 5);
}

TEST(OmegaExchange, GoodAfterFailuresAndPausesOnTheLinkClock) {
  Rig<COMEGATRLowLevelConnector> rig([&](const Bytes&, int n) {
    // n counts from 0, so the first two requests meet silence and the third gets the answer.
    return n < 2 ? Bytes() : AnswerFrame(Bytes(kSerialAnswer, kSerialAnswer + 5), true);
  });
  unsigned char q[] = {0x00, 0x04, 0x00, 0xC8, 0x00, 0x01};
  EXPECT_EQ(rig.link.SendString(q, sizeof q, "t", false).Remaining(), 5);
  EXPECT_EQ(rig.port.writes.size(), 3u);
  // One flush for each failed attempt and none for the good one.
  EXPECT_EQ(rig.port.flushes, 2);
  // Each failed read: four seconds of waiting, then the 1 s pause before the next.
  EXPECT_GE(rig.clock.slept, 2 * 1000);
}

TEST(OmegaExchange, NineCharacterAnswerIsEmptyWithoutRetry) {
  // F7 is the LRC of 01 04 by neither rule (3B over the characters, FB over the bytes), yet the
  // result is an empty cursor and not a retry: the length decides before the LRC does.
  Rig<COMEGATRLowLevelConnector> rig([](const Bytes&, int) { return Text(":0104F7\r\n"); });
  unsigned char q[] = {0x00, 0x04, 0x00, 0xC8, 0x00, 0x01};
  COMEGATRSmartBuffer b = rig.link.SendString(q, sizeof q, "t", false);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Remaining(), 0);
  EXPECT_EQ(rig.port.writes.size(), 1u);
}

TEST(OmegaExchange, UnservedFunctionFailsEveryAttempt) {
  // FC is the right LRC by the byte rule, and address and function match the request, yet all five
  // attempts are spent.
  Rig<COMEGATRLowLevelConnector> rig([](const Bytes&, int) { return Text(":01030000FC\r\n"); });
  unsigned char q[] = {0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
  EXPECT_THROW(rig.link.SendString(q, sizeof q, "t", false), CWrongPacketException);
  EXPECT_EQ(rig.port.writes.size(), 5u);
}

// A TV7 archive request with request number 0x0102.
Bytes ArchiveRequest() {
  // Byte 0 stays 0 because SendString puts the address there. The request number sits in bytes 12
  // and 13, high byte first.
  Bytes q(26, 0);
  q[1] = 0x48, q[2] = 0x0A, q[3] = 0xB4, q[5] = 103, q[12] = 0x01, q[13] = 0x02;
  return q;
}

TEST(TV7Exchange, Answers) {
  // Bytes 2 and 3 hold the data length and bytes 4 and 5 repeat the request number; both go high
  // byte first.
  Bytes record = {0x01, 0x48, 0x00, 0x04, 0x01, 0x02, 5, 31, 0, 23};
  // 0xC8 is 0x48 with the top bit set, the Modbus mark of an error answer. Code 0x84 still reaches
  // the caller as a six-byte cursor, while code 0x01 below gives an empty one.
  Bytes noRecord = {0x01, 0xC8, 0x84, 0x00, 0x01, 0x02};
  Bytes otherError = {0x01, 0xC8, 0x01, 0x00, 0x01, 0x02};
  Bytes wrongNumber = record;
  wrongNumber[5] = 0x01;
  // The cursor takes its size from the bytes that arrived, so it stays at 10 whatever the length
  // field says.
  Bytes lying = record;
  lying[2] = 0x02;  // says 512 data bytes, has four
  const struct {
    const char* what;
    Bytes answer;
    int remaining;  // -1: empty cursor
  } cases[] = {
      {"record", record, 10},
      {"no record for the date", noRecord, 6},
      {"other error", otherError, -1},
      {"wrong request number", wrongNumber, -1},
      {"length that lies", lying, 10},
  };
  for (const auto& c : cases) {
    Rig<CTTRTV7LowLevelConnector> rig([&](const Bytes&, int) { return AnswerFrame(c.answer, false); });
    Bytes q = ArchiveRequest();
    CTTRTV7SmartBuffer b = rig.link.SendString(q.data(), 26, "FindArchDate", false);
    if (c.remaining < 0)
      EXPECT_TRUE(b.Empty()) << c.what;
    else
      EXPECT_EQ(b.Remaining(), c.remaining) << c.what;
    // Even the answers that end in an empty cursor are not asked for again.
    EXPECT_EQ(rig.port.writes.size(), 1u) << c.what;
  }
}

TEST(TV7Exchange, RefusedAnswers) {
  const Bytes good = {0x01, 0x03, 0x02, 0x00, 0x07};
  Bytes wrongLrc = AnswerFrame(good, false);
  wrongLrc[wrongLrc.size() - 3] ^= 1;
  Bytes otherAddress = good;
  otherAddress[0] = 2;
  const struct {
    const char* what;
    Bytes wire;
    // When set, a foreign address gives an empty cursor where it would otherwise throw
    // CDisconnectException.
    bool returnOnError;
    int writes;
    int outcome;  // 0 empty cursor, 1 CWrongPacketException, 2 CDisconnectException
  } cases[] = {
      {"wrong LRC", wrongLrc, false, 5, 1},
      {"ten characters", Text(":0183040\r\n"), false, 1, 0},
      {"other address", AnswerFrame(otherAddress, false), false, 1, 2},
      {"other address, return on error", AnswerFrame(otherAddress, false), true, 1, 0},
      {"error answer", AnswerFrame({0x01, 0x83, 0x02, 0x00}, false), false, 1, 0},
      {"short data part", AnswerFrame({0x01, 0x03, 0x04, 0x00, 0x07}, false), false, 1, 0},
  };
  // Only the wrong LRC is retried here. A short data part gives an empty cursor after one request,
  // where the OMEGA-TR link spends five attempts and throws.
  for (const auto& c : cases) {
    Rig<CTTRTV7LowLevelConnector> rig([&](const Bytes&, int) { return c.wire; });
    unsigned char q[] = {0x00, 0x03, 0x00, 0x6F, 0x00, 0x01};
    if (c.outcome == 0)
      EXPECT_TRUE(rig.link.SendString(q, sizeof q, "t", c.returnOnError).Empty()) << c.what;
    else if (c.outcome == 1)
      EXPECT_THROW(rig.link.SendString(q, sizeof q, "t", c.returnOnError), CWrongPacketException) << c.what;
    else
      EXPECT_THROW(rig.link.SendString(q, sizeof q, "t", c.returnOnError), CDisconnectException) << c.what;
    EXPECT_EQ(static_cast<int>(rig.port.writes.size()), c.writes) << c.what;
  }
}

}  // namespace
