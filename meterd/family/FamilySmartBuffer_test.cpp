// The cursors of the family: the checked access shared by all, each make's length rule
// over a received frame (the meter's count never beyond the bytes received), the getters.
#include "meterd/family/FamilySmartBuffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "meterd/testing/test_family.h"

namespace {

// Each test gets a fresh fixture from gtest, so root_ points the fixed log paths at a new
// temporary directory. The exact counts of log lines below depend on that: lines left by another
// test would add to them.
class CursorTest : public ::testing::Test {
 protected:
  FamilyRoot root_;
};

// Runs the same access checks on any cursor type. The three texts are the only differences between
// makes: the make's own debug file and the function names it logs for a refused index and a
// refused advance.
template <class Cursor>
void ExpectAccessRules(const char* errorFile, const char* subscript, const char* advance) {
  // The array holds four bytes but the cursor is told of three, so c[3] would be a valid memory
  // read. The exception can only come from the cursor's own count of remaining bytes.
  unsigned char bytes[4] = {10, 20, 30, 40};
  Cursor c(bytes, 3);
  EXPECT_EQ(c[2], 30);
  EXPECT_THROW(c[3], CDisconnectException);  // index = remaining reads past the answer
  EXPECT_THROW(c[-1], CDisconnectException);
  Cursor d = c;
  // Advancing by exactly the remaining count is allowed and leaves 0; only the step beyond that
  // throws.
  d += 3;
  EXPECT_EQ(d.Remaining(), 0);
  EXPECT_THROW(d += 1, CDisconnectException);
  EXPECT_EQ(d.Remaining(), -1);  // moved before it failed
  EXPECT_EQ(c.Remaining(), 3);   // a copy moves on its own
  // Read after all the failing calls. The two refused indexes, 3 and -1, must give two subscript
  // lines, and the one refused advance a single line; the accepted c[2] and the advance by 3 must
  // log nothing.
  const std::string log = read_file(syspaths::path(errorFile));
  EXPECT_EQ(count_of(log, std::string("Func name - ") + subscript + "\n"), 2) << log;
  EXPECT_EQ(count_of(log, std::string("Func name - ") + advance + "\n"), 1) << log;
}

// Each make writes to its own file, so the counts inside the helper start from zero for every call
// even though all six share one root.
TEST_F(CursorTest, EveryMakeChecksIndexAndAdvanceAndLogsItsOwnTexts) {
  ExpectAccessRules<COMEGATRSmartBuffer>("/mnt/storage/OMEGATR.debug.log", "COMEGATRBuffer []", "COMEGATRBuffer +=");
  ExpectAccessRules<CVKT9SmartBuffer>("/mnt/storage/VKT9.debug.log", "CVKT9Buffer []", "CVKT9Buffer +=");
  ExpectAccessRules<CVKT7SmartBuffer>("/mnt/storage/vkt7.debug.log", "CVKT7Buffer []", "CVKT7Buffer +=");
  ExpectAccessRules<CTTRTV7SmartBuffer>("/mnt/storage/TTRTV7.debug.log", "CTTRTV7Buffer []", "CTTRTV7Buffer +=");
  ExpectAccessRules<CMTR06SmartBuffer>("/mnt/storage/MTR06.debug.log", "CMTR06Buffer []", "CMTR06Buffer +=");
  ExpectAccessRules<CTM3ESmartBuffer>("/mnt/storage/TM3E.debug.log", "CTM3EBuffer []", "CTM3EBuffer +=");
  // The VKT-7 line carries the packet type between code and function.
  EXPECT_NE(read_file(syspaths::path("/mnt/storage/vkt7.debug.log"))
                .find(" CVKT7LowLevelConnector::CheckResult - Error on return answer. Code error 0. Type packet - 0. "
                      "function 0 Func name - CVKT7Buffer []\n"),
            std::string::npos);
}

// The expected result is the smaller of the length the frame claims and the bytes received, and 0
// when the function is unknown or the byte holding the count has not arrived.
TEST_F(CursorTest, FrameLengthRulesTakeTheCountFromTheFrameButNeverPastTheBytesReceived) {
  struct Case {
    const char* name;
    std::vector<unsigned char> frame;
    int received;  // -1: the whole frame
    int remaining;
  };
  // Byte 1 is the function, bytes 2 and 3 hold the mask of archive fields and byte 6 the number of
  // records. One record of 44 + 106 bytes after a 7-byte header claims 157, well inside the 300
  // given.
  std::vector<unsigned char> vkt9arch(300, 0);
  vkt9arch[1] = 65;
  vkt9arch[2] = 0;
  vkt9arch[3] = 0x18;  // bits 3 and 4: 44 + 106 bytes a record
  vkt9arch[6] = 1;
  // Bit 5 adds another 106 bytes, so a record takes 44 + 106 + 106 = 256, and two of them with the
  // header claim 519. That is more than the buffer holds, which makes the cap visible.
  std::vector<unsigned char> vkt9lying = vkt9arch;
  vkt9lying[3] = 0x38;  // bits 3, 4, 5 and 2 records: 7 + 2 * 256 claimed
  vkt9lying[6] = 2;
  // Bytes 2 and 3 form a big-endian count, 1 * 256 + 4 = 260, and the frame adds 6 to it.
  std::vector<unsigned char> tv7page(40, 0);
  tv7page[1] = 72;
  tv7page[2] = 1;  // claims 256 + 4 + 6
  tv7page[3] = 4;
  const Case omega[] = {
      {"OMEGA fn 4", {1, 4, 6, 0, 0, 0, 0, 0, 0, 0, 0}, -1, 9},
      {"OMEGA fn 104", {1, 104, 0, 0, 0}, -1, 4},
      {"OMEGA fn 128", std::vector<unsigned char>(300, 0), -1, 0},  // function 0: unknown
      {"OMEGA fn 100 lying", {1, 100, 200, 1, 2, 3}, -1, 6},
      {"OMEGA fn 4 one byte", {1}, -1, 0},
  };
  // In the first row the count byte 6 plus 3 gives 9 of the 11 bytes; in the lying row a count of
  // 200 is cut to the 6 bytes present.
  for (const Case& c : omega) {
    // The table is const, so the frame is copied into a writable buffer that outlives the cursor
    // made from it.
    std::vector<unsigned char> f = c.frame;
    COMEGATRSmartBuffer b = COMEGATRSmartBuffer::FromFrame(f.data(), c.received < 0 ? static_cast<int>(f.size()) : c.received);
    EXPECT_EQ(b.Remaining(), c.remaining) << c.name;
  }
  // Function 128 has a fixed length: with 261 bytes received the cursor covers 259, with 100 it
  // covers just those 100. A null frame gives an empty cursor whatever length is passed with it.
  std::vector<unsigned char> o128(300, 0);
  o128[1] = 128;
  EXPECT_EQ(COMEGATRSmartBuffer::FromFrame(o128.data(), 261).Remaining(), 259);
  EXPECT_EQ(COMEGATRSmartBuffer::FromFrame(o128.data(), 100).Remaining(), 100);
  EXPECT_EQ(COMEGATRSmartBuffer::FromFrame(nullptr, 10).Remaining(), 0);

  EXPECT_EQ(CVKT9SmartBuffer::FromFrame(vkt9arch.data(), 300).Remaining(), 7 + 150);
  EXPECT_EQ(CVKT9SmartBuffer::FromFrame(vkt9lying.data(), 300).Remaining(), 300);  // claimed 519
  EXPECT_EQ(CVKT9SmartBuffer::FromFrame(vkt9lying.data(), 6).Remaining(), 0);      // no record count yet
  // One buffer is reused, and each step changes only the bytes named, so earlier values stay in
  // force. Function 66 has a fixed 9 bytes, and function 3 takes 3 plus its count byte: 3 + 4 = 7.
  std::vector<unsigned char> v9(20, 0);
  v9[1] = 66;
  EXPECT_EQ(CVKT9SmartBuffer::FromFrame(v9.data(), 20).Remaining(), 9);
  v9[1] = 3;
  v9[2] = 4;
  EXPECT_EQ(CVKT9SmartBuffer::FromFrame(v9.data(), 20).Remaining(), 7);
  v9[1] = 65;
  v9[2] = 4;
  v9[6] = 1;
  EXPECT_EQ(CVKT9SmartBuffer::FromFrame(v9.data(), 20).Remaining(), 20);  // 7 + 16 claimed, 20 received
  // With no records only the 7-byte header is left, although the mask still names a field.
  v9[6] = 0;
  EXPECT_EQ(CVKT9SmartBuffer::FromFrame(v9.data(), 20).Remaining(), 7);

  EXPECT_EQ(CTTRTV7SmartBuffer::FromFrame(tv7page.data(), 40).Remaining(), 40);  // claimed 266
  // Ten bytes exceed every claim made here, so these results show the length rules themselves and
  // not the cap. Function 3 with count 4 gives 7; function 5 is unknown and gives 0.
  std::vector<unsigned char> tv(10, 0);
  tv[1] = 0x80 | 72;
  EXPECT_EQ(CTTRTV7SmartBuffer::FromFrame(tv.data(), 10).Remaining(), 6);
  tv[1] = 0x83;
  EXPECT_EQ(CTTRTV7SmartBuffer::FromFrame(tv.data(), 10).Remaining(), 3);
  tv[1] = 16;
  EXPECT_EQ(CTTRTV7SmartBuffer::FromFrame(tv.data(), 10).Remaining(), 6);
  tv[1] = 3;
  tv[2] = 4;
  EXPECT_EQ(CTTRTV7SmartBuffer::FromFrame(tv.data(), 10).Remaining(), 7);
  tv[1] = 5;
  EXPECT_EQ(CTTRTV7SmartBuffer::FromFrame(tv.data(), 10).Remaining(), 0);
}

// The getters take the size, the parameter, the power of ten to divide by, the byte order (0
// big-endian, 1 little-endian) and an optional output for the number. Text and number are checked
// separately because the text may be rounded: 1234567 prints as 1.23457e+06 while the number stays
// exact.
TEST_F(CursorTest, GettersDecodeTheirBytes) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    // Lambdas without captures convert to this plain pointer, which lets cursors of different
    // classes share one table.
    std::string (*get)(unsigned char*, int, double*);
    std::string text;
    double value;
  };
  // Three layouts need care. An 8-byte double of OMEGA or ESKO is an integer followed by a float
  // fraction: 0x0C and 0x3F000000 give 12 + 0.5. TV7 sends its 16-bit registers lowest first, so
  // 00 00 41 20 is read as 0x41200000, which is 10. BCD digits are weighted without a range check,
  // so 0x1F gives 1 * 10 + 15 = 25.
  const Case cases[] = {
      {"OMEGA ulong BE", {0x00, 0x12, 0xD6, 0x87},
       [](unsigned char* p, int n, double* o) { return COMEGATRSmartBuffer(p, n).GetULongAsString(4, JP_T1, 0, 0, o); },
       "1.23457e+06", 1234567.0},
      {"OMEGA ulong power 3", {0x00, 0x12, 0xD6, 0x87},
       [](unsigned char* p, int n, double* o) { return COMEGATRSmartBuffer(p, n).GetULongAsString(4, JP_T1, 3, 0, o); },
       "1234.57", 1234.567},
      {"OMEGA double", {0x00, 0x00, 0x00, 0x0C, 0x3F, 0x00, 0x00, 0x00},
       [](unsigned char* p, int n, double* o) { return COMEGATRSmartBuffer(p, n).GetDoubleAsString(8, JP_T1, 0, 0, o); },
       "12.5000000000000000", 12.5},
      {"VKT-9 byte BE reads byte 1", {0x01, 0xFF},
       [](unsigned char* p, int n, double* o) { return CVKT9SmartBuffer(p, n).GetByteAsString(1, JP_T1, 0, 0, o); },
       "255", 255},
      {"VKT-9 ubyte LE reads byte 0", {0x01, 0xFF},
       [](unsigned char* p, int n, double* o) { return CVKT9SmartBuffer(p, n).GetUByteAsString(1, JP_T1, 0, 1, o); },
       "1", 1},
      {"TV7 float registers swapped", {0x00, 0x00, 0x41, 0x20},
       [](unsigned char* p, int n, double* o) { return CTTRTV7SmartBuffer(p, n).GetFloatAsString(4, JP_T1, 0, 0, o); },
       "10.000000000000", 10},
      {"TV7 double", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x24},
       [](unsigned char* p, int n, double* o) { return CTTRTV7SmartBuffer(p, n).GetDoubleAsString(8, JP_T1, 0, 0, o); },
       "10.0000000000000000", 10},
      {"ESKO BCD14", {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34},
       [](unsigned char* p, int n, double* o) { return CTM3ESmartBuffer(p, n).GetBCD14AsString(7, JP_IE1, 9, 0, o); },
       "12345.678901234", 12345.678901234},
      {"ESKO BCD14 small", {0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89},
       [](unsigned char* p, int n, double* o) { return CMTR06SmartBuffer(p, n).GetBCD14AsString(7, JP_IE1, 9, 0, o); },
       "0.123456789", 0.123456789},
      {"ESKO BCD14 nibble above 9", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},
       [](unsigned char* p, int n, double* o) { return CMTR06SmartBuffer(p, n).GetBCD14AsString(7, JP_IE1, 0, 0, o); },
       "25", 25},
      {"ESKO BCD8", {0x00, 0x01, 0x23, 0x45},
       [](unsigned char* p, int n, double* o) { return CTM3ESmartBuffer(p, n).GetBCD8AsString(4, JP_IT1, 2, 0, o); },
       "123.45", 123.45},
      {"ESKO float BE", {0x42, 0xC8, 0x00, 0x00},
       [](unsigned char* p, int n, double* o) { return CTM3ESmartBuffer(p, n).GetFloatAsString(4, JP_T1, 0, 0, o); },
       "100.000000000000", 100},
      {"ESKO float LE", {0x00, 0x00, 0xC8, 0x42},
       [](unsigned char* p, int n, double* o) { return CTM3ESmartBuffer(p, n).GetFloatAsString(4, JP_T1, 0, 1, o); },
       "100.000000000000", 100},
      {"ESKO float rounding kept", {0x41, 0x44, 0xCC, 0xCD},
       [](unsigned char* p, int n, double* o) { return CMTR06SmartBuffer(p, n).GetFloatAsString(4, JP_T1, 0, 0, o); },
       "12.300000190735", 12.300000190734863},
      {"ESKO float of 2 bytes keeps the low ones", {0x00, 0x00, 0x41, 0x20},
       [](unsigned char* p, int n, double* o) { return CMTR06SmartBuffer(p, n).GetFloatAsString(2, JP_T1, 0, 0, o); },
       "0.000000000000", 2.3304e-41},
      {"ESKO double", {0x00, 0x00, 0x00, 0x0A, 0x3F, 0x00, 0x00, 0x00},
       [](unsigned char* p, int n, double* o) { return CTM3ESmartBuffer(p, n).GetDoubleAsString(8, JP_T1, 0, 0, o); },
       "10.5000000000000000", 10.5},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> b = c.bytes;
    // No case expects -1, so a getter that leaves the output unwritten fails the comparison.
    double v = -1;
    EXPECT_EQ(c.get(b.data(), static_cast<int>(b.size()), &v), c.text) << c.name;
    // The tolerance is relative for large values and about 1e-9 near zero; for 1234567 it allows
    // roughly 0.0012.
    EXPECT_NEAR(v, c.value, 1e-9 * (1 + std::abs(c.value))) << c.name;
  }
}

// Each cursor is one byte short of what its getter reads, while the array behind it has all eight.
// GetByteAsString needs two bytes even for size 1, since in big-endian order it takes the second.
TEST_F(CursorTest, GettersRefuseShortAnswersWithTheirOwnName) {
  unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    void (*call)(unsigned char*);
  } cases[] = {
      {"GetBCD14AsString", [](unsigned char* p) { CTM3ESmartBuffer(p, 6).GetBCD14AsString(7, JP_IE1, 0, 0, nullptr); }},
      {"GetBCD8AsString", [](unsigned char* p) { CTM3ESmartBuffer(p, 3).GetBCD8AsString(4, JP_IE1, 0, 0, nullptr); }},
      // Four bytes are read whatever `size` says.
      {"GetFloatAsString", [](unsigned char* p) { CTM3ESmartBuffer(p, 3).GetFloatAsString(2, JP_T1, 0, 0, nullptr); }},
      {"GetDoubleAsString", [](unsigned char* p) { CTM3ESmartBuffer(p, 7).GetDoubleAsString(4, JP_T1, 0, 0, nullptr); }},
      {"GetULongAsString", [](unsigned char* p) { COMEGATRSmartBuffer(p, 3).GetULongAsString(0, JP_T1, 0, 0, nullptr); }},
      {"GetByteAsString", [](unsigned char* p) { CVKT9SmartBuffer(p, 1).GetByteAsString(1, JP_T1, 0, 0, nullptr); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.call(b), CDisconnectException) << c.name;
    // Four of the getters log to the same file, which grows from case to case, so the search is
    // for the getter's own name rather than for a count.
    const std::string log = read_file(syspaths::path(c.name == std::string("GetULongAsString")
                                                         ? "/mnt/storage/OMEGATR.debug.log"
                                                     : c.name == std::string("GetByteAsString")
                                                         ? "/mnt/storage/VKT9.debug.log"
                                                         : "/mnt/storage/TM3E.debug.log"));
    EXPECT_NE(log.find(std::string("Func name - ") + c.name + "\n"), std::string::npos) << c.name;
  }
  // A cursor without data still accepts a request for zero bytes and returns an empty string
  // instead of throwing.
  CVKT7SmartBuffer empty;
  EXPECT_EQ(empty.MakeStringDiapason(0), "");
  // The zero in the middle must survive, so the expected string is built with an explicit length;
  // from the literal alone it would end after "a".
  unsigned char text[] = {'a', 0, 'b'};
  EXPECT_EQ(CVKT7SmartBuffer(text, 3).MakeStringDiapason(3), std::string("a\0b", 3));
  EXPECT_THROW(CVKT7SmartBuffer(text, 2).MakeStringDiapason(3), CDisconnectException);
  // Little-endian bytes of 0x41200000, which is 10. This make prints the float without the padded
  // decimals seen in the other makes' results.
  unsigned char f[] = {0x00, 0x00, 0x20, 0x41};
  EXPECT_EQ(CVKT7SmartBuffer(f, 4).GetFloatAsString(4, JP_T1), "10");
}

// The rejected codes include close neighbours of accepted ones, 1 and 5 beside 0 and 4, 191 beside
// 192, so the mapping must match exact values and not ranges.
TEST(VKT7Quality, KnownCodesMapToThemselvesOthersToBad) {
  for (int code : {0, 4, 12, 64, 80, 192}) EXPECT_EQ(OPCQualityVKT7(code), code);
  for (int code : {1, 5, 191, 255}) EXPECT_EQ(OPCQualityVKT7(code), OPC_BAD);
}

}  // namespace
