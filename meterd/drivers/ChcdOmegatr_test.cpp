// The OMEGA-TR driver: its tables, and whole reads against metersim's OMEGA-TR on a
// pseudo-terminal (meter clock 25.06.2026 12:15:30, TZ=UTC).
#include "meterd/drivers/ChcdOmegatr.h"

#include <gtest/gtest.h>

#include <map>

#include "standins/metersim/modbus_ascii.h"
#include "meterd/testing/test_esko.h"
#include "meterd/testing/test_pinned.h"

namespace {

typedef EskoRig<Chcd_OMEGATR, SkipLinkClock> OmegaRig;

OmegaRig* NewOmegaRig(std::vector<std::string> faults = {}, int version = 10) {
  return new OmegaRig("omega-tr", std::move(faults), 5, version, 100);
}

TEST(OmegaTables, StatusToErrorWord) {
  const struct {
    unsigned status;
    int word;
  } cases[] = {{0x00, 0},        {0x0C, 0},          {0xC3, 0x64000},    {0x5A, 0x244000},
               {0x400, 0x800040}, {0x800, 0x1000040}, {0x10000, 0x2},    {0x40000000, 0x4000},
               {0x80000000u, 0}};
  for (const auto& c : cases) EXPECT_EQ(Chcd_OMEGATR::ConvErrOMEGATR(c.status), c.word) << c.status;
}

TEST(OmegaTables, ArchiveCrc) {
  const unsigned char digits[] = "123456789";
  EXPECT_EQ(Chcd_OMEGATR::ArchCRC16(digits, 9), 0x31C3);
  EXPECT_EQ(Chcd_OMEGATR::ArchCRC16(digits, 0), 0);
}

TEST(OmegaTables, PageLayoutCoversTheWholePage) {
  int offset = 0;
  for (int i = 0; i < Chcd_OMEGATR::kArchRows; ++i) {
    if (i == 46) {
      EXPECT_EQ(offset, 128);
    }
    offset += Chcd_OMEGATR::s_ArchTSSettings[i].size;
  }
  EXPECT_EQ(offset, 256);
}

TEST(OmegaTables, NetworkAddressFromTheSerialSetting) { ExpectCheckedNetAddress<Chcd_OMEGATR>(Chcd_OMEGATR::kHighestAddress); }

// A page of hand-made values: P1 of system 0 100.0 MPa, T1 25.0, heat total 1000 + 0.5,
// Tw 60 minutes, status 0x5A of system 1, and both half CRCs right.
std::vector<unsigned char> HandMadePage() {
  std::vector<unsigned char> p(259, 0);
  p[1] = 0x80;
  unsigned char* d = p.data() + 3;
  d[0] = 11, d[1] = 25, d[2] = 6, d[3] = 26;
  const unsigned char p1[] = {0x42, 0xC8, 0, 0}, t1[] = {0x41, 0xC8, 0, 0}, q[] = {0x44, 0x7A, 0, 0},
                      qe[] = {0x3F, 0, 0, 0};
  std::copy(p1, p1 + 4, d + 64);
  std::copy(t1, t1 + 4, d + 40);
  std::copy(q, q + 4, d + 4);
  std::copy(qe, qe + 4, d + 128);
  d[91] = 0x3C;
  d[105] = 0x5A;
  return p;
}

TEST(OmegaRecords, OnePageGivesItsFiftyOneRecordsInOrder) {
  std::unique_ptr<OmegaRig> rig(NewOmegaRig());
  rig->driver_.init();  // the unit table
  std::vector<unsigned char> page = HandMadePage();
  std::list<OneParameterFromHCD> out;
  rig->driver_.parse_inWork(COMEGATRSmartBuffer::FromFrame(page.data(), 259), &out, JPT_HOURLY_ARCH, 0, 0, 1000);
  ASSERT_EQ(out.size(), 51u);
  std::vector<std::string> expected;
  auto each = [&](std::vector<int> params, int kind) {
    for (int s = 0; s < 3; ++s)
      for (int p : params) expected.push_back(std::to_string(p) + "/" + std::to_string(kind) + "/" + std::to_string(s));
  };
  each({6, 7}, 4), each({9, 10}, 4), each({18}, 3), each({17}, 3), each({22, 23}, 3), each({19, 20}, 3);
  each({8}, 4), each({13}, 4), each({29}, 3), each({27}, 4), each({28}, 4), each({26}, 4), each({14}, 4);
  EXPECT_EQ(Keys(out), expected);
  EXPECT_EQ(ValueOf(out, JP_P1, JPT_HOURLY_ARCH, 0), "1019.716213");
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 0), "25.000000000000");
  EXPECT_EQ(ValueOf(out, JP_IE1, JPT_HOURLY_INTEGRAL_ARCH, 0), "1000.500000");
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_HOURLY_INTEGRAL_ARCH, 0), "1.000000");
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 1), std::to_string(0x244000));
  for (const auto& p : out) {
    if (p.param == JP_P1) {
      EXPECT_EQ(p.unit, "Aтм");
    }
    if (p.param == JP_T1) {
      EXPECT_EQ(p.unit, "C");
    }
    if (p.param == JP_IE1) {
      EXPECT_EQ(p.unit, "Гкал");
    }
    EXPECT_EQ(p.time, 1000);
  }
  // Daily: integrals become kind 2, the working time kind 5.
  out.clear();
  rig->driver_.parse_inWork(COMEGATRSmartBuffer::FromFrame(page.data(), 259), &out, JPT_DAILY_ARCH, 1, 0, 1000);
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_DAILY_ARCH, 0), "1.000000");
  EXPECT_EQ(ValueOf(out, JP_IE1, JPT_DAILY_INTEGRAL_ARCH, 0), "1000.500000");
}

// The working times of the three heat systems and the time of power-on also go to the dump
// file, four bytes each under their titles, in the order of the page.
TEST(OmegaRecords, WorkingAndPowerOnTimesGoToTheDumpFile) {
  std::unique_ptr<OmegaRig> rig(NewOmegaRig());
  rig->driver_.init();
  std::vector<unsigned char> page = HandMadePage();
  page[3 + 232] = 0x12, page[3 + 235] = 0x34;
  const std::string dump = rig->root_.path("/mnt/storage/OMEGATRlog.log");
  unlink(dump.c_str());
  std::list<OneParameterFromHCD> out;
  rig->driver_.parse_inWork(COMEGATRSmartBuffer::FromFrame(page.data(), 259), &out, JPT_HOURLY_ARCH, 0, 0, 1000);
  EXPECT_EQ(read_file(dump),
            "TimeOfWork\n0x00 0x00 0x00 0x3C \n\nTimeOfWork\n0x00 0x00 0x00 0x00 \n\n"
            "TimeOfWork\n0x00 0x00 0x00 0x00 \n\nTimeOfPowerOn\n0x12 0x00 0x00 0x34 \n\n");
  // The time of power-on is decoded into the debug log only.
  for (const auto& p : out) EXPECT_NE(p.param, JP_NONE);
}

TEST(OmegaMeter, IdentityByProtocolVersion) {
  const struct {
    int version;
    unsigned requests;  // serial, version, then firmware, size, tsw
    const char* firmware;
    int archSize;
  } cases[] = {{5, 2, "", 0}, {6, 4, "0.6", 1000}, {10, 5, "0.10", 1000}};
  for (const auto& c : cases) {
    std::unique_ptr<OmegaRig> rig(NewOmegaRig({}, c.version));
    rig->driver_.init();
    EXPECT_EQ(rig->Requests(), c.requests) << c.version;
    EXPECT_EQ(rig->driver_.ProtVersion(), static_cast<unsigned>(c.version));
    EXPECT_EQ(rig->driver_.Identity().serialNumber, 5005u);
    EXPECT_EQ(rig->driver_.Identity().firmware, c.firmware);
    EXPECT_EQ(rig->driver_.ArchRecCount(), c.archSize);
    const bool tswLine = rig->root_.log().find("Init: tsw channel 255 (tsw value defined in config!)") != std::string::npos;
    EXPECT_EQ(tswLine, c.version == 10);
  }
}

TEST(OmegaMeter, SystemValues) {
  std::unique_ptr<OmegaRig> rig(NewOmegaRig());
  rig->driver_.init();
  const std::list<OneParameterFromHCD> v = rig->driver_.get_all_system_values();
  EXPECT_EQ(Keys(v), SystemValueKeys(3, true));
  EXPECT_EQ(ValueOf(v, JP_MeterManufacturer, JPT_SYSTEM, 0), "ЗАО \"Омега-Сенсор\"");
  EXPECT_EQ(ValueOf(v, JP_MeterModel, JPT_SYSTEM, 2), "Омега-ТР");
  EXPECT_EQ(ValueOf(v, JP_SerialNumber, JPT_SYSTEM, 1), "5005");
  EXPECT_EQ(ValueOf(v, JP_TSType, JPT_SYSTEM, 0), "Закрытый");
  EXPECT_EQ(ValueOf(v, JP_TSType, JPT_SYSTEM, 2), "Счетчик V");
  EXPECT_EQ(ValueOf(v, JP_M1min, JPT_LIMIT, 0), "0.500000");
  EXPECT_EQ(ValueOf(v, JP_M2max, JPT_LIMIT, 1), "40.000000");
  EXPECT_EQ(ValueOf(v, JP_DN1, JPT_LIMIT, 2), "80.000000");
}

TEST(OmegaMeter, CurrentValues) {
  std::unique_ptr<OmegaRig> rig(NewOmegaRig());
  rig->driver_.init();
  const std::list<OneParameterFromHCD> v = rig->driver_.get_all_curtime_cur_integ_values();
  const std::string t = std::to_string(rig->MeterTime() - 30);  // the clock has no seconds
  EXPECT_EQ(ValueOf(v, JP_MDateTime, JPT_SYSTEM, 1), t);
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 0), "0");
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 2), "131072");
  EXPECT_EQ(ValueOf(v, JP_P1, JPT_CURRENT, 0), "6.118298");
  EXPECT_EQ(ValueOf(v, JP_Q2, JPT_CURRENT, 1), "10.500000");
  EXPECT_EQ(ValueOf(v, JP_IT1, JPT_INTEGRAL, 0), cursortext::Fixed((rig->MeterTime() - 1767225600) / 60 / 60.0, 6));
  EXPECT_EQ(ValueOf(v, JP_A27, JPT_CURRENT, 0), "1.000000");
  EXPECT_EQ(ValueOf(v, JP_A28, JPT_CURRENT, 1), "0.500000");
  // 3 clocks, 3 ER, 24 pairs, 3 IE1, 12 masses and volumes, 3 IT1, 9 error times.
  EXPECT_EQ(v.size(), 3u + 3 + 24 + 3 + 6 + 6 + 3 + 9);
  for (const auto& p : v) EXPECT_NE(p.value, "?");
}

TEST(OmegaMeter, ShortMainPartLeavesItsTotalOut) {
  // The meter's answer without data to the heat total's main part.
  std::unique_ptr<OmegaRig> rig(NewOmegaRig({"error:cmd=04.10C2"}));
  rig->driver_.init();
  const std::list<OneParameterFromHCD> v = rig->driver_.get_all_curtime_cur_integ_values();
  EXPECT_EQ(ValueOf(v, JP_IE1, JPT_INTEGRAL, 0), "?");
  EXPECT_NE(ValueOf(v, JP_IM1, JPT_INTEGRAL, 0), "?");
}

TEST(OmegaMeter, ArchivesHourlyAndDaily) {
  std::unique_ptr<OmegaRig> rig(NewOmegaRig());
  rig->driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig->driver_.GetTimestamps(&ts));
  const long now = rig->MeterTime();
  const long hour = now - now % 3600;  // 12:00
  // The oldest record is the daily one of seven days ago, stamped at its hour 24: that day
  // is the oldest the daily walk asks for (not the next one, which the hour 24 carries over
  // to), and hours from the end of its hour 23 on.
  EXPECT_EQ(ts.m_firstDaily, hour - 12 * 3600 - 7 * 86400);
  EXPECT_EQ(ts.m_firstHourly, ts.m_firstDaily + 86400 - 3600);
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(rig->driver_.get_arch_values(JPT_HOURLY_ARCH, hour - 3 * 3600, hour - 2 * 3600, &out), 0);
  ASSERT_EQ(out.size(), 2 * 51u);
  EXPECT_EQ(out.front().time, hour - 3 * 3600);
  EXPECT_EQ(out.back().time, hour - 2 * 3600);
  out.clear();
  const long today = hour - 12 * 3600;
  EXPECT_EQ(rig->driver_.get_arch_values(JPT_DAILY_ARCH, today - 2 * 86400, today - 86400, &out), 0);
  ASSERT_EQ(out.size(), 2 * 51u);
  EXPECT_EQ(out.front().time, today - 2 * 86400);
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_DAILY_ARCH, 0), cursortext::Fixed((today - 86400 - 1767225600) / 3600.0, 6));
  EXPECT_EQ(rig->driver_.get_arch_values(JPT_MONTHLY_ARCH, today - 86400, today, &out), 2);
}

TEST(OmegaMeter, Failures) {
  ExpectLinkFaultsWhileIdentifying<OmegaRig>([](std::vector<std::string> f) { return NewOmegaRig(std::move(f)); },
                                             [](OmegaRig& rig) {
                                               EXPECT_EQ(rig.driver_.Identity().serialNumber, 5005u);
                                               EXPECT_EQ(rig.driver_.ProtVersion(), 10u);
                                             });
}

// The halving search for the oldest record: the archive holds records at the indices 0
// (the newest, ending 25.06.2026 12:00) to `filled` - 1, one hour apart; past them the
// meter answers a header without a valid date, or one that says "no data". The search
// asks index p - 1 for its probe p and never asks index 0 or the last index.
TEST(OmegaArchive, HalvingSearchAsksItsIndicesAndTakesTheOldestRecordItMeets) {
  const struct {
    int size, filled;
    bool noData;  // past the records: byte count 0 instead of a zero date
    std::vector<int> asked;
    int found;  // -1: no result
  } cases[] = {
      {100, 40, false, {49, 24, 36, 42, 39, 40, 39}, 39},
      {100, 10, true, {49, 24, 11, 5, 8, 9, 10, 9}, 9},
      {64, 40, false, {31, 47, 39, 43, 41, 40, 39}, 39},
      {100, 100, false, {49, 74, 86, 92, 95, 97, 98}, 98},  // a full, wrapped archive
      {100, 0, false, {49, 24, 11, 5, 2}, -1},              // an empty archive
      {100, 1, true, {49, 24, 11, 5, 2}, -1},               // index 0 alone is never reached
      {3, 3, false, {}, -1},
      {2, 2, false, {}, -1},
  };
  const time_t newest = OmegaRig::ParseUtc("2026-06-25T12:00:00");
  for (const auto& c : cases) {
    std::unique_ptr<OmegaRig> rig(NewOmegaRig());
    std::vector<int> asked;
    const int address = rig->address_;
    rig->Script([&](const metersim::Bytes& frame, metersim::Bytes* answer) {
      metersim::Bytes q;
      if (!metersim::ascii::Decode(frame, metersim::ascii::LrcRule::OverChars, &q) || q.size() < 3) return false;
      if (q[1] == 0x64 && q.size() < 5) return false;
      metersim::Bytes a = {static_cast<uint8_t>(address), q[1]};
      if (q[1] == 0x66 && q[2] == 3) {  // the archive size
        a.insert(a.end(), {2, static_cast<uint8_t>(c.size >> 8), static_cast<uint8_t>(c.size)});
      } else if (q[1] == 0x64 && q[2] == 1) {  // the pointer: set
        a.insert(a.end(), {1, 0});
      } else if (q[1] == 0x64 && q[2] == 2) {  // the header of an index
        const int i = q[3] << 8 | q[4];
        asked.push_back(i);
        struct tm b;
        const time_t end = newest - 3600 * i;
        gmtime_r(&end, &b);
        if (i < c.filled)
          a.insert(a.end(), {4, static_cast<uint8_t>(b.tm_hour), static_cast<uint8_t>(b.tm_mday),
                             static_cast<uint8_t>(b.tm_mon + 1), static_cast<uint8_t>(b.tm_year - 100)});
        else
          a.insert(a.end(), {static_cast<uint8_t>(c.noData ? 0 : 4), 0, 0, 0, 0});
      } else {
        return false;
      }
      *answer = metersim::ascii::Encode(a, metersim::ascii::LrcRule::OverChars);
      return true;
    });
    rig->driver_.init();
    ASSERT_EQ(rig->driver_.ArchRecCount(), c.size);
    Timestamps ts;
    ts.m_firstHourly = ts.m_firstDaily = 7;
    const bool result = rig->driver_.GetTimestamps2(&ts);
    rig->Script(nullptr);
    const std::string label = std::to_string(c.size) + "/" + std::to_string(c.filled);
    EXPECT_EQ(asked, c.asked) << label;
    EXPECT_EQ(result, c.found >= 0) << label;
    EXPECT_EQ(ts.m_meterTime, rig->MeterTime() - 30) << label;  // the meter clock has no seconds
    if (c.found < 0) {
      EXPECT_EQ(ts.m_firstHourly, 7) << label;
      continue;
    }
    // The record ends its hour: the first hour starts one hour before; the first day is
    // the record's day.
    const time_t end = newest - 3600 * c.found;
    EXPECT_EQ(ts.m_firstHourly, end - 3600) << label;
    EXPECT_EQ(ts.m_firstDaily, end - end % 86400) << label;
    EXPECT_EQ(rig->driver_.LastTimestamps().m_firstHourly, end - 3600) << label;
  }
}

TEST(OmegaArchive, AnArchiveOfNoRecordsIsNotSearched) {
  std::unique_ptr<OmegaRig> rig(NewOmegaRig());
  int headers = 0;
  rig->Script([&](const metersim::Bytes& frame, metersim::Bytes* answer) {
    metersim::Bytes q;
    if (!metersim::ascii::Decode(frame, metersim::ascii::LrcRule::OverChars, &q) || q.size() < 3) return false;
    if (q[1] == 0x64 && q[2] == 2) ++headers;
    if (q[1] != 0x66 || q[2] != 3) return false;
    *answer = metersim::ascii::Encode({q[0], 0x66, 2, 0, 0}, metersim::ascii::LrcRule::OverChars);
    return true;
  });
  rig->driver_.init();
  Timestamps ts;
  EXPECT_FALSE(rig->driver_.GetTimestamps(&ts));
  rig->Script(nullptr);
  EXPECT_EQ(headers, 0);
  EXPECT_NE(rig->root_.log().find("Chcd_OMEGATR::GetTimestamps1: set record ptr to x0, max records x0(0)"),
            std::string::npos);
}

TEST(OmegaMeter, HourWithoutARecordIsPassedOver) {
  std::unique_ptr<OmegaRig> rig(NewOmegaRig());
  rig->driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig->driver_.GetTimestamps(&ts));
  const long hour = rig->MeterTime() - rig->MeterTime() % 3600;
  std::list<OneParameterFromHCD> out;
  // A window that ends past the newest record: the searches of the hours ending at 13:00
  // and 14:00 answer "none" and are passed over.
  EXPECT_EQ(rig->driver_.get_arch_values(JPT_HOURLY_ARCH, hour - 3600, hour + 3600, &out), 0);
  ASSERT_EQ(out.size(), 51u);
  EXPECT_EQ(out.front().time, hour - 3600);
}

}  // namespace

// ------------------------------------------------------------------ pinned frames
// One read of the current values of a meter at address 1, every request and answer written
// out as the characters on the line (Modbus ASCII; the LRC is that of the hex characters),
// with the records the driver must write from them.

namespace {

// The meter's answer to each request.
const std::map<std::string, std::string> kOmegaAnswers = {
    // The clock: 25.06.2026 12:15 (year - 2000, month, day, hour, minute: the first byte of
    // each four-byte group).
    {":010400960005A7", ":0104141A00000006000000190000000C0000000F0000000B"},
    // Status bytes C3, 00, 01.
    {":010400690003A9", ":010406C300010000007E"},
    // Pressures: P1 of system 0 0.6 MPa (3F 19 99 9A).
    {":010410E0000C92", ":0104183F19999A000000000000000000000000000000000000000083"},
    // Temperatures 70.5 and 40.25 of system 0.
    {":010410D4000C8F", ":010418428D00004221000000000000000000000000000000000000A7"},
    // Volume flow 1 of system 0: 3.25; mass flow 1: 12.5.
    {":0104114E000C8D", ":010418405000000000000000000000000000000000000000000000C9"},
    {":0104115A000C90", ":010418414800000000000000000000000000000000000000000000C1"},
    // Heat total of system 0: main part 1234.5, extension 0.25.
    {":010410C200069F", ":01040C449A5000000000000000000021"},
    {":010411120006B0", ":01040C3E800000000000000000000028"},
    // Mass total 1 of system 0: main part 100, extension 0.5.
    {":010410C8000C8C", ":01041842C800000000000000000000000000000000000000000000B1"},
    {":0104113C000C90", ":0104183F0000000000000000000000000000000000000000000000B9"},
    // Volume totals: all 0.
    {":010411C9000C8A", ":010418000000000000000000000000000000000000000000000000D2"},
    {":010411F9000C87", ":010418000000000000000000000000000000000000000000000000D2"},
    // Working time of system 0: 90 minutes.
    {":010410EC00068C", ":01040C0000005A000000000000000032"},
    // Error minutes (data byte 0 not used): lq 60, 0, 0; hq 30, 0, 0; dt 0, 0, 120.
    {":010410F9000695", ":01040C003C00001E000000007800000D"},
};

}  // namespace

TEST(OMEGATRPinned, CurrentValuesAndTotals) {
  FamilyRoot root;
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<std::string> asked;
  FakeLinkClock clock;
  ResponderPort port(pinned::AsciiMeter(kOmegaAnswers, &asked), &clock);
  Chcd_OMEGATR driver;
  driver.save_init_params({{"serial", "1"}});
  driver.SaveConnector(&port);
  driver.LowLevelConnector()->SetClock(&clock);
  const std::list<OneParameterFromHCD> out = driver.get_all_curtime_cur_integ_values();
  EXPECT_EQ(asked, (std::vector<std::string>{":010400960005A7", ":010400690003A9", ":010410E0000C92", ":010410D4000C8F",
                                             ":0104114E000C8D", ":0104115A000C90", ":010410C200069F", ":010411120006B0",
                                             ":010410C8000C8C", ":0104113C000C90", ":010411C9000C8A", ":010411F9000C87",
                                             ":010410EC00068C", ":010410F9000695"}));

  // Parameter, kind, value and heat system of every record; all carry the meter clock,
  // an empty unit, quality 192 and status 0.
  const std::vector<std::string> got = pinned::PlainRecords(out, 1782389700L);
  const std::string zero = "0.000000";
  const std::vector<std::string> expected = {
      "45 7 1782389700 0", "45 7 1782389700 1", "45 7 1782389700 2",
      "14 0 409600 0", "14 0 0 1", "14 0 131072 2",                         // status C3 and 01
      "9 0 6.118298 0", "10 0 " + zero + " 0", "9 0 " + zero + " 1",        // 0.6 MPa in kgf/cm2
      "10 0 " + zero + " 1", "9 0 " + zero + " 2", "10 0 " + zero + " 2",
      "6 0 70.500000 0", "7 0 40.250000 0", "6 0 " + zero + " 1", "7 0 " + zero + " 1",
      "6 0 " + zero + " 2", "7 0 " + zero + " 2",
      "0 0 3.250000 0", "1 0 " + zero + " 0", "0 0 " + zero + " 1", "1 0 " + zero + " 1",
      "0 0 " + zero + " 2", "1 0 " + zero + " 2",
      "3 0 12.500000 0", "4 0 " + zero + " 0", "3 0 " + zero + " 1", "4 0 " + zero + " 1",
      "3 0 " + zero + " 2", "4 0 " + zero + " 2",
      "17 1 1234.750000 0", "17 1 " + zero + " 1", "17 1 " + zero + " 2",  // main part + extension
      "22 1 100.500000 0", "23 1 " + zero + " 0", "22 1 " + zero + " 1", "23 1 " + zero + " 1",
      "22 1 " + zero + " 2", "23 1 " + zero + " 2",
      "19 1 " + zero + " 0", "20 1 " + zero + " 0", "19 1 " + zero + " 1", "20 1 " + zero + " 1",
      "19 1 " + zero + " 2", "20 1 " + zero + " 2",
      "18 1 1.500000 0", "18 1 " + zero + " 1", "18 1 " + zero + " 2",      // 90 minutes
      "27 0 1.000000 0", "27 0 " + zero + " 1", "27 0 " + zero + " 2",      // error minutes in hours
      "28 0 0.500000 0", "28 0 " + zero + " 1", "28 0 " + zero + " 2",
      "26 0 " + zero + " 0", "26 0 " + zero + " 1", "26 0 2.000000 2",
  };
  EXPECT_EQ(got, expected);
}
