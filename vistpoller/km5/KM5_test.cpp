// The KM-5 driver's polling: the hour-border rule, the current-value pages and their
// gates, the description and the archive health; a whole pass against metersim's meter.
#include <algorithm>

#include <gtest/gtest.h>

#include "vistpoller/km5/Km5Tables.h"
#include "vistpoller/km5/test_km5.h"

namespace {

using km5test::Bytes;
using km5test::floatBytes;
using km5test::Km5Test;
using km5test::reply;
using km5test::TestKM5;

// A clock page whose minute is `minute` (BCD), 5 October 2024 at 13 h.
Bytes clockPage(const Bytes& request, int minute) {
  // The values fill d0 to d7 as packed BCD: day in d1, month in d2, year in d3, hour in d5, minute
  // in d6. Through toBcd, minute 58 goes out as 0x58, not as 0x3A.
  return reply(request, {0, 0x05, 0x10, 0x24, 0, 0x13, km5::toBcd(minute), 0x30});
}

// The minute in the meter's own clock page decides. Minutes 57, 58, 59 and 0 refuse the run, 56
// and 1 are the nearest that allow it. A permitted run stamps lastRunTime and a refusal stamps
// timeOfHourBorder, with the other field left at 0.
TEST_F(Km5Test, HourBorderRule) {
  struct Case {
    int minute;
    bool runs;
  } cases[] = {{1, true}, {56, true}, {57, false}, {58, false}, {59, false}, {0, false}};
  for (const Case& c : cases) {
    // Every case needs a new driver: a refusal left over from the case before would keep the next
    // one from asking the meter at all, and the expected zeros would not hold.
    TestKM5& d = make();
    d.answer = [&](const Bytes& request) { return clockPage(request, c.minute); };
    EXPECT_EQ(d.isTimeToRun(), c.runs) << c.minute;
    EXPECT_EQ(d.lastRunTime, c.runs ? clock : 0) << c.minute;
    EXPECT_EQ(d.timeOfHourBorder, c.runs ? 0 : clock) << c.minute;
    EXPECT_EQ(d.sent.size(), 1u);
    // Byte 4 of a sent frame is the command code, so this pins the single query to the clock
    // command.
    EXPECT_EQ(d.sent[0][4], 0x2C);
    EXPECT_FALSE(hasItem("Connected")) << "the clock query leaves Connected alone";
  }
  // After a refusal the meter is not asked again for 300 s.
  TestKM5& d = make();
  // The lambda holds `minute` by reference, so a later assignment changes what the meter answers
  // without a new handler.
  int minute = 58;
  d.answer = [&](const Bytes& request) { return clockPage(request, minute); };
  EXPECT_FALSE(d.isTimeToRun());
  // At 299 s the meter would already answer minute 10, yet nothing is sent: the refusal comes from
  // the stored time alone. One second later the quiet time is over and the second query goes out.
  clock += 299;
  minute = 10;
  EXPECT_FALSE(d.isTimeToRun());
  EXPECT_EQ(d.sent.size(), 1u);
  clock += 1;
  EXPECT_TRUE(d.isTimeToRun());
  EXPECT_EQ(d.sent.size(), 2u);
}

// A run is due 360 s after the last one, so 359 s is the last second that refuses. The force file
// lets one run through before that and is used up by it, as the call right after it is refused
// again. The forced run leaves lastRunTime alone, which is why a single further second completes
// the original period.
TEST_F(Km5Test, PollPeriodAndForceUpdate) {
  TestKM5& d = make();
  d.answer = [](const Bytes& request) { return clockPage(request, 20); };
  ASSERT_TRUE(d.isTimeToRun());
  const int64_t ran = clock;
  clock += 359;
  EXPECT_FALSE(d.isTimeToRun());
  base::write_file_atomically(dir.path() + "/tmp/hmd_force_update_u", "", 0644);
  EXPECT_TRUE(d.isTimeToRun());
  EXPECT_EQ(d.lastRunTime, ran);
  EXPECT_FALSE(d.isTimeToRun());
  clock += 1;
  EXPECT_TRUE(d.isTimeToRun());
  // Serial 0: never due. make() replaces the driver `d` refers to: its answer is kept first.
  const auto answer = d.answer;
  TestKM5& none = make(0);
  none.answer = answer;
  EXPECT_FALSE(none.isTimeToRun());
  EXPECT_TRUE(none.sent.empty());
}

// A meter that does not answer is asked again only after a pause that doubles up to the
// poll period; an answer starts the pauses over.
TEST_F(Km5Test, SilentMeterIsAskedAgainAfterAGrowingPause) {
  TestKM5& d = make();
  bool silent = true;
  d.answer = [&](const Bytes& request) { return silent ? Bytes() : clockPage(request, 20); };
  // Each round fails once, then checks the last second of the pause. The steps double from 20 to
  // 320; the next would be 640 and is held at the poll period of 360, twice here to show that it
  // stays there.
  for (int64_t pause : {20, 40, 80, 160, 320, 360, 360}) {
    SCOPED_TRACE(pause);
    size_t sent = d.sent.size();
    EXPECT_FALSE(d.isTimeToRun());
    // Only growth is required, because one failed call may send more than one frame. Within the
    // pause the count must not move at all.
    EXPECT_GT(d.sent.size(), sent);
    sent = d.sent.size();
    clock += pause - 1;
    EXPECT_FALSE(d.isTimeToRun());
    EXPECT_EQ(d.sent.size(), sent) << "asked again within the pause";
    clock += 1;
  }
  // The last round moved the clock to the end of its pause, so the meter is asked at once.
  silent = false;
  EXPECT_TRUE(d.isTimeToRun());
  // After the answer a failure starts at the first pause again.
  silent = true;
  // The run just made started a new poll period, which has to pass before the driver turns to the
  // silent meter. The retry after only the first pause then shows that the doubling did not carry
  // on from 360.
  clock += HCDBaseDriver::kPollPeriodSeconds;
  EXPECT_FALSE(d.isTimeToRun());
  const size_t sent = d.sent.size();
  clock += KM5::kFirstRetryPauseSeconds;
  EXPECT_FALSE(d.isTimeToRun());
  EXPECT_GT(d.sent.size(), sent);
}

// A board clock set back by days ends the poll period, the quiet time after an hour-border
// refusal and the pause of a silent meter at once; set back by less than the time since
// they began it leaves them their rest.
TEST_F(Km5Test, ABoardClockSetBackEndsThePeriodTheQuietTimeAndThePause) {
  // Three steps follow on one driver, each leaving the clock where the next begins. A small step
  // back still leaves a positive time since the start, so the wait goes on; three days put the
  // clock before the start, and the wait must end instead of lasting until the clock catches up.
  const int64_t kDay = 86400;
  TestKM5& d = make();
  int minute = 20;
  bool silent = false;
  d.answer = [&](const Bytes& request) { return silent ? Bytes() : clockPage(request, minute); };
  ASSERT_TRUE(d.isTimeToRun());
  clock += 200;
  EXPECT_FALSE(d.isTimeToRun());
  // The clock now stands 100 s after the run, still inside the 360 s.
  clock -= 100;
  EXPECT_FALSE(d.isTimeToRun()) << "set back by less than the time since the run";
  clock -= 3 * kDay;
  EXPECT_TRUE(d.isTimeToRun()) << "set back by days: the period is over";
  // The stamp moves back with the clock. Had it kept the later time, the next period would be
  // measured from the future.
  EXPECT_EQ(d.lastRunTime, clock);
  // The quiet time after a refusal at the hour border.
  clock += HCDBaseDriver::kPollPeriodSeconds;
  minute = 58;
  EXPECT_FALSE(d.isTimeToRun());
  EXPECT_EQ(d.timeOfHourBorder, clock);
  minute = 10;
  size_t sent = d.sent.size();
  clock += 100;
  EXPECT_FALSE(d.isTimeToRun());
  clock -= 50;
  EXPECT_FALSE(d.isTimeToRun()) << "set back by less than the time since the refusal";
  EXPECT_EQ(d.sent.size(), sent);
  // This puts the clock before the refusal and before the last run as well, so both the quiet time
  // and the poll period have to give way for the run to be allowed.
  clock -= 3 * kDay;
  EXPECT_TRUE(d.isTimeToRun()) << "set back by days: the quiet time is over";
  // The pause of a silent meter.
  silent = true;
  clock += HCDBaseDriver::kPollPeriodSeconds;
  EXPECT_FALSE(d.isTimeToRun());
  sent = d.sent.size();
  // This is 19 s into the pause of 20; the step back below makes it 14 s, still within it.
  clock += KM5::kFirstRetryPauseSeconds - 1;
  EXPECT_FALSE(d.isTimeToRun());
  clock -= 5;
  EXPECT_FALSE(d.isTimeToRun());
  EXPECT_EQ(d.sent.size(), sent) << "set back by less than the time since the failure: the pause goes on";
  clock -= 3 * kDay;
  // The meter is still silent, so the result is false whether or not it was asked. Only the count
  // of sent frames tells the two apart.
  EXPECT_FALSE(d.isTimeToRun());
  EXPECT_GT(d.sent.size(), sent) << "set back by days: the meter is asked at once";
}

// Floats 1, 2, 3, ... in every data slot of a page reply of `count` floats.
Bytes countingPage(const Bytes& request, int count) {
  // The float at data offset n has the value n / 4 + 1, so a decoded value tells which offset it
  // was read from: offset 28 gives 8. Sixteen floats are 64 data bytes, 71 with head and check
  // bytes, which still fits the reply capacity of 72.
  Bytes data;
  for (int k = 0; k < count; ++k) {
    const Bytes f = floatBytes(static_cast<float>(k + 1));
    data.insert(data.end(), f.begin(), f.end());
  }
  return reply(request, data);
}

// Looks a page up by what is sent for it, so a test does not depend on its place in the table. The
// result is -1 when no row matches, which must not be used as an index.
int pageIndex(unsigned char command, unsigned char selector) {
  for (int i = 0; i < km5::kCurrentPageCount; ++i)
    if (km5::currentPages()[i].command == command && km5::currentPages()[i].selector == selector) return i;
  return -1;
}

// Decodes the pages in table order into one map, leaving out page 0, the clock. The map is cleared
// once, not per page, so a name found on two pages ends with the later page's value.
std::map<std::string, float> decodeAll(TestKM5& d) {
  d.currentValues.clear();
  for (int i = 1; i < km5::kCurrentPageCount; ++i) {
    km5::CommandRecord r;
    km5::clearRecord(r);
    const uint8_t sel[1] = {km5::currentPages()[i].selector};
    // The selector travels as d0 of the request; the pages that share a command differ in nothing
    // else.
    km5::setCommand(r, km5::currentPages()[i].command, sel, 1);
    const Bytes b = countingPage(Bytes(r.bytes, r.bytes + 16), 16);
    km5::storeReply(r, b.data(), static_cast<int>(b.size()));
    d.decodeCurrentPage(i, r);
  }
  return d.currentValues;
}

// Each column stands for one page, watched through a name that shows whether it was decoded: P1,
// Q2, M5, Ta and Tp. The versions sit on the gates themselves, or just below the lowest. The AT-T
// row has the lowest version and still passes every gate. In the last row the version is parsed
// from text and narrowed to float, and must equal the literal 2.1f for the totals page to open.
TEST_F(Km5Test, FirmwareGates) {
  struct Case {
    float version;
    bool att;
    bool system1, system2, mass5, measured, totals;
  } cases[] = {
      {1.57f, false, false, false, false, false, false},
      {1.57f, true, true, true, true, true, true},
      {1.58f, false, true, false, false, false, false},
      {1.59f, false, true, true, false, true, false},
      {1.86f, false, true, true, true, true, false},
      {2.1f, false, true, true, true, true, true},
      {static_cast<float>(strtod("2.10", nullptr)), false, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    TestKM5& d = make();
    d.model = 2;
    d.version = c.version;
    d.isATT = c.att;
    const auto v = decodeAll(d);
    const std::string at = std::to_string(c.version) + (c.att ? " AT-T" : "");
    EXPECT_EQ(v.count("Q1"), 1u) << at << ": Q1 comes before its gate";
    EXPECT_EQ(v.count("P1"), c.system1 ? 1u : 0u) << at;
    EXPECT_EQ(v.count("Q2"), c.system2 ? 1u : 0u) << at;
    EXPECT_EQ(v.count("M5"), c.mass5 ? 1u : 0u) << at;
    EXPECT_EQ(v.count("Ta"), c.measured ? 1u : 0u) << at;
    EXPECT_EQ(v.count("Tp"), c.totals ? 1u : 0u) << at;
    // The energy page has IE1 at offset 0, hence 1, and the totals page at offset 28, hence 8.
    EXPECT_EQ(v.at("IE1"), c.totals ? 8.0f : 1.0f) << at << ": the later page's IE1 replaces the earlier";
  }
}

// The same offsets get other names by model and system type. Model 1 with a type such as "gvs1"
// turns P2 into P3, while model 3 with type "gvs" keeps P2, so the type alone is not enough. Model
// 5 reads IE4 in place of Vi but keeps IQ1; model 6 also reads IM4 and IM5 in place of IQ1 and
// IQ2.
TEST_F(Km5Test, GvsAndModelNames) {
  struct Case {
    int model;
    const char* type;
    std::vector<std::string> present, absent;
  } cases[] = {
      {1, "gvs1", {"T3", "P3", "GVSConversion"}, {"P2"}},
      {1, "heat", {"T2", "P2"}, {"GVSConversion", "P3"}},
      {3, "gvs", {"IM3", "Vi", "IQ1", "IQ2", "P2"}, {"IE4", "IM4", "GVSConversion"}},
      {5, "", {"IE4", "IQ1"}, {"Vi", "IM4"}},
      {6, "", {"IE4", "IM4", "IM5", "IM2"}, {"IQ1", "IQ2", "IM3"}},
  };
  for (const Case& c : cases) {
    TestKM5& d = make();
    d.model = c.model;
    // Above the highest gate, 2.1, so no name is missing because of the version.
    d.version = 2.2f;
    d.systemTypes[0] = c.type;
    const auto v = decodeAll(d);
    for (const std::string& n : c.present) EXPECT_EQ(v.count(n), 1u) << c.model << c.type << " " << n;
    for (const std::string& n : c.absent) EXPECT_EQ(v.count(n), 0u) << c.model << c.type << " " << n;
  }
  // On the GVS meter the measured page's T2 and T3 trade places.
  TestKM5& d = make();
  d.model = 1;
  d.version = 1.59f;
  d.systemTypes[0] = "gvs";
  d.currentValues.clear();
  km5::CommandRecord r;
  km5::clearRecord(r);
  km5::setCommand(r, 0x7B);
  const Bytes b = countingPage(Bytes(r.bytes, r.bytes + 16), 16);
  km5::storeReply(r, b.data(), static_cast<int>(b.size()));
  // Only the measured page is decoded, so the numbers come from its own offsets: 16 gives 5, 20
  // gives 6 and 32 gives 9.
  d.decodeCurrentPage(pageIndex(0x7B, 0), r);
  EXPECT_EQ(d.currentValues.at("T3"), 5.0f);
  EXPECT_EQ(d.currentValues.at("T2"), 6.0f);
  EXPECT_EQ(d.currentValues.at("P3"), 9.0f);
}

// The two borders differ. The hourly archive may lag by 14400 s, that value included, while the
// daily one must lag by less than 86400 s. Either one being late is enough to mark the subsystem.
TEST_F(Km5Test, ArchiveHealth) {
  struct Case {
    int64_t sinceHour, sinceDay;
    bool ok;
  } cases[] = {{14400, 86399, true}, {14401, 0, false}, {0, 86400, false}, {14400, 86400, false}};
  for (const Case& c : cases) {
    TestKM5& d = make();
    d.param_MDateTime = 2000000000;
    d.last_request_HOUR[0] = d.param_MDateTime - c.sinceHour;
    d.last_request_DAY[0] = d.param_MDateTime - c.sinceDay;
    d.archiveHealth();
    EXPECT_EQ(d.archives_ok[0], c.ok) << c.sinceHour << " " << c.sinceDay;
  }
  TestKM5& d = make();
  d.last_request_HOUR[0] = 1000;
  d.archiveHealth();
  EXPECT_TRUE(d.archives_ok[0]) << "before the first clock read";
}

TEST_F(Km5Test, DescriptionModelTexts) {
  struct Case {
    int model;
    const char* text;
    bool km56i, att, mustbe;
    const char* item;
  } cases[] = {
      {7, nullptr, true, false, false, "KM5-6\xD0\xB8"},
      {3, "ATT", false, true, true, "AT-T-3"},
      {4, nullptr, false, false, false, "KM5-4"},
  };
  for (const Case& c : cases) {
    make(1234, 1, c.km56i, c.mustbe);
    metersim::MeterOptions o;
    o.address = 1234;
    o.model = c.model;
    o.modelText = c.text ? c.text : "";
    // The meter's version is given in hundredths: 159 is published as 1.59.
    o.version = 159;
    attachMeter(o);
    EXPECT_TRUE(driver->readDescription()) << c.item;
    EXPECT_FALSE(driver->needDescription());
    EXPECT_EQ(item("MeterModel"), c.item);
    EXPECT_EQ(item("Firmware"), "1.590000");
    EXPECT_EQ(item("SerialNumber"), "1234");
    EXPECT_EQ(item("PortType"), "RS-485");
    EXPECT_EQ(item("Parity"), "2");
    EXPECT_EQ(item("NumDataBits"), "8");
  }
  EXPECT_EQ(item("M1max"), "20.000000");  // cell 114
  EXPECT_EQ(item("M1min"), "1.000000");   // cell 108: 5 % of 20
}

TEST_F(Km5Test, DescriptionAttMismatch) {
  // Both directions of the mismatch: AT-T required but not reported, and reported but not
  // expected. Either way the description stays needed, so it can be read again, and no model is
  // published for the wrong kind of meter.
  for (bool mustbe : {true, false}) {
    make(1234, 1, false, mustbe);
    metersim::MeterOptions o;
    o.address = 1234;
    o.model = 2;
    o.modelText = mustbe ? "" : "ATT";
    attachMeter(o);
    EXPECT_FALSE(driver->readDescription());
    EXPECT_TRUE(driver->needDescription());
    EXPECT_EQ(item("Connected"), "0");
    EXPECT_FALSE(hasItem("MeterModel"));
    ::unlink((dir.path() + "/tmp/u/1/tc_items/Connected").c_str());
  }
}

TEST_F(Km5Test, FlowLimitWhoseReadFailedIsNotWritten) {
  make();
  metersim::MeterOptions o;
  o.address = 1234;
  attachMeter(o);
  // The handler is copied before it is replaced; the new one passes every other request on to this
  // copy.
  auto real = driver->answer;
  driver->answer = [&](const Bytes& request) {
    if (request[4] == 0x0E && request[5] == 70) return Bytes();  // M1max cell silent
    return real(request);
  };
  EXPECT_TRUE(driver->readDescription());
  EXPECT_FALSE(hasItem("M1max"));
  EXPECT_FALSE(hasItem("M1min")) << "a percentage of an unknown maximum";
  // M2 has its own cells and is not affected: 18 is read and 0.9 is 5 % of it.
  EXPECT_EQ(item("M2max"), "18.000000");
  EXPECT_EQ(item("M2min"), "0.900000");
}

TEST_F(Km5Test, PassAgainstTheSimulatedMeter) {
  make(1234, 1);
  metersim::MeterOptions o;
  o.address = 1234;
  o.model = 2;
  // Version 2.10 opens every page, so the items below can come from any of them.
  o.version = 210;
  attachMeter(o);
  ASSERT_TRUE(driver->readDescription());
  driver->run_main();
  const time_t now = static_cast<time_t>(clock);
  EXPECT_EQ(item("_DriverStatus"), "6");
  EXPECT_EQ(item("Connected"), "1");
  EXPECT_EQ(item("MDateTime"), std::to_string(clock));
  EXPECT_EQ(std::stod(item("IT1")), metersim::Km5Meter::FlowValue(0, 8, now)) << "Tp over IT1";
  EXPECT_EQ(std::stod(item("M1")), metersim::Km5Meter::MeasuredValue(0, 0, now)) << "the measured page last";
  EXPECT_EQ(std::stod(item("Q1")), metersim::Km5Meter::PageValue(0, 5, 0, now));
  EXPECT_EQ(item("TSMode"), "1");
  // Three rows of the status table make up this value: 0x2, the pair 0x8 and 0x80000 that one row
  // sets together, and 0x100000.
  EXPECT_EQ(item("ER"), std::to_string(0x2 | 0x8 | 0x80000 | 0x100000));
  EXPECT_TRUE(hasItem("T6"));
  EXPECT_FALSE(driver->archives_ok[0]) << "no archive copied yet";
}

// Items are numbered from 1 and the meter's heat systems from 0, hence n - 1 in the expected
// value.
TEST_F(Km5Test, KM56iPassPerHeatSystem) {
  make(4321, 3, true);
  meterAddress = 4321;
  metersim::MeterOptions o;
  o.address = 4321;
  o.model = 7;
  o.version = 159;
  attachMeter(o);
  ASSERT_TRUE(driver->readDescription());
  driver->run_main();
  const time_t now = static_cast<time_t>(clock);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(item("MeterModel", n), "KM5-6\xD0\xB8") << n;
    EXPECT_EQ(std::stod(item("Q1", n)), metersim::Km5Meter::PageValue(n - 1, 5, 0, now)) << n;
    EXPECT_EQ(item("_DriverStatus", n), "6") << n;
  }
  EXPECT_EQ(item("M1max", 3), "24.000000");  // cell 118
  EXPECT_EQ(item("TSMode", 2), "4");          // mode 7 is out of range
  EXPECT_EQ(item("SC", 2), "0");
}

// The low half of address byte 3 carries the heat system. Address 4321 fills only bytes 0 and 1,
// as 0x21 and 0x43, so that half is free to hold 0 to 2. A count of 5 must neither send a higher
// number nor publish a fourth set of items.
TEST_F(Km5Test, SubsystemCountAboveThreeIsThree) {
  make(4321, 5, true);
  meterAddress = 4321;
  metersim::MeterOptions o;
  o.address = 4321;
  o.model = 7;
  attachMeter(o);
  driver->run_main();
  for (const Bytes& f : driver->sent) EXPECT_LE(f[3] & 0x0F, 2);
  EXPECT_FALSE(hasItem("_DriverStatus", 4));
}

}  // namespace

namespace {

// The lines of one of the meter's logs, without their time prefix.
std::vector<std::string> km5LogLines(const std::string& root, const std::string& log) {
  std::ifstream in(root + "/tmp/uni_logs.u." + log + ".txt");
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);) {
    // The first " : " ends the time prefix. The search must not start from the end, since a text
    // such as "mon : 10, timeinfo: 9" has the same separator inside it.
    const size_t cut = s.find(" : ");
    lines.push_back(cut == std::string::npos ? s : s.substr(cut + 3));
  }
  return lines;
}

// Takes the text after the last comma. Without a comma rfind gives npos, npos + 1 wraps to 0 and
// the whole line is returned.
std::string km5ArchiveValue(const std::string& line) { return line.substr(line.rfind(',') + 1); }

}  // namespace

// A pass with due archives over the simulated meter, and the lines it logged.
class Km5LogLines : public Km5Test {
 protected:
  // Runs one pass and compares both logs with what was published, so the expected texts follow the
  // items instead of fixed numbers. It has to return void, as the ASSERT macros leave the function
  // with a plain return.
  void passAndCheck(bool sixI) {
    make(sixI ? 4321 : 1234, 1, sixI);
    meterAddress = sixI ? 4321 : 1234;
    metersim::MeterOptions o;
    o.address = meterAddress;
    o.model = sixI ? 7 : 2;
    o.version = 210;
    o.hours = 3;
    o.days = 2;
    attachMeter(o);
    ASSERT_TRUE(driver->readDescription());
    clock += 1801;  // 13:50:01: the archives are due
    driver->run_main();
    const std::string suffix = sixI ? ", subsystem = 0" : "";
    // The meter's clock as the driver published it.
    const time_t meterTime = static_cast<time_t>(std::stoll(item("MDateTime")));
    struct tm m;
    localtime_r(&meterTime, &m);
    const std::string hour = std::to_string(m.tm_hour);
    const std::vector<std::string> a1 = archive("A1"), a32 = archive("A32"), a17 = archive("A17");
    // The expected lines below call back() on these, which is undefined on an empty vector.
    ASSERT_FALSE(a1.empty());
    ASSERT_FALSE(a32.empty());
    ASSERT_FALSE(a17.empty());
    // In the clock lines the first number is the meter's and the second is the field of struct tm:
    // month 10 is tm_mon 9 and year 24 is tm_year 124.
    const struct {
      const char* log;
      std::string line;
    } expected[] = {
        {"messages", "Convert moment driver name for OPC. Tp -> IT1"},
        {"debug", "Convert moment driver name for OPC. Tp -> IT1"},
        {"messages", "Convert moment driver name for OPC. Q1 -> Q1"},
        {"messages", "Convert moment driver name for OPC. T6 -> T6"},
        {"messages", "IT1 = " + item("IT1") + suffix},
        {"debug", "Q1 = " + item("Q1") + suffix},
        {"messages", "T6 = " + item("T6") + suffix},
        {"debug", "CURDATE: "},
        {"debug", "mday: 5, timeinfo: 5"},
        {"debug", "mon : 10, timeinfo: 9"},
        {"debug", "year: 24, timeinfo: 124"},
        {"debug", "hour: " + hour + ", timeinfo: " + hour},
        {"debug", "min : 50, timeinfo: 50"},
        {"debug", "sec : 1, timeinfo: 1"},
        {"messages", "Convert archive driver name for OPC. Type: Hourly. IQ -> A1"},
        {"debug", "Convert archive driver name for OPC. Type: Hourly. P1 -> A17"},
        {"messages", "Convert archive driver name for OPC. Type: Daily. IT -> A32"},
        {"messages", "A1 = " + km5ArchiveValue(a1.back())},
        {"messages", "A17 = " + km5ArchiveValue(a17.back())},
        {"debug", "A32 = " + km5ArchiveValue(a32.back())},
    };
    const auto messages = km5LogLines(dir.path(), "messages");
    const auto debugLines = km5LogLines(dir.path(), "debug");
    for (const auto& e : expected) {
      const auto& lines = std::string(e.log) == "messages" ? messages : debugLines;
      EXPECT_NE(std::find(lines.begin(), lines.end(), e.line), lines.end()) << e.log << ": " << e.line;
    }
    // The clock's bytes follow their heading; the clock goes to the debug log only.
    const auto curdate = std::find(debugLines.begin(), debugLines.end(), "CURDATE: ");
    // Both checks must come before the next line is read, as neither end() nor what follows it may
    // be dereferenced.
    ASSERT_NE(curdate, debugLines.end());
    ASSERT_NE(curdate + 1, debugLines.end());
    EXPECT_EQ(*(curdate + 1), "Dumping packet:");
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "CURDATE: "), messages.end());
    // Each item of the flush: its name's conversion, then its value.
    const std::string convert = "Convert moment driver name for OPC. ";
    int flushed = 0;
    // Writing i + 1 on the left also covers an empty log, where size() - 1 would wrap to a huge
    // number.
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
      if (messages[i].compare(0, convert.size(), convert) != 0) continue;
      // The published name starts after the four characters of " -> ". For "Tp -> IT1" the next
      // line has to begin with "IT1 = ", which is the name plus three characters.
      const std::string published = messages[i].substr(messages[i].find(" -> ") + 4);
      EXPECT_EQ(messages[i + 1].compare(0, published.size() + 3, published + " = "), 0) << messages[i + 1];
      ++flushed;
    }
    // Without a minimum the loop would also pass on a log that has no conversion line at all.
    EXPECT_GE(flushed, 20);
  }
};

TEST_F(Km5LogLines, KM5) { passAndCheck(false); }
TEST_F(Km5LogLines, KM56i) { passAndCheck(true); }
