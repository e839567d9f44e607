// The MAGIKA string window against a port that notes every request: chunking, the
// template's byte exchange by version, split, and the date search.
#include "meterd/drivers/CMAGIKAAXXXConnector.h"

#include <gtest/gtest.h>

#include "meterd/testing/test_modbus.h"

namespace {

// Requests as the fake port notes them: R4 with register and count, W6 with register and value,
// W16 with register and the written words in hex.
typedef std::vector<std::string> Calls;

TEST(MagikaWindow, ChunksOfAString) {
  // The sizes sit around the 250-byte chunk limit. At 251 and 501 the one byte left over makes no
  // register and so no extra request, while 252 leaves two bytes and asks for one register more.
  const struct {
    unsigned short size;
    std::vector<int> chunks;
  } cases[] = {
      {7, {3}}, {600, {125, 125, 50}}, {251, {125}}, {250, {125}}, {252, {125, 1}}, {1, {}}, {0, {}}, {501, {125, 125}},
  };
  for (const auto& c : cases) EXPECT_EQ(CMAGIKAAXXXConnector::ChunkPlan(c.size), c.chunks) << c.size;
}

TEST(MagikaWindow, StringIsReadInChunksAtOneRegister) {
  FakeModbus port;
  CMAGIKAAXXXConnector link(&port, true);
  link.setNetAddress(9);
  // Byte i holds i modulo 256, so a register's value shows which part of the string it came from.
  for (int i = 0; i < 600; ++i) port.at1002.push_back(static_cast<unsigned char>(i));
  std::vector<unsigned short> buf(301, 0);
  EXPECT_EQ(link.read1003RegString(buf.data(), 600), 300);
  EXPECT_EQ(port.calls, (Calls{"R4 1002 125", "R4 1002 125", "R4 1002 50"}));
  EXPECT_EQ(port.lastSlave, 9);
  // Register 125 holds bytes 250 and 251, high byte first.
  EXPECT_EQ(buf[125], 0xFAFB);  // the second chunk lands 125 registers on
  EXPECT_EQ(buf[299], (598 & 0xFF) << 8 | (599 & 0xFF));

  port.calls.clear();
  // The first chunk fails, and the single noted call shows that the remaining chunks are not
  // requested and the failed one is not repeated.
  port.failing.insert("R4 1002 125");
  EXPECT_EQ(link.read1003RegString(buf.data(), 600), -1);
  EXPECT_EQ(port.calls, (Calls{"R4 1002 125"}));
}

TEST(MagikaWindow, SizeOfTheOfferedString) {
  FakeModbus port;
  CMAGIKAAXXXConnector link(&port, false);
  port.at1001 = {172};
  EXPECT_EQ(link.readSizeArchString(6), 172);
  EXPECT_EQ(port.calls, (Calls{"W6 1000 6", "R4 1001 1"}));
  port.failing.insert("W6 1000 6");
  EXPECT_EQ(link.readSizeArchString(6), 0);
  // Selector 2 is still written successfully, so this 0 comes from the failed length read and not
  // from the write.
  port.failing.insert("R4 1001 1");
  EXPECT_EQ(link.readSizeArchString(2), 0);
}

TEST(MagikaWindow, TemplateOfSevenBytesGivesSixCharacters) {
  FakeModbus port;
  CMAGIKAAXXXConnector link(&port, false);
  port.at1001 = {7};
  for (char c : std::string("AB CD E")) port.at1002.push_back(static_cast<unsigned char>(c));
  std::vector<std::string> items;
  // Three registers carry "AB CD ", and the trailing space leaves only an empty piece, so two
  // items remain.
  EXPECT_EQ(link.readArchTemplate(&items, 20), 2);
  EXPECT_EQ(items, (std::vector<std::string>{"AB", "CD"}));  // the odd last byte is never read
  EXPECT_EQ(port.calls, (Calls{"W6 1000 20", "R4 1001 1", "R4 1002 3", "R4 51 1"}));
}

TEST(MagikaWindow, TemplateTailBytesAreExchangedOnlyForSomeVersions) {
  // 520 bytes: registers 256..259 lie at bytes 512..519.
  std::string text(512, ' ');
  // The 512 leading spaces produce only empty pieces, so the items come from the tail alone. Its
  // registers are "ab", "cd", two spaces and "ef"; exchanging the bytes turns them into "ba",
  // "dc", two spaces and "fe".
  text += "abcd  ef";
  // The first two versions lie on the edges of the accepted range, major 20 with minor 21 and
  // major 17 with minor 0. The others lie just outside it: minor 22, major 16 and major 21.
  const struct {
    unsigned short version;
    std::vector<std::string> items;
  } cases[] = {
      {0x1415, {"badc", "fe"}},  // major 20, minor 21: exchanged
      {0x1100, {"badc", "fe"}},
      {0x1416, {"abcd", "ef"}},
      {0x1015, {"abcd", "ef"}},
      {0x1515, {"abcd", "ef"}},
  };
  for (const auto& c : cases) {
    FakeModbus port;
    CMAGIKAAXXXConnector link(&port, false);
    port.at1001 = {520};
    port.input[51] = c.version;
    for (char ch : text) port.at1002.push_back(static_cast<unsigned char>(ch));
    std::vector<std::string> items;
    link.readArchTemplate(&items, 30);
    EXPECT_EQ(items, c.items) << std::hex << c.version;
  }
}

TEST(MagikaWindow, TemplateFailures) {
  // In the last row 10 bytes mean one chunk of 5 registers. When it fails, the text is ten zero
  // characters without a space, which split keeps as one item, hence the result 1.
  const struct {
    const char* fail;
    unsigned short length;
    int result;
  } cases[] = {
      {"W6 1000 30", 10, -1}, {"R4 1001 1", 10, -1}, {"", 0, -1},
      {"R4 1002 5", 10, 1},  // a failed chunk: the template is the zero-filled buffer
  };
  for (const auto& c : cases) {
    FakeModbus port;
    CMAGIKAAXXXConnector link(&port, false);
    port.at1001 = {c.length};
    if (*c.fail) port.failing.insert(c.fail);
    std::vector<std::string> items;
    EXPECT_EQ(link.readArchTemplate(&items, 30), c.result) << c.fail;
  }
}

TEST(MagikaWindow, Split) {
  // Only a piece that is exactly a line break is dropped; one inside a piece stays, as in "B\nC".
  const struct {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"A  B \n", {"A", "B"}},
      {"A B\nC", {"A", "B\nC"}},
      {"A ", {"A"}},
      {"", {}},
      {"   ", {}},
      {"\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> items;
    CMAGIKAAXXXConnector::split(c.text, &items, ' ');
    EXPECT_EQ(items, c.items) << c.text;
  }
  // Existing items stay in front, because split appends and does not clear the vector.
  std::vector<std::string> items = {"old"};
  CMAGIKAAXXXConnector::split("1.2", &items, '.');
  EXPECT_EQ(items, (std::vector<std::string>{"old", "1", "2"}));
}

TEST(MagikaWindow, SearchWritesTheDateAndPollsTheState) {
  struct tm date = {};
  // Month 2 counts from zero and goes out as 3; year 117 goes out as 17 (0x11) and hour 24 as
  // 0x18.
  date.tm_year = 117, date.tm_mon = 2, date.tm_mday = 5, date.tm_hour = 24;
  FakeModbus port;
  CMAGIKAAXXXConnector link(&port, false);
  // Two answers of 1 keep the search polling and the third ends it, which accounts for the three
  // state reads below.
  port.at1001 = {1, 1, 2};
  EXPECT_EQ(link.findArchString(&date, 2, 21), 2);
  EXPECT_EQ(port.calls, (Calls{"W6 1000 2", "W6 1000 21", "W16 1002 0503 1118", "R4 1001 1", "R4 1001 1",
                               "R4 1001 1"}));
  // A state other than 1 or 2 also ends the search and reaches the caller unchanged.
  port.at1001 = {3};
  EXPECT_EQ(link.findArchString(&date, 6, 31), 3);

  port.failing.insert("W16 1002 0503 1118");
  EXPECT_EQ(link.findArchString(&date, 6, 31), 0);  // a failed date write is 0, not -1
  // The failures add up in the port, but the second selector write comes before the date write, so
  // its -1 is returned first.
  port.failing.insert("W6 1000 31");
  EXPECT_EQ(link.findArchString(&date, 6, 31), -1);
  port.failing.insert("R4 1001 1");
  EXPECT_EQ(link.findArchString(&date, 6, 31), -1);
}

TEST(MagikaWindow, SearchThatNeverEndsIsAFailure) {
  struct tm date = {};
  date.tm_year = 125, date.tm_mon = 0, date.tm_mday = 1;
  FakeModbus port;
  CMAGIKAAXXXConnector link(&port, false);
  // There are far more "searching" answers than polls allowed, so only the limit can end the loop.
  port.at1001.assign(1000, 1);
  EXPECT_EQ(link.findArchString(&date, 6, 11), -1);
  // The 3 stands for the two selector writes and the date write that precede the polls.
  EXPECT_EQ(port.calls.size(), 3u + CMAGIKAAXXXConnector::kMaxSearchPolls);
}

}  // namespace
