// The VKT-7 driver: hand-made data packs, and whole reads against metersim's VKT-7 on a
// pseudo-terminal.
#include "meterd/drivers/ChcdVKT7.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "meterd/testing/test_esko.h"
#include "meterd/testing/test_pinned.h"
#include "standins/metersim/vkt_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

metersim::Vkt7Meter& Meter(EskoRig<Chcd_VKT7>& rig) {
  return rig.MeterAs<metersim::Vkt7Meter>();
}

// A driver whose active list and tables a test sets by hand.
struct PackDriver : Chcd_VKT7 {
  void SetActive(std::list<std::pair<int, unsigned short>> items, int sharedT3 = 0) {
    m_listActiveParameters = std::move(items);
    m_sharedT3System = sharedT3;
    m_mapPropertiesInt[57] = 2;
    m_mapPropertiesString[44] = "C";
  }
};

// A data pack: address, function, byte count, then the items.
Bytes Pack(const Bytes& items) {
  Bytes b(3 + items.size());
  b[1] = 3, b[2] = static_cast<unsigned char>(items.size());
  std::copy(items.begin(), items.end(), b.begin() + 3);
  return b;
}

TEST(VKT7Packs, ExtraNumbersQualitiesStatusesAndT3Copies) {
  FamilyRoot root;
  PackDriver d;
  d.SaveConnector(nullptr);
  d.SetActive({{0, 2}, {44, 2}, {50, 1}, {2, 2}, {23, 2}, {77, 1}, {82, 2}, {1, 2}}, 1);
  Bytes p = Pack({0x72, 0x19, 192, 1,      // T1 TV1 6514 -> 65.14, status 1: bit 3
                  0x01, 0x02, 192, 0xFF,   // 44: no such row
                  0x05, 192, 0xFF,         // 50: no such extra value
                  0x26, 0x02, 1, 0xFF,     // T3 TV1 5.5, quality 1 (not in the map)
                  0x10, 0x10, 12, 0xFF,    // T2 TV2: quality 12, left out
                  0x2A, 80, 0xFF,          // abnormal situation of TV1
                  0x00, 0x00, 192, 0xFF,   // 82: ignored
                  0x10, 0x10, 4, 0xFF});   // T2 TV1: quality 4, left out
  CVKT7SmartBuffer b(p.data(), static_cast<int>(p.size()));
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(d.parce45inWork(b, &out, JPT_CURRENT, 9), 0);
  EXPECT_EQ(Keys(out), (std::vector<std::string>{"6/0/0", "8/0/0", "8/0/1", "15/0/0", "14/0/0", "14/0/1"}));
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_CURRENT, 0), "65.14");
  EXPECT_EQ(ValueOf(out, JP_T3, JPT_CURRENT, 1), "5.5");
  EXPECT_EQ(ValueOf(out, JP_EG, JPT_CURRENT, 0), "1");
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_CURRENT, 0), "8");
  for (const auto& r : out) {
    if (r.param == JP_T3) {
      EXPECT_EQ(r.quality, OPC_BAD);
    }
    if (r.param == JP_T1) {
      EXPECT_EQ(r.errorCode, 1);
    }
    if (r.param == JP_EG) {
      EXPECT_EQ(r.quality, OPC_UNCERTAIN_NOT_ACCURATE);
    }
  }
  EXPECT_EQ(count_of(root.log(), "Chcd_VKT7::parce45inWorkEXTERNAL - WRONG INDEX - "), 2);
}

TEST(VKT7Packs, StatusFiveAndShortPacks) {
  FamilyRoot root;
  PackDriver d;
  d.SaveConnector(nullptr);
  d.SetActive({{0, 2}, {1, 2}});
  Bytes p = Pack({0x72, 0x19, 192, 0xFF, 0x10, 0x10, 192, 5});
  CVKT7SmartBuffer b(p.data(), static_cast<int>(p.size()));
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(d.parce45inWork(b, &out, JPT_CURRENT, 9), -1);
  EXPECT_EQ(Keys(out), (std::vector<std::string>{"6/0/0"}));  // what came before stays
  // A pack shorter than its list: the cursor refuses it.
  p = Pack({0x72, 0x19, 192});
  CVKT7SmartBuffer s(p.data(), static_cast<int>(p.size()));
  EXPECT_THROW(d.parce45inWork(s, &out, JPT_CURRENT, 9), CDisconnectException);
  // A value longer than four bytes is "ERR".
  d.SetActive({{0, 6}});
  p = Pack({1, 2, 3, 4, 5, 6, 192, 0xFF});
  CVKT7SmartBuffer l(p.data(), static_cast<int>(p.size()));
  out.clear();
  d.parce45inWork(l, &out, JPT_CURRENT, 9);
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_CURRENT, 0), "ERR");
}

// In a monthly record only the low 16 bits of an operating time count; its first six bytes
// (value, quality, status) also go to the dump file. Other kinds take the whole number.
TEST(VKT7Packs, MonthlyOperatingTimeKeepsItsLowWordAndIsDumped) {
  FamilyRoot root;
  PackDriver d;
  d.SaveConnector(nullptr);
  d.SetActive({{17, 4}, {39, 4}});
  Bytes p = Pack({0x34, 0x12, 0x05, 0x00, 192, 0xFF,    // TV1: 0x51234 minutes
                  0x10, 0x00, 0x01, 0x00, 192, 0xFF});  // TV2: 0x10010
  std::list<OneParameterFromHCD> out;
  CVKT7SmartBuffer monthly(p.data(), static_cast<int>(p.size()));
  d.parce45inWork(monthly, &out, JPT_DAILY_INTEGRAL_ARCH, 9);
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_DAILY_INTEGRAL_ARCH, 0), "4660");
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_DAILY_INTEGRAL_ARCH, 1), "16");
  EXPECT_EQ(read_file(root.path("/mnt/storage/vkt7log.log")),
            "TimeOfWork\n0x34 0x12 0x05 0x00 0xC0 0xFF \n\nTimeOfWork\n0x10 0x00 0x01 0x00 0xC0 0xFF \n\n");
  out.clear();
  CVKT7SmartBuffer totals(p.data(), static_cast<int>(p.size()));
  d.parce45inWork(totals, &out, JPT_INTEGRAL, 9);
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_INTEGRAL, 0), "332340");
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_INTEGRAL, 1), "65552");
}

TEST(VKT7Requests, PropertiesRequestBytes) {
  const unsigned char* r = Chcd_VKT7::PropertiesRequest();
  const Bytes head(r, r + 9);
  EXPECT_EQ(head, (Bytes{0xFF, 0xFF, 0x00, 0x10, 0x3F, 0xFF, 0x00, 0x00, 0xC6}));
  EXPECT_EQ(Bytes(r + 9, r + 15), (Bytes{0x2C, 0, 0, 0x40, 7, 0}));
  EXPECT_EQ(Bytes(r + 9 + 6 * 12, r + 15 + 6 * 12), (Bytes{0x38, 0, 0, 0x40, 7, 0}));
  EXPECT_EQ(Bytes(r + 9 + 6 * 13, r + 15 + 6 * 13), (Bytes{0x39, 0, 0, 0x40, 1, 0}));
  EXPECT_EQ(Bytes(r + 9 + 6 * 32, r + 15 + 6 * 32), (Bytes{0x4C, 0, 0, 0x40, 1, 0}));
}

// ------------------------------------------------------------------ against metersim

TEST(VKT7Meter, ConnectionReadsPropertiesInBothFormatsAndTheActiveList) {
  for (int format : {0, 1}) {
    EskoRig<Chcd_VKT7> rig("vkt-7", {}, 0);
    Meter(rig).SetPropertyFormat(format);
    rig.driver_.init();
    EXPECT_EQ(rig.driver_.PropertyFormat(), static_cast<uint32_t>(format));
    EXPECT_EQ(rig.driver_.Units().at(48), format ? "МПа" : "МПа ");
    EXPECT_EQ(rig.driver_.Units().at(44), format ? "C" : "C      ");
    EXPECT_EQ(rig.driver_.Powers().at(66), 3);
    EXPECT_EQ(rig.driver_.Powers().at(67), 2);
    EXPECT_EQ(rig.driver_.ActiveParameters().size(), metersim::Vkt7Meter::DefaultActiveList().size());
    EXPECT_EQ(rig.driver_.SharedT3System(), 1);  // T3 of TV1 only
    EXPECT_EQ(rig.driver_.ViewRow(2).jsonParm, JP_T3);
    EXPECT_EQ(rig.driver_.ViewRow(15).jsonParm, JP_NONE);
  }
}

TEST(VKT7Meter, CurrentValuesAndTotals) {
  EskoRig<Chcd_VKT7> rig("vkt-7", {}, 0);
  rig.driver_.init();
  rig.driver_.get_all_system_values();  // firmware 2.7: the clock is read
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  const time_t t = rig.MeterTime();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.front().value, std::to_string(t));
  EXPECT_EQ(std::stod(ValueOf(v, JP_T1, JPT_CURRENT, 0)), metersim::Vkt7Meter::RawValue(0, 4, t) / 100.0);
  EXPECT_EQ(std::stod(ValueOf(v, JP_T1, JPT_CURRENT, 1)), metersim::Vkt7Meter::RawValue(22, 4, t) / 100.0);
  EXPECT_EQ(ValueOf(v, JP_T3, JPT_CURRENT, 1), "5.5");  // copied from TV1
  EXPECT_EQ(ValueOf(v, JP_P1, JPT_CURRENT, 1), "?");    // quality 12
  EXPECT_EQ(ValueOf(v, JP_Q1, JPT_CURRENT, 0), "12.5");
  EXPECT_EQ(std::stod(ValueOf(v, JP_IE1, JPT_INTEGRAL, 0)), metersim::Vkt7Meter::RawValue(12, 5, t) / 1000.0);
  EXPECT_EQ(std::stod(ValueOf(v, JP_IM1, JPT_INTEGRAL, 1)), metersim::Vkt7Meter::RawValue(28, 5, t) / 100.0);
  EXPECT_EQ(CountOf(v, JP_IE1, JPT_CURRENT), 0);  // totals have quality 4 in the current pack
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 1), "8");  // T1 of TV2 with status 1
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 0), "0");
  EXPECT_EQ(ValueOf(v, JP_EG, JPT_CURRENT, 0), "1");
}

TEST(VKT7Meter, SystemValuesOfNewAndOldMeters) {
  EskoRig<Chcd_VKT7> rig("vkt-7", {}, 0);
  rig.driver_.init();
  std::list<OneParameterFromHCD> v = rig.driver_.get_all_system_values();
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"8/7/0", "51/9/0", "53/9/0", "52/9/0", "54/9/0", "51/9/1", "53/9/1",
                                               "52/9/1", "54/9/1", "31/7/0", "32/7/0", "33/7/0", "38/7/0"}));
  EXPECT_EQ(ValueOf(v, JP_MeterModel, JPT_SYSTEM, 0), "ВКТ-7");
  EXPECT_EQ(ValueOf(v, JP_MeterManufacturer, JPT_SYSTEM, 0), "ООО \"Теплоком\"");
  EXPECT_EQ(ValueOf(v, JP_Firmware, JPT_SYSTEM, 0), "2.7");
  EXPECT_EQ(ValueOf(v, JP_TSType, JPT_SYSTEM, 0), "0x5");
  EXPECT_EQ(ValueOf(v, JP_T3, JPT_SYSTEM, 0), "5.5");
  EXPECT_EQ(ValueOf(v, JP_M1max, JPT_LIMIT, 0), "30.5");
  EXPECT_EQ(ValueOf(v, JP_M2min, JPT_LIMIT, 1), "0.75");  // the single split over two pages
  Meter(rig).SetVersionByte(0);
  v = rig.driver_.get_all_system_values();
  EXPECT_EQ(ValueOf(v, JP_Firmware, JPT_SYSTEM, 0), "<1.5");
  EXPECT_EQ(rig.driver_.Identity().reportDay, 23);
}

TEST(VKT7Meter, ClockOfOlderFirmwareComesFromTheArchiveDates) {
  EskoRig<Chcd_VKT7> rig("vkt-7", {}, 0);
  Meter(rig).SetVersionByte(0x26);
  rig.driver_.init();
  rig.driver_.get_all_system_values();
  const OneParameterFromHCD d = rig.driver_.GetCurrentDate();
  EXPECT_EQ(d.value, std::to_string(rig.MeterTime() / kHour * kHour));  // the archive dates carry the hour
  Timestamps ts;
  Meter(rig).TwoArchiveDates(true);
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  EXPECT_EQ(ts.m_firstDaily, 0);
  EXPECT_EQ(ts.m_firstHourly, rig.MeterTime() / kHour * kHour - 48 * kHour);
}

TEST(VKT7Meter, HourlyAndDailyRecordsWithTheMonthlyOnTheReportDay) {
  EskoRig<Chcd_VKT7> rig("vkt-7", {}, 0);
  Meter(rig).SetReportDay(24);
  rig.driver_.init();
  rig.driver_.get_all_system_values();
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  // 09:00 .. 13:00: the last two hours have no record yet (exception 3).
  ASSERT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 9 * kHour, midnight + 13 * kHour, &out), 0);
  EXPECT_EQ(CountOf(out, JP_T1, JPT_HOURLY_ARCH, 0), 3);
  EXPECT_EQ(CountOf(out, JP_ER, JPT_HOURLY_ARCH), 6);
  EXPECT_EQ(std::stod(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 0)),
            metersim::Vkt7Meter::RawValue(0, 0, midnight + 9 * kHour) / 100.0);
  out.clear();
  ASSERT_EQ(rig.driver_.get_arch_values(JPT_DAILY_ARCH, midnight - 3 * kDay, midnight - kDay, &out), 0);
  EXPECT_EQ(CountOf(out, JP_T1, JPT_DAILY_ARCH, 0), 3);
  // The monthly record of the 24th: kind 2, with the operating time's low 16 bits.
  EXPECT_EQ(CountOf(out, JP_IE1, JPT_DAILY_INTEGRAL_ARCH, 0), 1);
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_DAILY_INTEGRAL_ARCH, 0), "700");
  EXPECT_NE(read_file(rig.root_.path("/mnt/storage/vkt7log.log")).find("SyncActiveParameters41\n"), std::string::npos);
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_MONTHLY_ARCH, midnight - kDay, midnight, &out), 2);
}

TEST(VKT7Meter, ChangedActiveListIsReadAgainAndTheRecordAskedOnceMore) {
  for (auto how : {metersim::Vkt7Meter::ListChange::Status, metersim::Vkt7Meter::ListChange::Exception}) {
    EskoRig<Chcd_VKT7> rig("vkt-7", {}, 0);
    rig.driver_.init();
    const long midnight = local_midnight(rig.MeterTime());
    const size_t before = rig.driver_.ActiveParameters().size();
    Meter(rig).ChangeActiveList(how);
    std::list<OneParameterFromHCD> out;
    rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 9 * kHour, midnight + 9 * kHour, &out);
    EXPECT_EQ(rig.driver_.ActiveParameters().size(), before + 1);
    EXPECT_EQ(CountOf(out, JP_ER, JPT_HOURLY_ARCH, 0), 1);
    EXPECT_EQ(CountOf(out, JP_EG, JPT_HOURLY_ARCH, 1), 1);  // the new item 78
    EXPECT_NE(rig.root_.log().find("activity mask is changed, need to reread"), std::string::npos);
  }
}

TEST(VKT7ActiveList, ColdWaterTemperatureSharing) {
  FamilyRoot root;
  const struct {
    std::vector<int> numbers;
    int shared;
    int row2, row15;  // parameters of rows 2 and 15 afterwards
  } cases[] = {
      {{0, 2, 22}, 1, JP_T3, JP_NONE},        // T3 of TV1 only: copied to TV2
      {{2, 24}, 0, JP_T3, JP_NONE},           // both systems measure it: no copy
      {{24}, 2, JP_T3, JP_NONE},              // T3 of TV2 only: copied to TV1
      {{15, 2}, 0, JP_NONE, JP_T3},           // 15 stands in for 2, and 2 toggles it back
      {{15}, 1, JP_NONE, JP_T3},
      {{0, 1}, 0, JP_T3, JP_NONE},
  };
  for (const auto& c : cases) {
    Bytes list;
    for (int n : c.numbers) list.insert(list.end(), {static_cast<unsigned char>(n), 0, 0, 0x40, 2, 0});
    Bytes written;
    ResponderPort port([&](const Bytes& frame) {
      if (frame[3] == 0x03) {  // the active list
        Bytes a = {0, 3, static_cast<unsigned char>(list.size())};
        a.insert(a.end(), list.begin(), list.end());
        return WithCrc(a);
      }
      written = frame;
      return WithCrc({0, 0x10, 0x3F, 0xFF, 0, 0});
    });
    Chcd_VKT7 d;
    d.SaveConnector(&port);
    FakeLinkClock clock;
    d.LowLevelConnector()->SetClock(&clock);
    EXPECT_EQ(d.SyncActiveParameters41(false), 1);
    EXPECT_EQ(d.SharedT3System(), c.shared) << c.numbers.size();
    EXPECT_EQ(d.ViewRow(2).jsonParm, c.row2);
    EXPECT_EQ(d.ViewRow(15).jsonParm, c.row15);
    EXPECT_EQ(d.ViewRow(24).jsonParm, JP_T3);
    EXPECT_EQ(d.ViewRow(37).jsonParm, JP_NONE);
    // The list goes back as the values wanted.
    ASSERT_EQ(written.size(), list.size() + 11);
    EXPECT_EQ(written[8], list.size());
    EXPECT_EQ(Bytes(written.begin() + 9, written.end() - 2), list);
  }
}

TEST(VKT7Meter, ReportDayThirtyOneMeansTheLastDayOfTheMonth) {
  EskoRig<Chcd_VKT7> rig("vkt-7", {}, 0);
  Meter(rig).SetReportDay(31);
  rig.driver_.init();
  rig.driver_.get_all_system_values();
  const long june29 = local_midnight(rig.MeterTime()) + 4 * kDay;
  std::list<OneParameterFromHCD> out;
  rig.driver_.get_arch_values(JPT_DAILY_ARCH, june29, june29 + 2 * kDay, &out);
  const std::string log = rig.root_.log();
  EXPECT_EQ(count_of(log, "Start read monthly values at "), 1) << log;
  EXPECT_NE(log.find("Start read monthly values at " + std::to_string(june29 + kDay)), std::string::npos);
}

}  // namespace

// ------------------------------------------------------------------ pinned frames
// A connection and one read of current values and totals, every request and answer written
// out byte by byte from the meter's protocol (CRC-16/MODBUS over the frame after FF FF),
// with the records the driver must write from them.

namespace {

using pinned::Cat;
using pinned::Hex;
using pinned::Text;

const Bytes kConnect = Hex("FF FF 00 10 3F FF 00 00 CC 80 00 00 00 64 54");
const Bytes kConnectAnswer = Hex("00 10 3F FF 00 00 FD FC");
const Bytes kReadPack = Hex("FF FF 00 03 3F FE 00 00 29 FF");
// The first pack after the connection start: 62 data bytes, byte 61 (the property format) 0.
const Bytes kFirstPack = Cat({Hex("00 03 3E"), pinned::Zeros(62), Hex("D1 6E")});
const Bytes kKindProperties = Hex("FF FF 00 10 3F FD 00 00 02 06 00 73 72");
const Bytes kKindCurrent = Hex("FF FF 00 10 3F FD 00 00 02 04 00 72 12");
const Bytes kKindTotals = Hex("FF FF 00 10 3F FD 00 00 02 05 00 73 82");
const Bytes kKindAnswer = Hex("00 10 3F FD 00 00 5C 3C");

// Ask for the properties: a 7-byte unit text for each key 44..56, a 1-byte decimal power
// for each key 57..76.
Bytes PropertiesRequest() {
  Bytes r = Hex("FF FF 00 10 3F FF 00 00 C6");
  for (int key = 44; key <= 76; ++key) {
    const Bytes item = {static_cast<unsigned char>(key), 0x00, 0x00, 0x40, static_cast<unsigned char>(key < 57 ? 7 : 1),
                        0x00};
    r.insert(r.end(), item.begin(), item.end());
  }
  const Bytes crc = Hex("4E 87");
  r.insert(r.end(), crc.begin(), crc.end());
  return r;
}
const Bytes kPropertiesWritten = Hex("00 10 3F FF 00 00 FD FC");
// Property format 0: 13 unit texts of 7 bytes, then 20 powers; each item with quality C0
// and status FF. Temperatures in hundredths (57: 2), heat in thousandths (66: 3).
const Bytes kProperties = Cat({
    Hex("00 03 B1"),
    Text("C      "), Hex("C0 FF"), Text("m3/h   "), Hex("C0 FF"), Text("m3     "), Hex("C0 FF"),  // 44 45 46
    Text("t      "), Hex("C0 FF"), Text("kgf/cm2"), Hex("C0 FF"), Text("C      "), Hex("C0 FF"),  // 47 48 49
    Text("C      "), Hex("C0 FF"), Text("C      "), Hex("C0 FF"), Text("t      "), Hex("C0 FF"),  // 50 51 52
    Text("Gcal   "), Hex("C0 FF"), Text("Gcal   "), Hex("C0 FF"), Text("h      "), Hex("C0 FF"),  // 53 54 55
    Text("h      "), Hex("C0 FF"),                                                                // 56
    Hex("02 C0 FF 00 C0 FF 03 C0 FF 03 C0 FF 02 C0 FF 02 C0 FF 02 C0 FF 02 C0 FF 03 C0 FF 03 C0 FF"),  // 57..66
    Hex("02 C0 FF 00 C0 FF 03 C0 FF 03 C0 FF 02 C0 FF 02 C0 FF 02 C0 FF 02 C0 FF 03 C0 FF 03 C0 FF"),  // 67..76
    Hex("9C 40"),
});
const Bytes kQueryActive = Hex("FF FF 00 03 3F FC 00 00 88 3F");
// Active list: t1, t3 of TV1 (2 bytes), G1 (float), Qo of TV1, the operating time of TV2
// (4 bytes), the abnormal-situation flag of TV1 (1 byte).
const Bytes kActive = Hex("00 03 24 00 00 00 40 02 00 02 00 00 40 02 00 13 00 00 40 04 00 0C 00 00 40 04 00"
                          " 27 00 00 40 04 00 4D 00 00 40 01 00 27 BE");
const Bytes kWriteActive = Hex("FF FF 00 10 3F FF 00 00 24 00 00 00 40 02 00 02 00 00 40 02 00 13 00 00 40 04 00"
                               " 0C 00 00 40 04 00 27 00 00 40 04 00 4D 00 00 40 01 00 F1 06");
const Bytes kDates = Hex("FF FF 00 03 3F F6 00 00 A8 3D");
// Last hourly record 25.06.26 11h, meter clock 25.06.26 12h, last daily record 24.06.26.
const Bytes kDatesAnswer = Hex("00 03 0C 19 06 1A 0B 19 06 1A 0C 18 06 1A 00 9B 02");
// Each value, its quality and its status: t1 7050, t3 512, G1 3.25, Qo 123456 with status 2,
// operating time 150 with status 1, the flag 2A.
const Bytes kPack = Hex("00 03 1D 8A 1B C0 FF 00 02 C0 FF 00 00 50 40 C0 FF 40 E2 01 00 C0 02 96 00 00 00 C0 01"
                        " 2A C0 FF 06 53");

}  // namespace

TEST(VKT7Pinned, ConnectionThenCurrentValuesAndTotals) {
  FamilyRoot root;
  setenv("TZ", "UTC", 1);
  tzset();
  const Bytes properties = PropertiesRequest();
  ASSERT_EQ(properties.size(), 209u);
  ASSERT_EQ(kProperties.size(), 3u + 177 + 2);
  int packs = 0;
  ResponderPort port([&](const Bytes& q) {
    if (q == kConnect) return kConnectAnswer;
    if (q == kReadPack) return packs++ == 0 ? kFirstPack : packs == 2 ? kProperties : kPack;
    if (q == kKindProperties || q == kKindCurrent || q == kKindTotals) return kKindAnswer;
    if (q == properties) return kPropertiesWritten;
    if (q == kQueryActive) return kActive;
    if (q == kWriteActive) return kPropertiesWritten;
    if (q == kDates) return kDatesAnswer;
    return Bytes();
  });
  FakeLinkClock clock;
  Chcd_VKT7 driver;
  driver.SaveConnector(&port);
  driver.LowLevelConnector()->SetClock(&clock);
  driver.SetClock([] { return 1782389000L; });
  driver.init();
  const std::list<OneParameterFromHCD> out = driver.get_all_curtime_cur_integ_values();
  EXPECT_EQ(port.writes, (std::vector<Bytes>{kConnect, kReadPack, kKindProperties, properties, kReadPack, kQueryActive,
                                             kWriteActive, kDates, kKindCurrent, kReadPack, kKindTotals, kReadPack}));
  EXPECT_EQ(driver.Units().at(48), "kgf/cm2");
  EXPECT_EQ(driver.Powers().at(76), 3);

  // Parameter, kind, value, unit, quality, status and heat system of every record.
  std::vector<std::string> got;
  for (const OneParameterFromHCD& p : out) {
    char line[160];
    snprintf(line, sizeof line, "%d %d %s [%s] %d %d %d %ld", p.param, p.type, p.value.c_str(), p.unit.c_str(),
             p.quality, p.errorCode, p.system, p.time);
    got.push_back(line);
  }
  std::vector<std::string> expected = {"45 7 1782388800 [] 192 0 0 1782389000"};  // MDateTime: the meter clock
  for (const char* kind : {"0", "1"}) {
    const std::string k = kind;
    const std::vector<std::string> pack = {
        "6 " + k + " 70.5 [C      ] 192 0 0 1782389000",        // t1
        "8 " + k + " 5.12 [C      ] 192 0 0 1782389000",        // t3 of TV1 ...
        "8 " + k + " 5.12 [C      ] 192 0 1 1782389000",        // ... also TV2's: TV2 lists no t3
        "0 " + k + " 3.25 [m3/h   ] 192 0 0 1782389000",        // G1
        "17 " + k + " 123.456 [Gcal   ] 192 2 0 1782389000",    // Qo, status 2
        "18 " + k + " 150 [h      ] 192 1 1 1782389000",        // operating time of TV2, status 1
        "15 " + k + " 1 [] 192 0 0 1782389000",                 // abnormal situation in TV1
        "14 " + k + " 1024 [] 192 0 0 1782389000",              // ER of TV1: Qo status 2 is bit 10
        "14 " + k + " 0 [] 192 0 1 1782389000",
    };
    expected.insert(expected.end(), pack.begin(), pack.end());
  }
  EXPECT_EQ(got, expected);
}
