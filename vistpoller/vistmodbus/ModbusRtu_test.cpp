/*
 * Checks the Modbus RTU layer from the bottom up: the CRC and request frames against fixed bytes,
 * then the reply parser against whole, damaged and partial replies, and last a full exchange over
 * a pseudo-terminal. Inputs and expected frames are written as spaced hex text and pass through
 * hex(). A parser result of 1 means that a reply has ended, 0 that the bytes so far end none;
 * `valid` tells separately whether it holds usable data.
 */
#include "vistpoller/vistmodbus/ModbusRtu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_pty.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Reads two digits at a time and skips spaces between pairs, so "01 0A" gives 1 and 10. A lone
// digit at the very end is ignored.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(ModbusRtu, CrcOfTheCheckString) {
  const char* text = "123456789";
  EXPECT_EQ(modbusCrc16(reinterpret_cast<const uint8_t*>(text), 9), 0x4B37);
  // Without bytes the CRC keeps its start value, and the null pointer must not be read.
  EXPECT_EQ(modbusCrc16(nullptr, 0), 0xFFFF);
}

TEST(ModbusRtu, RequestFrames) {
  uint8_t frame[12];
  // Registers are given as first and last, both included: 0 to 2 goes out as a count of 3. The CRC
  // follows with its low byte first.
  ASSERT_EQ(buildReadRegistersRequest(1, frame, 0, 2, 4), 8);
  EXPECT_EQ(Bytes(frame, frame + 8), hex("01 04 00 00 00 03 B0 0B"));
  ASSERT_EQ(buildReadFileRecordRequest(1, frame, 0, 0, 48), 12);
  EXPECT_EQ(Bytes(frame, frame + 12), hex("01 14 07 06 00 00 00 00 00 30 F9 30"));
  // Heat system 0's specifications, registers 99 to 174; only the low 8 bits of the slave
  // and 16 bits of the fields go out.
  ASSERT_EQ(buildReadRegistersRequest(0x101, frame, 0x10000 + 99, 0x10000 + 174, 3), 8);
  // 0x101 is cut to slave 01, 65536 + 99 to 00 63, and the count 174 - 99 + 1 = 76 goes out as 00
  // 4C.
  EXPECT_EQ(Bytes(frame, frame + 8), hex("01 03 00 63 00 4C B4 21"));
  // Archive record 1 of heat system 2, 46 bytes long.
  ASSERT_EQ(buildReadFileRecordRequest(1, frame, 2, 1, 46), 12);
  EXPECT_EQ(Bytes(frame, frame + 12), hex("01 14 07 06 00 02 00 01 00 2E 51 38"));
}

struct ParseCase {
  const char* name;
  const char* raw;
  int function;
  // 1 together with valid = false is a reply that ended without data, as for the exception and for
  // count 0.
  int result;     // of parseRtuReply over all the bytes
  bool valid;
  // Slave address and CRC are left out, so 11 raw bytes give 8 here; null where no frame is
  // expected.
  const char* frame;  // function, count, data
};

TEST(ModbusRtu, ReplyParser) {
  const ParseCase cases[] = {
      {"plain", "01 04 06 00 01 00 02 00 03 BC 92", 4, 1, true, "04 06 00 01 00 02 00 03"},
      {"garbage before", "61 62 00 01 04 06 00 01 00 02 00 03 BC 92", 4, 1, true, "04 06 00 01 00 02 00 03"},
      {"another slave first", "02 04 06 00 01 00 02 00 03 A8 62 01 04 06 00 01 00 02 00 03 BC 92", 4, 1, true,
       "04 06 00 01 00 02 00 03"},
      {"another slave only", "02 04 06 00 01 00 02 00 03 A8 62", 4, 0, false, nullptr},
      {"exception", "01 84 02 C2 C1", 4, 1, false, nullptr},
      {"odd count", "01 04 03 00 01 00 F1 DE", 4, 0, false, nullptr},
      {"count above 250", "01 04 FC 22 81", 4, 0, false, nullptr},
      {"count 0", "01 04 00 22 C0", 4, 1, false, nullptr},
      {"bad CRC then a good frame", "01 04 06 00 01 00 02 00 03 BC 93 01 04 06 00 01 00 02 00 03 BC 92", 4, 1, true,
       "04 06 00 01 00 02 00 03"},
      {"wrong function", "01 03 02 01 02 38 15", 4, 0, false, nullptr},
      {"cut short", "01 04 06 00 01 00 02", 4, 0, false, nullptr},
      {"file record", "01 14 06 05 06 00 01 02 03 F9 6B", 20, 1, true, "14 06 05 06 00 01 02 03"},
  };
  for (const ParseCase& c : cases) {
    const Bytes raw = hex(c.raw);
    uint8_t reply[512];
    // Cleared for each case, so a nonzero byte behind the frame can only come from the parser.
    memset(reply, 0, sizeof reply);
    RtuReplyParser p;
    if (c.function == 20)
      initRtuReplyParser20(&p, reply, sizeof reply, 1);
    else
      initRtuReplyParser4(&p, reply, sizeof reply, 1);
    EXPECT_EQ(parseRtuReply(raw.data(), static_cast<int>(raw.size()), &p), c.result) << c.name;
    EXPECT_EQ(p.valid, c.valid) << c.name;
    if (c.frame) {
      const Bytes want = hex(c.frame);
      EXPECT_EQ(p.frameLength, static_cast<int>(want.size())) << c.name;
      EXPECT_EQ(Bytes(reply, reply + want.size()), want) << c.name;
      EXPECT_EQ(reply[want.size()], 0) << c.name << ": nothing stale behind the frame";
    }
  }
}

TEST(ModbusRtu, ParserTakesBytesAsTheyCome) {
  const Bytes raw = hex("55 01 04 06 00 01 00 02 00 03 BC 92");
  uint8_t reply[512] = {};
  RtuReplyParser p;
  initRtuReplyParser4(&p, reply, sizeof reply, 1);
  // Each call passes the whole prefix again, not just the new byte, to the same parser. None of
  // the 11 short prefixes may end the reply.
  for (size_t n = 1; n < raw.size(); ++n) ASSERT_EQ(parseRtuReply(raw.data(), static_cast<int>(n), &p), 0) << n;
  EXPECT_EQ(parseRtuReply(raw.data(), static_cast<int>(raw.size()), &p), 1);
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.frameLength, 8);
}

TEST(ModbusRtu, ParserStopsAtTheReplyBufferCapacity) {
  const Bytes raw = hex("01 04 06 00 01 00 02 00 03 BC 92");
  // The frame needs 8 bytes and only 4 fit, so a parser that ignored the capacity would write past
  // the array.
  uint8_t reply[4] = {};
  RtuReplyParser p;
  initRtuReplyParser4(&p, reply, sizeof reply, 1);
  EXPECT_EQ(parseRtuReply(raw.data(), static_cast<int>(raw.size()), &p), 0);
  EXPECT_FALSE(p.valid);
  EXPECT_LE(p.frameLength, 4);
}

// The far end of a pty answers one request with `answer`; returns what it read.
struct PtyPeer {
  PtyPair pty;
  int fd = -1;
  // Raw mode is needed because the frames carry bytes such as 03 and 04, which a terminal in
  // normal mode takes as interrupt and end of input.
  PtyPeer() {
    fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  ~PtyPeer() { close(fd); }
};

TEST(ModbusRtu, ExchangeOnALine) {
  PtyPeer peer;
  // Answer in advance is flushed by prepareLine; so answer from a thread after the request.
  std::thread t([&] {
    uint8_t req[8];
    size_t got = 0;
    // One read may return only part of the 8-byte request.
    while (got < sizeof req) {
      const ssize_t n = read(peer.pty.master, req + got, sizeof req - got);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    const Bytes answer = hex("99 01 04 06 00 01 00 02 00 03 BC 92");
    ssize_t w = write(peer.pty.master, answer.data(), answer.size());
    (void)w;
  });
  uint8_t reply[512] = {};
  EXPECT_EQ(readInputRegisters(peer.fd, reply, sizeof reply, 1, 0, 2, 2000, nullptr, 0), 8);
  // The thread uses peer's master end, so it has to finish before peer is destroyed.
  t.join();
  EXPECT_EQ(Bytes(reply, reply + 8), hex("04 06 00 01 00 02 00 03"));
}

TEST(ModbusRtu, SilenceGivesMinusOne) {
  PtyPeer peer;
  uint8_t reply[512] = {};
  EXPECT_EQ(readFileRecord(peer.fd, reply, sizeof reply, 1, 0, 0, 48, 100, nullptr), -1);
}

TEST(ModbusRtu, WriteFailureGivesMinusOne) {
  uint8_t reply[512] = {};
  // Descriptor -1 makes the write itself fail; the caller sees the same -1 as for silence.
  EXPECT_EQ(readInputRegisters(-1, reply, sizeof reply, 1, 0, 2, 100, nullptr, 0), -1);
}

}  // namespace
