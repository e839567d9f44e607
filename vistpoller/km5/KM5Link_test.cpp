// The KM-5 link: pinned frames, the reply check, the retry rules, the identification and
// status queries, the state file and the archive bookkeeping.
#include <gtest/gtest.h>

#include "vistpoller/km5/Km5Record.h"
#include "vistpoller/km5/test_km5.h"

namespace {

using km5test::Bytes;
using km5test::Km5Test;
using km5test::reply;
using km5test::TestKM5;

// Fixes the 16-byte layout: the last two bytes are the xor and the low byte of the sum of the
// first 14. In the first case 0x12 + 0x34 + 0x56 + 0x78 + 0x33 + 0x01 = 0x148, so the sum byte is
// 0x48; the xor of the same bytes is 0x3A and is not part of the sum.
TEST(Km5Record, PinnedRequestFrames) {
  struct Case {
    Bytes head;  // address, command, d0
    Bytes frame;
  } cases[] = {
      {{0x12, 0x34, 0x56, 0x78, 0x33, 0x01},
       {0x12, 0x34, 0x56, 0x78, 0x33, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x48}},
      {{0x00, 0x00, 0x00, 0x01, 0x08, 0x00},
       {0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x09}},
  };
  for (const Case& c : cases) {
    km5::CommandRecord r;
    km5::clearRecord(r);
    memcpy(r.bytes, c.head.data(), 4);
    km5::setCommand(r, c.head[4], &c.head[5], 1);
    km5::makeControlSum(r);
    km5::copyFrame(r);
    EXPECT_EQ(Bytes(r.frame(), r.frame() + 16), c.frame);
  }
}

// Each case spoils one thing in a good reply. A flipped bit in the next-to-last byte breaks the
// xor alone, as the sum does not cover that byte; a flipped bit in the last byte breaks the sum
// alone.
TEST(Km5Record, ReplyCheckNamesTheFirstFault) {
  const Bytes request = {0x34, 0x12, 0, 0, 0x09};
  const Bytes good = reply(request, {'2', '.', '0', '5'});
  struct Case {
    const char* what;
    Bytes bytes;
    km5::ReplyCheck check;
  } cases[] = {
      {"good", good, km5::ReplyCheck::Ok},
      {"two bytes", {0x34, 0x12}, km5::ReplyCheck::Short},
      {"xor", [&] { Bytes b = good; b[b.size() - 2] ^= 1; return b; }(), km5::ReplyCheck::Xor},
      {"sum", [&] { Bytes b = good; b.back() ^= 1; return b; }(), km5::ReplyCheck::Sum},
      {"other command", reply(request, 0x08, {1, 2}), km5::ReplyCheck::Command},
      {"error code", reply(request, 0xF0, {}), km5::ReplyCheck::Command},
  };
  for (const Case& c : cases) {
    km5::CommandRecord r;
    km5::clearRecord(r);
    // The reply is compared with the command set here, so 0x08 and 0xF0 in its place are both
    // reported as a command fault.
    km5::setCommand(r, 0x09);
    km5::storeReply(r, c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(km5::checkReply(r), c.check) << c.what;
  }
}

// Six data bytes arrive. The float at 0 is 00 00 80 3F, low byte first, which is 1.0; the one at 4
// would need d4 to d7 and is refused. The 16-bit value at 4 just fits, and the one at 5 lacks its
// high byte and gives -1.
TEST(Km5Record, ValuesPastTheReceivedDataAreMissing) {
  km5::CommandRecord r;
  km5::clearRecord(r);
  km5::setCommand(r, 0x2C);
  const Bytes b = reply({0, 0, 0, 0, 0x2C}, {0, 0, 0x80, 0x3F, 1, 2});
  km5::storeReply(r, b.data(), static_cast<int>(b.size()));
  float f = 0;
  EXPECT_TRUE(km5::dataFloat(r, 0, &f));
  EXPECT_EQ(f, 1.0f);
  EXPECT_FALSE(km5::dataFloat(r, 4, &f));
  EXPECT_EQ(km5::dataU16(r, 4), 0x0201);
  EXPECT_EQ(km5::dataU16(r, 5), -1);
}

// Faults a scripted meter gives, one per exchange; after the script: a good reply.
enum Kind { Good, Error, Silence, Damaged };

// Pins both limits and the counter they share. The eleventh error reply in a row ends the request
// with Connected "1", since the meter did answer; the 21st silent or damaged exchange ends it with
// "0". After one damaged reply, error replies count towards the limit of 20 instead of 10.
TEST_F(Km5Test, RetryRules) {
  auto seq = [](int n, Kind k) { return std::vector<Kind>(static_cast<size_t>(n), k); };
  auto join = [](std::vector<Kind> a, const std::vector<Kind>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<Kind> script;
    bool result;
    size_t exchanges;
    const char* connected;
  } cases[] = {
      {"ten error replies then a good one", seq(10, Error), true, 11, "1"},
      {"eleven error replies", seq(11, Error), false, 11, "1"},
      {"silence", seq(21, Silence), false, 21, "0"},
      {"twenty damaged then good", seq(20, Damaged), true, 21, "1"},
      {"an error reply after a damaged one counts", join({Damaged}, seq(20, Error)), false, 21, "0"},
      {"error, damaged, good", {Error, Damaged}, true, 3, "1"},
  };
  for (const Case& c : cases) {
    // A new driver for each case, so the count of sent frames starts from zero.
    TestKM5& d = make();
    ASSERT_TRUE(d.getNetaddrFromConfig());
    size_t i = 0;
    d.answer = [&](const Bytes& request) -> Bytes {
      // Exchanges past the end of the script get a good reply, so a request that goes on too long
      // shows up as a wrong result or a wrong count.
      const Kind k = i < c.script.size() ? c.script[i] : Good;
      ++i;
      switch (k) {
        // This code makes isErrorReply true, which leads into the first retry loop when it comes
        // before any damaged reply.
        case Error: return reply(request, 0xEF, {});
        case Silence: return {};
        case Damaged: {
          Bytes b = reply(request, {1, 2, 3, 4});
          // Changing the last byte spoils the sum and leaves the rest of the reply intact.
          b.back() ^= 0x5A;
          return b;
        }
        default: return reply(request, {1, 2, 3, 4});
      }
    };
    km5::CommandRecord r;
    km5::clearRecord(r);
    km5::setCommand(r, 0x0E);
    EXPECT_EQ(d.request(r, true), c.result) << c.what;
    EXPECT_EQ(d.sent.size(), c.exchanges) << c.what;
    EXPECT_EQ(item("Connected", 1), c.connected) << c.what;
    EXPECT_EQ(item("Connected", 6), c.connected) << c.what;
  }
}

// Both directions are written out byte by byte, without the reply helper, so an error shared by
// the helper and the driver cannot hide. Serial 1234 gives the address bytes 34 12 00 00, its
// decimal digits in pairs with the lowest pair first.
TEST_F(Km5Test, PinnedVersionExchange) {
  TestKM5& d = make(1234);
  d.answer = [](const Bytes&) {
    return Bytes{0x34, 0x12, 0x00, 0x00, 0x09, 0x32, 0x2E, 0x30, 0x35, 0x20, 0x16, 0x34};  // "\t2.05 "
  };
  ASSERT_TRUE(d.getNetaddrFromConfig());
  ASSERT_TRUE(d.getVersion());
  EXPECT_FLOAT_EQ(d.version, 2.05f);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0], (Bytes{0x34, 0x12, 0x00, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2F, 0x4F}));
}

// No answer is set, so the meter stays silent and the request fails; the item must not even be
// created.
TEST_F(Km5Test, RequestWithoutConnectedLeavesTheItems) {
  TestKM5& d = make();
  km5::CommandRecord r;
  km5::clearRecord(r);
  km5::setCommand(r, 0x00);
  EXPECT_FALSE(d.request(r, false));
  EXPECT_FALSE(hasItem("Connected"));
}

// The second query meets silence and must keep the version already read.
TEST_F(Km5Test, VersionTextAfterTheCommandEcho) {
  TestKM5& d = make();
  d.answer = [](const Bytes& request) { return reply(request, {'2', '.', '0', '5', ' '}); };
  ASSERT_TRUE(d.getVersion());
  EXPECT_FLOAT_EQ(d.version, 2.05f);
  d.answer = nullptr;
  EXPECT_FALSE(d.getVersion());
  EXPECT_FLOAT_EQ(d.version, 2.05f);
}

TEST_F(Km5Test, ModelQuery) {
  // The d4 value is one less than the model: 2 gives 3 and 1 gives 2. For "KM5I" the 6 that d4 = 5
  // would give is replaced by 7.
  struct Case {
    const char* text;
    uint8_t d4;
    int model;
    bool km56i;
    bool att;
  } cases[] = {
      {"KM5I", 5, 7, true, false},
      {"ATTx", 2, 3, false, true},
      {"    ", 1, 2, false, false},
  };
  for (const Case& c : cases) {
    // The driver starts with km56i true, so the last two cases prove that the query clears it.
    TestKM5& d = make(1234, 1, true);
    d.answer = [&](const Bytes& request) {
      // Command 0x00 is the identity query, the other one the version query, whose model text
      // starts at d6.
      if (request[4] == 0x00) return reply(request, {0, 0, 0, 0, c.d4, 0, 0, 0});
      return reply(request, {'1', '.', '5', '9', ' ', 0, static_cast<uint8_t>(c.text[0]),
                             static_cast<uint8_t>(c.text[1]), static_cast<uint8_t>(c.text[2]),
                             static_cast<uint8_t>(c.text[3])});
    };
    ASSERT_TRUE(d.getModel()) << c.text;
    EXPECT_EQ(d.model, c.model) << c.text;
    EXPECT_EQ(d.km56i, c.km56i) << c.text;
    EXPECT_EQ(d.isATT, c.att) << c.text;
  }
}

// The first two cases hold the mode rule: 3 passes, 200 becomes 4. The third and fourth show that
// SC drops to 0 with both bits of 0x0C set and with 0x04 alone. The last sets bits in d2, d4 and
// d5 together, so the flags must add up without disturbing each other.
TEST_F(Km5Test, StatusBits) {
  struct Case {
    Bytes data;  // d0..d6
    uint32_t cstatus;
    uint32_t sc;
    int tsmode;
  } cases[] = {
      {{0, 0, 0, 3, 0, 0, 0}, 0, 1, 3},
      {{0, 0, 0, 200, 0, 0, 0}, 0, 1, 4},
      {{0, 0, 0, 0, 0x0C, 0, 0}, 0x4000, 0, 0},
      {{0, 0, 0x3B, 1, 0x04, 0x03, 0}, 0x2 | 0x4 | 0x8 | 0x80000 | 0x20000 | 0x40000 | 0x4000 | 0x40 | 0x100000, 0, 1},
  };
  for (const Case& c : cases) {
    TestKM5& d = make();
    d.answer = [&](const Bytes& request) { return reply(request, c.data); };
    ASSERT_TRUE(d.getStatus());
    EXPECT_EQ(d.Cstatus, c.cstatus);
    EXPECT_EQ(d.SC, c.sc);
    EXPECT_EQ(d.TSMode[0], c.tsmode);
    // The first byte is the echo of command 0x08, which shifts the data by one: d3 is found at
    // index 4.
    EXPECT_EQ(d.Gstatus[0], 0x08);
    EXPECT_EQ(d.Gstatus[4], c.data[3]);
  }
}

TEST_F(Km5Test, StateFileLine) {
  EXPECT_EQ(km5StateLine(km5test::localTime(2024, 3, 5, 14, 7, 9), "uuid", "Set uuid"),
            "[05.03.2024 14:07:09] [uuid]  Set uuid\n");
  // The stamp, the uuid and 600 characters exceed the limit, so the line is cut to exactly 511
  // bytes.
  EXPECT_EQ(km5StateLine(0, "u", std::string(600, 'x')).size(), 511u);
  make().writeState("get all");
  EXPECT_EQ(base::read_regular_file(dir.path() + "/tmp/driver.u.state", 1024),
            km5StateLine(clock, "u", "get all"));
}

// The state file's path is a link to another file. The write must replace the link itself, so the
// target keeps its content.
TEST_F(Km5Test, StateFileReplacesAPlantedLink) {
  const std::string target = dir.path() + "/victim";
  base::write_file_atomically(target, "keep", 0644);
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/tmp/driver.u.state").c_str()), 0);
  make().writeState("Set uuid");
  EXPECT_EQ(base::read_regular_file(target, 100), "keep");
}

TEST_F(Km5Test, NeedUpdateArchives) {
  TestKM5& d = make();
  const int64_t stamp = clock;
  d.lastUpdateCheck[0][0] = stamp;
  // Exactly one hour is not enough; the next second is. The refused call must leave the stamp
  // alone, the granted one moves it to the present.
  clock = stamp + 3600;
  EXPECT_FALSE(d.needUpdateArchives(0));
  EXPECT_EQ(d.lastUpdateCheck[0][0], stamp);
  clock = stamp + 3601;
  EXPECT_TRUE(d.needUpdateArchives(0));
  EXPECT_EQ(d.lastUpdateCheck[0][0], clock);
  // Type 7 has no threshold row and is granted every time.
  EXPECT_TRUE(d.needUpdateArchives(7));
  // The first archive reads come half an hour after start.
  TestKM5& fresh = make();
  clock += 1800;
  EXPECT_FALSE(fresh.needUpdateArchives(0));
  // At 1801 s after the start the check is due, so a new driver's stamps lie 1800 s before its
  // start. Type 1 has a stamp of its own and the same threshold of 3600 s.
  ++clock;
  EXPECT_TRUE(fresh.needUpdateArchives(1));
  // A board clock set back past the last check: due at once; by less: not yet.
  TestKM5& back = make();
  back.lastUpdateCheck[0][0] = clock;
  clock -= 100;
  EXPECT_TRUE(back.needUpdateArchives(0));
  EXPECT_EQ(back.lastUpdateCheck[0][0], clock);
  // This is 200 s after the stamp that the previous call moved back, far below the 3600 s needed.
  clock += 200;
  EXPECT_FALSE(back.needUpdateArchives(0));
  clock -= 100;
  EXPECT_FALSE(back.needUpdateArchives(0)) << "set back to the check itself";
}

// The address is the last eight decimal digits, two to a byte, lowest pair first; the ninth digit
// of 912345678 is dropped. With km56i the low half of the last byte carries the subsystem instead
// of its digit: 0x12 becomes 0x11 for subsystem 1. A serial of 0 gives no address.
TEST_F(Km5Test, NetworkAddress) {
  struct Case {
    uint32_t serial;
    bool km56i;
    int subsystem;
    Bytes address;
  } cases[] = {
      {1234, false, 0, {0x34, 0x12, 0x00, 0x00}},
      {12345678, false, 0, {0x78, 0x56, 0x34, 0x12}},
      {1234, true, 2, {0x34, 0x12, 0x00, 0x02}},
      {12345678, true, 1, {0x78, 0x56, 0x34, 0x11}},
      {912345678, false, 0, {0x78, 0x56, 0x34, 0x12}},
  };
  for (const Case& c : cases) {
    TestKM5& d = make(c.serial, 3, c.km56i);
    d.subsystem = c.subsystem;
    ASSERT_TRUE(d.getNetaddrFromConfig());
    EXPECT_EQ(Bytes(d.netaddr, d.netaddr + 4), c.address) << c.serial;
  }
  EXPECT_FALSE(make(0).getNetaddrFromConfig());
}

TEST_F(Km5Test, RecordCountWritesTheFirstRecordFlag) {
  const std::string flag = dir.path() + "/mnt/storage/u/1/tc_archives/_EXISTS_FIRST_RECORD";
  TestKM5& d = make();
  uint8_t d0 = 0x80;
  d.answer = [&](const Bytes& request) {
    // Long enough to hold the count at d21 and d22: 0xE8 and 0x03, low byte first, are 0x03E8 =
    // 1000.
    Bytes data(25, 0);
    data[0] = d0;
    data[21] = 0xE8, data[22] = 0x03;
    return reply(request, data);
  };
  EXPECT_EQ(d.getRecordCount(0), 1000);
  EXPECT_EQ(base::read_regular_file(flag, 10), "0");
  // Every bit but the top one is set, which proves that bit 7 alone decides. A different archive
  // type writes to the same flag file.
  d0 = 0x7F;
  EXPECT_EQ(d.getRecordCount(4), 1000);
  EXPECT_EQ(base::read_regular_file(flag, 10), "1");
  ::unlink(flag.c_str());
  // The flag file was removed just before, so its absence now shows that a failed query writes
  // nothing.
  d.answer = nullptr;
  EXPECT_EQ(d.getRecordCount(0), -1);
  EXPECT_FALSE(std::ifstream(flag).good());
}

// A meter new to the ledger starts each walk after the newest record every file of the
// walk's records holds: totals, values over the record's interval (an hourly one stands an
// hour before its record; a daily one counts up to its own time) and error events (read
// again from their second). A meter the ledger knows starts where the ledger says.
TEST_F(Km5Test, ResumePointsFromTheArchiveFiles) {
  // Writes one archive file for subsystem n, counted from 1; each line begins with the record's
  // time.
  auto put = [&](int n, const char* code, const char* lines) {
    std::ofstream(dir.path() + "/mnt/storage/u/" + std::to_string(n) + "/tc_archives/" + code) << lines;
  };
  put(1, "A1", "1000,192,1.0\n3000,192,1.0\n");
  put(1, "A17", "9000,192,1.0\n");  // a record of 12600: it holds the hour at 3000 too
  put(1, "A40", "5000,192,1.0\n");
  put(1, "A36", "4000,192,1.0\n");
  put(2, "A1", "5000,192,1.0\n");
  put(2, "A20", "1000,192,1.0\n");  // the record of 4600 is the newest it holds
  put(2, "A29", "90000,192,1.0\n");
  put(2, "A45", "80000,192,1.0\n");
  put(3, "_A57", "7000,0,5.000000\n");
  {
    TestKM5& d = make();
    // The file that lags most sets the point, as a later start would skip records it still lacks.
    // For the hours that is 3000 from A1 against 9000 + 3600 = 12600 from A17; for the days it is
    // 4000 against 5000.
    EXPECT_EQ(d.last_request_HOUR[0], 3000);
    EXPECT_EQ(d.last_request_DAY[0], 4000);
    // Without an error file there is nothing to resume from, and the point is 0.
    EXPECT_EQ(d.last_request_ERROR[0], 0);
    // A20 holds the hour from 1000, so its newest record is 1000 + 3600 = 4600, earlier than the
    // 5000 of A1.
    EXPECT_EQ(d.last_request_HOUR[1], 4600);
    EXPECT_EQ(d.last_request_DAY[1], 80000);
    EXPECT_EQ(d.last_request_ERROR[2], 7000) << "the newest second's events are read again from the second itself";
    EXPECT_EQ(d.last_request_HOUR[2], 0);
  }
  // Once kept, the ledger's points stand, whatever the files say later.
  put(1, "A1", "1000,192,1.0\n3000,192,1.0\n8000,192,1.0\n");
  TestKM5& d = make();
  EXPECT_EQ(d.last_request_HOUR[0], 3000);
}

// With a count of 0 nothing is examined, so the false in the first entry does not matter. With a
// count of 2 the entry at index 2 lies outside and is ignored too.
TEST_F(Km5Test, AllArchivesOk) {
  TestKM5& d = make(1234, 0);
  d.archives_ok[0] = false;
  EXPECT_TRUE(d.is_all_archives_ok());
  d.subsystem_count = 2;
  EXPECT_FALSE(d.is_all_archives_ok());
  d.archives_ok[0] = true;
  d.archives_ok[2] = false;
  EXPECT_TRUE(d.is_all_archives_ok());
  // The count is held to three, which brings the false at index 2 back into the check and keeps
  // the loop from going further.
  d.subsystem_count = 5;  // more than the address carries: three
  EXPECT_EQ(d.subsystems(), 3);
  EXPECT_FALSE(d.is_all_archives_ok());
}

}  // namespace
