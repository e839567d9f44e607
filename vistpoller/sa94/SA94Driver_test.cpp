// The SA-94 driver against the simulated SA-94 meter of metersim, in process: each
// exchange goes straight to the meter object, the daemon's clock and the meter's stand
// still unless a test moves them, and a temporary root takes every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "standins/metersim/sa94sim.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_make.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/SingleBus.h"
#include "vistpoller/Startup.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/sa94/SA94.h"

namespace {

const char* const kUuid = "s1";
const uint32_t kAddress = 74565;

// An SA94 whose line is the simulated meter; `tamper` may change or drop a reply.
class LinkedSA94 : public SA94 {
 public:
  LinkedSA94(metersim::Meter* meter) : SA94(kUuid), meter_(meter) { tc_sernum = kAddress; }

  void sendRecv(sa94::SA94Frame& frame) override {
    ++exchanges;
    if (onRequest) onRequest(frame);
    metersim::Bytes answer;
    if (meter_) answer = meter_->Answer(metersim::Bytes(frame.request, frame.request + frame.requestLength));
    if (tamper) tamper(frame, answer);
    std::fill(frame.reply, frame.reply + sa94::SA94Frame::kReplyCapacity, 0);
    frame.replyLength = static_cast<int>(std::min<size_t>(answer.size(), sa94::SA94Frame::kReplyCapacity));
    std::copy(answer.begin(), answer.begin() + frame.replyLength, frame.reply);
  }

  // The meter the line leads to from now on.
  void setMeter(metersim::Meter* meter) { meter_ = meter; }

  int exchanges = 0;
  std::function<void(const sa94::SA94Frame&)> onRequest;
  std::function<void(const sa94::SA94Frame&, metersim::Bytes&)> tamper;

 private:
  metersim::Meter* meter_;
};

std::string fixed(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

struct Line {
  int64_t time;
  int quality;
  std::string value;
};

class SA94Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "MSK-3", 1);
    tzset();
    now = metersim::ParseLocalTime("2026-06-15T12:20:00");
    clock = metersim::Clock(metersim::Clock::Mode::Fixed, now);
    vist::setClock([this] { return now; });
    vist::setSleeper([this](unsigned s) { now += s; });
    for (int n = 1; n <= 6; ++n) base::make_dirs(root.path("/tmp/s1/" + std::to_string(n) + "/tc_items"));
    base::make_dirs(root.path("/mnt/storage/s1/1/tc_archives"));
  }
  void TearDown() override {
    vist::setClock(nullptr);
    vist::setSleeper(nullptr);
  }

  std::unique_ptr<metersim::Meter> newMeter(int firmware, int hours, int days, const std::string& data = "") {
    metersim::MeterOptions o;
    o.address = kAddress;
    o.clock = &clock;
    o.hours = hours;
    o.days = days;
    o.version = firmware;
    o.data = data;
    return metersim::FindMake("sa-94-2m")->NewMeter(o);
  }
  // The meter's archive tree as new: no archive file, no walk's state.
  void clearArchives() {
    std::error_code ignored;
    std::filesystem::remove_all(root.path("/mnt/storage/s1"), ignored);
    base::make_dirs(root.path("/mnt/storage/s1/1/tc_archives"));
  }
  // Moves both clocks.
  void setTime(int64_t t) {
    now = t;
    clock = metersim::Clock(metersim::Clock::Mode::Fixed, t);
  }

  std::string item(const std::string& name, int n = 1) {
    std::ifstream in(root.path("/tmp/s1/" + std::to_string(n) + "/tc_items/" + name));
    std::string text;
    std::getline(in, text);
    return in ? text : "<none>";
  }
  std::vector<Line> lines(const std::string& code) {
    std::vector<Line> out;
    std::ifstream in(root.path("/mnt/storage/s1/1/tc_archives/" + code));
    std::string text;
    while (std::getline(in, text)) {
      std::istringstream fields(text);
      Line l;
      char comma;
      fields >> l.time >> comma >> l.quality >> comma >> l.value;
      out.push_back(l);
    }
    return out;
  }
  static void expectIncreasing(const std::vector<Line>& ls) {
    for (size_t i = 1; i < ls.size(); ++i) ASSERT_LT(ls[i - 1].time, ls[i].time) << "line " << i;
  }
  // A driver on `meter` that has read the meter's description (firmware, status).
  std::unique_ptr<LinkedSA94> described(metersim::Meter* meter) {
    std::unique_ptr<LinkedSA94> d(new LinkedSA94(meter));
    EXPECT_TRUE(d->readDescription());
    return d;
  }
  // The hour at which the meter's newest hourly record begins.
  int64_t newestHour() const { return metersim::HourStart(now) - 3600; }

  testsupport::TempRoot root;
  int64_t now = 0;
  metersim::Clock clock;
};

TEST_F(SA94Driver, DescriptionAndCurrentValues) {
  auto meter = newMeter(15, 48, 7);
  LinkedSA94 d(meter.get());
  bool valuesBeforeEnd = false;
  d.onRequest = [&](const sa94::SA94Frame& f) {
    if (f.request[0] == 0x01 && f.requestLength == 1 && item("M1") != "<none>") valuesBeforeEnd = true;
  };
  ASSERT_TRUE(d.readDescription());
  EXPECT_EQ(item("Firmware"), "M461v4.1");
  EXPECT_EQ(item("MeterModel"), "SA94/3");
  EXPECT_EQ(d.firmwareId(), 15);
  EXPECT_TRUE(d.extendedArchive);
  EXPECT_EQ(item("DN1"), "40");
  EXPECT_EQ(item("M1max"), "10.000000");
  EXPECT_EQ(item("M1min"), "0.200000");
  EXPECT_EQ(item("DN2"), "25");
  EXPECT_EQ(item("M2max"), "16.000000");
  EXPECT_EQ(item("M2min"), "0.800000");
  EXPECT_EQ(item("_Status"), "196");
  EXPECT_EQ(item("SC"), "0");
  EXPECT_EQ(item("_SubsystemType"), "1");
  EXPECT_EQ(item("_SupportT3"), "1");
  EXPECT_EQ(item("Connected"), "1");
  EXPECT_EQ(item("Connected", 6), "1");

  d.getCurrentParameters();
  EXPECT_FALSE(valuesBeforeEnd);
  EXPECT_EQ(item("M1"), "3.600000");
  // The meter's totals rise by one an hour (sa94sim.h); 12:20:00 is the top of its wave.
  const float hours = static_cast<float>((now / 3600) % 1000);
  EXPECT_EQ(item("IE1"), fixed((1000.0f + hours) * 0.859845f));
  EXPECT_EQ(item("IQ1"), fixed(500.0f + hours));  // status 0x44: p1 is a heat total
  EXPECT_EQ(item("IQ2"), fixed(400.0f + hours));
  EXPECT_EQ(item("T3"), "5.000000");
  EXPECT_EQ(item("P1"), "6.118297");
  EXPECT_EQ(item("P"), "<none>");
  EXPECT_EQ(item("MDateTime"), std::to_string(now));
}

TEST_F(SA94Driver, NamesFollowEachReadsStatus) {
  auto meter = newMeter(15, 48, 7, "status=0x80");
  LinkedSA94 d(meter.get());
  ASSERT_TRUE(d.readDescription());
  d.getCurrentParameters();
  const float hours = static_cast<float>((now / 3600) % 1000);
  EXPECT_EQ(item("IM1"), fixed(500.0f + hours));
  EXPECT_EQ(item("T3"), "<none>");  // no third sensor
  EXPECT_EQ(item("_SupportT3"), "0");
  // The meter's status changes: the next read names by the new status.
  auto changed = newMeter(15, 48, 7, "status=0xC4");
  LinkedSA94 second(changed.get());
  ASSERT_TRUE(second.readDescription());
  second.getCurrentParameters();
  EXPECT_EQ(item("IQ1"), fixed(500.0f + hours));
  EXPECT_EQ(item("T3"), "5.000000");
}

TEST_F(SA94Driver, UnansweredRowsPublishNothing) {
  auto meter = newMeter(15, 48, 7);
  LinkedSA94 d(meter.get());
  ASSERT_TRUE(d.readDescription());
  d.tamper = [](const sa94::SA94Frame& f, metersim::Bytes& answer) {
    if (f.request[0] == 0x80 || f.request[0] == 0x8A) answer.clear();  // M1 and the time
  };
  d.getCurrentParameters();
  EXPECT_EQ(item("M1"), "<none>");
  EXPECT_EQ(item("T1"), "70.000000");
  EXPECT_EQ(item("MDateTime"), "<none>");
  EXPECT_EQ(item("Connected"), "1");  // the end command does not touch it
}

TEST_F(SA94Driver, SilentMeterTries24TimesAndEndsThePass) {
  LinkedSA94 d(nullptr);
  std::vector<std::string> statuses;
  d.run_main();
  EXPECT_EQ(d.exchanges, 24);
  EXPECT_EQ(item("_DriverStatus"), "6");
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(item("Connected", n), "0") << n;
  EXPECT_EQ(now, metersim::ParseLocalTime("2026-06-15T12:20:00"));  // no wait
}

TEST_F(SA94Driver, MadeByNormalModeAndTheSingleBus) {
  for (const NormalDriverRow& row : normalDrivers())
    if (std::string(row.meterName) == "SA94") {
      ASSERT_NE(row.create, nullptr);
      std::unique_ptr<HCDBaseDriver> d(row.create({"s1", "s2"}));
      EXPECT_EQ(d->getDriverType(), "SA94");
      EXPECT_EQ(d->getUUID(), "s1");
    }
  const BusDriverFactory create = busDriverFor(busDrivers(), "sa-94-2m");
  ASSERT_NE(create, nullptr);
  std::unique_ptr<HCDBaseDriver> d(create("s1"));
  EXPECT_EQ(d->getDriverType(), "SA94");
  EXPECT_EQ(d->getKindCode(), 768);
  EXPECT_TRUE(d->is_all_archives_ok());
  EXPECT_FALSE(d->needDescription());
}

// The single bus's SA-94 answers through the simulated meter of the test.
metersim::Meter* gBusMeter = nullptr;
LinkedSA94* gBusSA94 = nullptr;
HCDBaseDriver* makeBusSA94(const std::string&) { return gBusSA94 = new LinkedSA94(gBusMeter); }

TEST_F(SA94Driver, OnTheSingleBusAForcedUpdatePollsInTheNextPass) {
  auto meter = newMeter(15, 48, 7);
  gBusMeter = meter.get();
  PtyPair line;
  const std::vector<BusDriverRow> table = {{"sa-94-2m", false, makeBusSA94}};
  SingleBus bus(
      [&](const std::string& uuid, BusConfig& record) {
        MeterSettings s;
        s.manufacturer = "sa-94-2m";
        s.portName = line.slave_path;
        s.speed = 4800;
        s.serial = kAddress;
        s.systemTypes[0] = "heat";
        fillBusConfig(uuid, s, record);
      },
      table);
  bus.addDrivers({kUuid});
  ASSERT_NE(gBusSA94, nullptr);
  LinkedSA94& d = *gBusSA94;
  const std::string force = root.path("/tmp/hmd_force_update_s1");
  int polled = 0;  // passes in which the meter was asked anything
  auto pass = [&] {
    const int before = d.exchanges;
    bus.runPass();
    if (d.exchanges > before) ++polled;
    setTime(now + SingleBus::kPassPauseSeconds);
  };
  pass();
  EXPECT_EQ(polled, 1);
  EXPECT_EQ(item("_DriverStatus"), "6");
  // The pass does not wait out the poll period itself: the bus goes on at once.
  EXPECT_LT(now - metersim::ParseLocalTime("2026-06-15T12:20:00"), 60);
  pass();
  EXPECT_EQ(polled, 1) << "not due";
  // A request made while the meter's pass runs is the next pass's.
  d.onRequest = [&](const sa94::SA94Frame&) { std::ofstream(force) << ""; };
  std::ofstream(force) << "";
  pass();
  d.onRequest = nullptr;
  EXPECT_EQ(polled, 2);
  EXPECT_TRUE(std::ifstream(force).good()) << "made during the pass";
  pass();
  EXPECT_EQ(polled, 3);
  EXPECT_FALSE(std::ifstream(force).good());
  pass();
  EXPECT_EQ(polled, 3) << "not due again";
  gBusMeter = nullptr;
  gBusSA94 = nullptr;
}

TEST_F(SA94Driver, PortNotOpenFailsAfter24EmptyTries) {
  SA94 d(kUuid);
  sa94::SA94Frame frame;
  sa94::initFrame(frame, kAddress);
  sa94::setAddressSelect(frame);
  EXPECT_FALSE(d.exchange(frame));
  EXPECT_EQ(item("Connected", 3), "0");
}

// The firmware text is the meter's: whatever it holds, the item file and the log show it
// on one line, controls and stray bytes escaped.
TEST_F(SA94Driver, FirmwareTextsAreShownEscaped) {
  const struct {
    std::string sent;  // at most 14 bytes, no blanks
    std::string shown;
  } cases[] = {
      {"../\n\x1b[31mEVIL", "../\\n\\x1b[31mEVIL"},
      {"M461\xff\x9b\r\x7f", "M461\\xff\\x9b\\r\\x7f"},
      {"M461v4.1", "M461v4.1"},
  };
  for (const auto& c : cases) {
    auto meter = newMeter(15, 48, 7);
    LinkedSA94 d(meter.get());
    d.tamper = [&c](const sa94::SA94Frame& f, metersim::Bytes& answer) {
      if (f.request[0] != 0xA0 || f.request[1] != 0x02 || answer.size() < 15) return;
      std::fill(answer.begin() + 1, answer.begin() + 15, 0);
      std::copy(c.sent.begin(), c.sent.end(), answer.begin() + 1);
    };
    d.readDescription();
    EXPECT_EQ(read_file(root.path("/tmp/s1/1/tc_items/Firmware")), c.shown + "\n");
    const std::string log = read_file(root.path("/tmp/uni_logs.s1.messages.txt"));
    EXPECT_NE(log.find("Firmware text = " + c.shown + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
}

// Normal mode runs the driver's pass without asking isTimeToRun: a meter whose serial was
// no address is still left alone.
TEST_F(SA94Driver, NoExchangeAfterAConfigurationError) {
  auto meter = newMeter(15, 48, 7);
  LinkedSA94 d(meter.get());
  d.setConfiguredSerial(0, false, "\"abc\"");
  d.run_main();
  EXPECT_EQ(d.exchanges, 0);
  EXPECT_FALSE(d.isTimeToRun());
}

TEST_F(SA94Driver, UnknownFirmware) {
  auto meter = newMeter(15, 48, 7);
  LinkedSA94 d(meter.get());
  d.tamper = [](const sa94::SA94Frame& f, metersim::Bytes& answer) {
    if (f.request[0] == 0xA0 && f.request[1] == 0x02) answer[1] = 'Q';
  };
  d.run_main();
  EXPECT_EQ(item("_Firmware"), "Unknown");
  EXPECT_EQ(item("Firmware"), "Q461v4.1");
  EXPECT_EQ(item("_DriverStatus"), "6");
  EXPECT_EQ(item("M1"), "<none>");
}

TEST_F(SA94Driver, OnePassWithArchivesAndTheWait) {
  auto meter = newMeter(15, 48, 7);
  LinkedSA94 d(meter.get());
  std::vector<std::string> statuses;
  d.onRequest = [&](const sa94::SA94Frame&) {
    const std::string s = item("_DriverStatus");
    if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
  };
  // Constructed just now: not yet due. (Status 0 is written before the first exchange.)
  d.run_main();
  EXPECT_EQ(statuses, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(lines("A1").empty());
  EXPECT_GE(now - metersim::ParseLocalTime("2026-06-15T12:20:00"), 360);
  statuses.clear();
  setTime(now + 300);
  d.run_main();
  EXPECT_EQ(statuses, (std::vector<std::string>{"1", "2", "5", "3", "4"}));
  EXPECT_EQ(item("_DriverStatus"), "6");
  EXPECT_EQ(lines("A1").size(), 48u);
  EXPECT_EQ(lines("A32").size(), 7u);
}

TEST_F(SA94Driver, ForceUpdateEndsTheWait) {
  SA94 d(kUuid);
  const int64_t start = now;
  vist::setSleeper([&](unsigned s) {
    now += s;
    if (now - start == 10) std::ofstream(root.path("/tmp/hmd_force_update_s1")) << "";
  });
  d.waitForNextRun();
  EXPECT_EQ(now - start, 10);
  vist::setSleeper([this](unsigned s) { now += s; });
  d.waitForNextRun();
  EXPECT_EQ(now - start, 10 + 362);  // the poll period and the last 2-second step
}

// A board clock set back during the wait ends it; set back by less than the time waited, the
// wait goes on for the rest of the period.
TEST_F(SA94Driver, ABoardClockSetBackEndsTheWait) {
  SA94 d(kUuid);
  int64_t start = now;
  int steps = 0;
  vist::setSleeper([&](unsigned s) {
    now += s;
    if (++steps == 5) now -= 3 * 86400;
  });
  d.waitForNextRun();
  EXPECT_EQ(steps, 6);  // the step that saw the clock back, then out
  steps = 0;
  start = now;
  vist::setSleeper([&](unsigned s) {
    now += s;
    if (++steps == 50) now -= 50;  // 100 s waited, set back by 50
  });
  d.waitForNextRun();
  // The wait ends where it would have by the clock (50 s more waited than the period).
  EXPECT_EQ(now - start, 362);
  EXPECT_EQ(steps, (362 + 50) / 2);
}

// The hourly and daily passes are due an hour after the last, and at once when the board's
// clock was set back past it.
TEST_F(SA94Driver, ArchivePassesWhenTheBoardClockIsSet) {
  SA94 d(kUuid);
  d.lastUpdateHourly = d.lastUpdateDaily = now;
  struct Step {
    const char* name;
    int64_t advance;
    bool due;
  } steps[] = {
      {"at the last pass", 0, false},
      {"an hour (equal)", 3600, false},
      {"past the hour", 1, true},
      {"within the hour", 1000, false},
      {"set back by less than the time since the pass", -500, false},
      {"set back by days", -3 * 86400, true},
      {"set back by less than the hour, past the pass", -100, true},
      {"clock forward by days", 3 * 86400, true},
  };
  for (const Step& s : steps) {
    now += s.advance;
    EXPECT_EQ(d.isArchivePassDue(0), s.due) << s.name;
    EXPECT_EQ(d.isArchivePassDue(1), s.due) << s.name;
  }
}

TEST_F(SA94Driver, HourlyLinesShiftsAndPreviousEnergy) {
  auto meter = newMeter(15, 48, 7);
  auto driver = described(meter.get());
  LinkedSA94& d = *driver;
  ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
  const std::vector<Line> a1 = lines("A1");
  const std::vector<Line> a17 = lines("A17");
  ASSERT_EQ(a1.size(), 48u);
  ASSERT_EQ(a17.size(), 48u);
  expectIncreasing(a1);
  // The energy total at record time + 1 h, the pressure at record time.
  EXPECT_EQ(a1.back().time, newestHour() + 3600);
  EXPECT_EQ(a17.back().time, newestHour());
  EXPECT_EQ(a1.back().quality, 192);
  EXPECT_EQ(a17.back().value, "6.118297");
  // Record j = 5 reads 0: it carries record 4's total.
  EXPECT_EQ(a1[5].value, "1002.000000");
  EXPECT_EQ(a1[4].value, "1002.000000");
  EXPECT_EQ(a1[6].value, "1003.000000");
  // The newest (j = 47) reads 0 too: _hPrevE holds the last non-zero total.
  EXPECT_EQ(a1[47].value, "1023.000000");
  EXPECT_EQ(base::read_regular_file(root.path("/mnt/storage/s1/1/tc_archives/_hPrevE"), 64), "1023.000000");
  // p1 and p3 of firmware 15 by the status 0x44.
  EXPECT_EQ(lines("A6").size(), 48u);
  EXPECT_EQ(lines("A10").size(), 48u);
  EXPECT_TRUE(lines("p1").empty());
  EXPECT_EQ(d.LastTimestampHourly, newestHour());
}

TEST_F(SA94Driver, ErrorLinesWithTheirQualities) {
  auto meter = newMeter(15, 48, 7);
  ASSERT_TRUE(described(meter.get())->getArchives(sa94::ERROR_DB));
  const std::vector<Line> errors = lines("_A57");
  ASSERT_EQ(errors.size(), static_cast<size_t>(sa94sim::ErrorCount(48)));
  expectIncreasing(errors);
  std::set<int> qualities;
  for (size_t j = 0; j < errors.size(); ++j) {
    const uint8_t b = sa94sim::ErrorByteOf(errors[j].time);
    EXPECT_EQ(errors[j].quality, (b & 0x80) ? 0 : 192) << j;
    EXPECT_EQ(errors[j].value, std::to_string(b & 0x7F) + ".000000") << j;
    qualities.insert(errors[j].quality);
  }
  EXPECT_EQ(qualities, (std::set<int>{0, 192}));
}

TEST_F(SA94Driver, RestartResumesWithoutDuplicates) {
  auto meter = newMeter(15, 48, 7);
  {
    LinkedSA94 d(meter.get());
    ASSERT_TRUE(d.readDescription());
    ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
    ASSERT_TRUE(d.getArchives(sa94::DAILY_DB));
    ASSERT_TRUE(d.getArchives(sa94::ERROR_DB));
  }
  // Two hours later the meter has two more hourly records (and one more error).
  setTime(now + 7200);
  auto later = newMeter(15, 50, 7);
  LinkedSA94 d(later.get());
  EXPECT_EQ(d.LastTimestampHourly, newestHour() - 7200);
  ASSERT_TRUE(d.readDescription());
  ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
  ASSERT_TRUE(d.getArchives(sa94::DAILY_DB));
  ASSERT_TRUE(d.getArchives(sa94::ERROR_DB));
  EXPECT_EQ(lines("A1").size(), 50u);
  EXPECT_EQ(lines("A17").size(), 50u);
  expectIncreasing(lines("A1"));
  EXPECT_EQ(lines("A32").size(), 7u);
  EXPECT_EQ(lines("_A57").size(), static_cast<size_t>(sa94sim::ErrorCount(50)));
  expectIncreasing(lines("_A57"));
}

TEST_F(SA94Driver, WrappedRingOfFirmware3) {
  // 512 records a segment: 1100 written leave the newest 588 (a full segment and 76).
  auto meter = newMeter(3, 1100, 7);
  LinkedSA94 d(meter.get());
  ASSERT_TRUE(d.readDescription());
  EXPECT_FALSE(d.extendedArchive);
  ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
  const std::vector<Line> a1 = lines("A1");
  ASSERT_EQ(a1.size(), 588u);
  expectIncreasing(a1);
  EXPECT_EQ(a1.back().time, newestHour() + 3600);
  EXPECT_EQ(a1.front().time, newestHour() + 3600 - 587 * 3600);
  EXPECT_EQ(lines("A3").size(), 588u);
  EXPECT_EQ(lines("A3").front().value, "1.000000");
}

TEST_F(SA94Driver, ExtendedRingWraps) {
  // 1024 records a segment: 1100 written are all there, 76 in the second segment.
  auto meter = newMeter(17, 1100, 7);
  LinkedSA94 d(meter.get());
  ASSERT_TRUE(d.readDescription());
  std::set<int> blocks;
  d.onRequest = [&](const sa94::SA94Frame& f) {
    if (f.request[0] == 0xB7) blocks.insert((f.request[1] & 7) << 6 | (f.request[2] & 0x3F));
  };
  ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
  EXPECT_EQ(*blocks.rbegin(), 511);
  EXPECT_EQ(lines("A1").size(), 1100u);
  expectIncreasing(lines("A1"));
}

TEST_F(SA94Driver, ResumePointMissingFromTheMeter) {
  // The meter was off 10 hours before its newest record; the stored point is that hour.
  auto meter = newMeter(15, 48, 7, "gap=10");
  const int64_t missing = newestHour() - 10 * 3600;
  std::ofstream(root.path("/mnt/storage/s1/1/tc_archives/A2")) << missing << ",192,1.000000\n";
  LinkedSA94 d(meter.get());
  ASSERT_EQ(d.LastTimestampHourly, missing);
  ASSERT_TRUE(d.readDescription());
  ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
  const std::vector<Line> a1 = lines("A1");
  ASSERT_EQ(a1.size(), 10u);
  EXPECT_EQ(a1.front().time, missing + 3600 + 3600);
  EXPECT_EQ(d.LastTimestampHourly, newestHour());
}

// Records dated past the meter's clock of the pass (its clock three hours behind them), or
// a resume point taken from a line written before such dates were refused: nothing lying
// is written or held, each record is logged once, and the next pass reads on.
TEST_F(SA94Driver, LyingArchiveDates) {
  for (bool storedPastClock : {false, true}) {
    SCOPED_TRACE(storedPastClock ? "stored line past the clock" : "records past the clock");
    clearArchives();
    auto meter = newMeter(15, 48, 7);
    const int64_t kept = newestHour() - 10 * 3600;
    if (storedPastClock)
      std::ofstream(root.path("/mnt/storage/s1/1/tc_archives/A2")) << kept << ",192,1.000000\n4070908800,192,1.000000\n";
    auto driver = described(meter.get());
    LinkedSA94& d = *driver;
    std::vector<std::string> notes;
    d.archiveDateLog = [&](const std::string& text) { notes.push_back(text); };
    if (storedPastClock) {
      d.setMeterClock(now);
      ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
      EXPECT_EQ(lines("A17").size(), 10u);
      EXPECT_EQ(lines("A17").front().time, kept + 3600);
      EXPECT_EQ(d.LastTimestampHourly, newestHour());
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find("Resume point HOURLY_DB"), std::string::npos) << notes[0];
      continue;
    }
    d.setMeterClock(newestHour() - 3 * 3600);
    ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
    EXPECT_EQ(lines("A17").size(), 46u);
    EXPECT_EQ(d.LastTimestampHourly, newestHour() - 7200);
    EXPECT_EQ(notes.size(), 2u);
    // With the clock right, the two records come.
    d.setMeterClock(now);
    ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
    EXPECT_EQ(lines("A17").size(), 48u);
    expectIncreasing(lines("A17"));
    EXPECT_EQ(d.LastTimestampHourly, newestHour());
    EXPECT_EQ(notes.size(), 2u);
  }
}

TEST_F(SA94Driver, ResumePointOlderThanTheRing) {
  auto meter = newMeter(15, 48, 7);
  const int64_t oldest = newestHour() - 47 * 3600;
  std::ofstream(root.path("/mnt/storage/s1/1/tc_archives/A2")) << oldest - 3600 << ",192,1.000000\n";
  LinkedSA94 d(meter.get());
  ASSERT_EQ(d.LastTimestampHourly, oldest - 3600);
  ASSERT_TRUE(d.readDescription());
  ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
  const std::vector<Line> a1 = lines("A1");
  ASSERT_EQ(a1.size(), 48u);  // the oldest record too
  EXPECT_EQ(a1.front().time, oldest + 3600);
}

TEST_F(SA94Driver, NewestAlreadyStoredWritesNothing) {
  auto meter = newMeter(15, 48, 7);
  std::ofstream(root.path("/mnt/storage/s1/1/tc_archives/A1")) << newestHour() + 3600 << ",192,1.000000\n";
  LinkedSA94 d(meter.get());
  ASSERT_EQ(d.LastTimestampHourly, newestHour());
  ASSERT_TRUE(d.readDescription());
  ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
  EXPECT_EQ(lines("A1").size(), 1u);
  EXPECT_TRUE(lines("A17").empty());
}

// The walks' kept state of the meter: the ledger files beside its heat system's folder.
std::map<std::string, std::string> ledgerFiles(const testsupport::TempRoot& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/mnt/storage/s1")))
    if (e.path().filename().string().compare(0, 7, "ledger_") == 0)
      out[e.path().filename().string()] = base::read_regular_file(e.path().string(), 1 << 20);
  return out;
}

// A reading that ends on a block the meter does not give keeps what it wrote, and the
// walk's state says so at once: the next reading, in this process or after a power cut,
// starts after it.
TEST_F(SA94Driver, FailedBlockReadKeepsWhatWasWritten) {
  auto meter = newMeter(3, 48, 7);
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "one process");
    clearArchives();
    std::unique_ptr<LinkedSA94> d(new LinkedSA94(meter.get()));
    ASSERT_TRUE(d->readDescription());
    int reads = 0;
    d->tamper = [&](const sa94::SA94Frame& f, metersim::Bytes& answer) {
      if (f.request[0] == 0xA2 && ++reads > 5) answer.clear();  // silent after 5 block reads of segment 2
    };
    EXPECT_FALSE(d->getArchives(sa94::HOURLY_DB));
    const size_t written = lines("A1").size();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 48u);
    EXPECT_EQ(d->LastTimestampHourly, lines("A1").back().time - 3600);
    if (restart) {
      // The power goes: what the files and the walks' state hold now is what is left.
      const std::map<std::string, std::string> kept = ledgerFiles(root);
      d.reset();
      for (const auto& f : kept) std::ofstream(root.path("/mnt/storage/s1/" + f.first)) << f.second;
      d.reset(new LinkedSA94(meter.get()));
      EXPECT_EQ(d->LastTimestampHourly, lines("A1").back().time - 3600);
      ASSERT_TRUE(d->readDescription());
    }
    d->tamper = nullptr;
    ASSERT_TRUE(d->getArchives(sa94::HOURLY_DB));
    EXPECT_EQ(lines("A1").size(), 48u);
    expectIncreasing(lines("A1"));
  }
}

TEST_F(SA94Driver, OneByteBlockReplyReadsAsZeros) {
  auto meter = newMeter(15, 48, 7);
  auto d = described(meter.get());
  int firstBlockReads = 0;
  d->tamper = [&](const sa94::SA94Frame& f, metersim::Bytes& answer) {
    // Segment 2, block 0: the walk's read (after the oldest-record search's) gets one byte.
    if (f.request[0] == 0xB7 && f.request[1] == 0x50 && f.request[2] == 0x00 && ++firstBlockReads == 2)
      answer.resize(1);
  };
  ASSERT_TRUE(d->getArchives(sa94::HOURLY_DB));
  EXPECT_EQ(item("Connected"), "1");
  // The block's records read as dated 00.00.2000, far outside the window: both are dropped.
  EXPECT_EQ(lines("A1").size(), 46u);
}

TEST_F(SA94Driver, FutureRecordDropsItsBlock) {
  // Daily records of firmware 3: four a block; the one 2 days before the newest is dated
  // three days ahead. 7 records: blocks {0..3} {4..6}; record 4 is the future one.
  auto meter = newMeter(3, 48, 7, "future=2");
  LinkedSA94 d(meter.get());
  ASSERT_TRUE(d.readDescription());
  ASSERT_TRUE(d.getArchives(sa94::DAILY_DB));
  EXPECT_EQ(lines("A29").size(), 4u);
  // The hourly record 2 hours back (j 45) is dropped with the rest of its block (46, 47).
  ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
  EXPECT_EQ(lines("A1").size(), 45u);
}

TEST_F(SA94Driver, ArchivePassTimes) {
  SA94 d(kUuid);
  EXPECT_FALSE(d.isArchivePassDue(0));
  now += 600;
  EXPECT_FALSE(d.isArchivePassDue(0));
  now += 1;
  EXPECT_TRUE(d.isArchivePassDue(0));
  now += 3600;
  EXPECT_FALSE(d.isArchivePassDue(0));
  now += 1;
  EXPECT_TRUE(d.isArchivePassDue(0));
  EXPECT_TRUE(d.isArchivePassDue(1));
  EXPECT_TRUE(d.isArchivePassDue(2));
  EXPECT_TRUE(d.isArchivePassDue(2));
}

TEST_F(SA94Driver, StatusBitsAndT3Support) {
  struct Case {
    int firmware;
    uint8_t status;
    bool t3;
  } cases[] = {{14, 0x94, true}, {14, 0x90, false}, {13, 0x02, true}, {13, 0x04, false}, {3, 0x00, true}};
  for (const Case& c : cases) {
    SA94 d(kUuid);
    d.firmwareId_ = c.firmware;
    d.readSupportT3(c.status);
    EXPECT_EQ(d.supportT3, c.t3) << c.firmware << " " << int(c.status);
  }
  auto meter = newMeter(15, 48, 7, "status=0x94");
  LinkedSA94 d(meter.get());
  ASSERT_TRUE(d.readDescription());
  EXPECT_EQ(item("_Status"), "148");
  EXPECT_EQ(item("SC"), "1");
  EXPECT_EQ(item("_SubsystemType"), "1");
  EXPECT_EQ(item("_SupportT3"), "1");
  EXPECT_EQ(d.statusByte, 0x14);
}

TEST_F(SA94Driver, ExtDsPauseByTheMeterClock) {
  SA94 d(kUuid);
  const std::string flag = root.path("/tmp/extds_pause");
  d.meterTime = now;
  d.LastTimestampHourly = now - 14401;
  d.LastTimestampDaily = now;
  now = (now / 10800) * 10800 + 60;  // first hour of a three-hour block
  EXPECT_TRUE(d.updateExtDsPause());
  EXPECT_EQ(base::read_regular_file(flag, 16), "7200");
  d.LastTimestampHourly = d.meterTime;
  EXPECT_FALSE(d.updateExtDsPause());
  EXPECT_NE(::access(flag.c_str(), F_OK), 0);
}

}  // namespace

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/file_size_limit.h"
#include "vistpoller/ArchiveFile.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/test_one_file_fails.h"
#include "vistpoller/UniLog.h"

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every error record that ends an error (bit 7, every other one) stamped with the second
// of the start before it: two events of one second.
void pairErrorEvents(LinkedSA94& d) {
  d.tamper = [](const sa94::SA94Frame& f, metersim::Bytes& answer) {
    const int segment = f.request[0] == 0xB7 ? (f.request[1] >> 3) & 7 : f.request[0] & 0x1F;
    if ((f.request[0] != 0xB7 && (f.request[0] & 0xE0) != 0xA0) || (segment != 6 && segment != 7) ||
        answer.size() < 128)
      return;
    for (size_t k = 1; k < 16; ++k) {
      uint8_t* record = &answer[8 * k];
      if (record[0] != 0xFF && (record[0] & 0x80)) std::copy(record - 7, record, record + 1);
    }
  };
}

// Lines of one time at most twice in a row, each line once.
void expectEachLineOnce(const std::vector<Line>& ls) {
  std::set<std::string> seen;
  for (size_t i = 0; i < ls.size(); ++i) {
    if (i > 0) {
      ASSERT_LE(ls[i - 1].time, ls[i].time) << "line " << i;
    }
    EXPECT_TRUE(seen.insert(std::to_string(ls[i].time) + "," + std::to_string(ls[i].quality) + "," + ls[i].value).second)
        << "line " << i;
  }
}

// Every archive file of heat system 1 (the energy files too), by name.
std::map<std::string, std::string> archiveFiles(const testsupport::TempRoot& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/mnt/storage/s1/1/tc_archives")))
    out[e.path().filename().string()] = fileText(e.path().string());
  return out;
}

// One archive file of the walk cannot grow (a full disk for it alone): every other file
// takes every record of the walk, the file keeps whole lines, and the next walk, with room
// again, reads again from the record it lacks, so that it misses none and holds each once,
// while the other files take nothing. An error event that fails after one of the same
// second is read again from that second.
TEST_F(SA94Driver, AFileThatFailsInAWalkHoldsNoOtherBack) {
  struct Case {
    int kind;
    const char* code;  // the file that fills up; its lines carry the record times unshifted
    size_t records;
    size_t room;     // bytes past the old lines: the record lines that fit, and part of one
    size_t fitting;  // record lines that fit
    bool paired;     // error events paired in one second: the one that fails ends an error
  } cases[] = {
      {sa94::HOURLY_DB, "A17", 48, 100, 4, false},
      {sa94::ERROR_DB, "_A57", static_cast<size_t>(sa94sim::ErrorCount(48)), 100, 4, false},
      {sa94::ERROR_DB, "_A57", static_cast<size_t>(sa94sim::ErrorCount(48)), 126, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.paired ? " paired" : ""));
    const std::string path = root.path(std::string("/mnt/storage/s1/1/tc_archives/") + c.code);
    clearArchives();
    auto meter = newMeter(15, 48, 7);
    std::unique_ptr<LinkedSA94> d(new LinkedSA94(meter.get()));
    // Old lines larger than every other file the walk writes, so that only this one fills;
    // put after the walks took their points, which they would otherwise fall back to.
    std::string old;
    for (int i = 0; i < 400; ++i) old += "1,192,1.000000\n";
    { std::ofstream(path) << old; }
    if (c.paired) pairErrorEvents(*d);
    ASSERT_TRUE(d->readDescription());
    int64_t& point = c.kind == sa94::ERROR_DB ? d->LastTimestampError : d->LastTimestampHourly;
    {
      testsupport::FileSizeLimit limit(old.size() + c.room);
      ASSERT_TRUE(limit.ok());
      ASSERT_TRUE(d->getArchives(c.kind));
    }
    const std::string limited = fileText(path);
    ASSERT_EQ(limited.back(), '\n');
    ASSERT_EQ(lines(c.code).size(), old.size() / 15 + c.fitting);
    const int64_t pointAfterFailure = point;
    const std::map<std::string, std::string> before = archiveFiles(root);
    for (const auto& f : before) {
      if (f.first == c.code || f.first.find("PrevE") != std::string::npos) continue;  // no lines in these
      EXPECT_EQ(lines(f.first).size(), c.records) << f.first << ": held back by the failing file";
    }
    ASSERT_TRUE(d->getArchives(c.kind));
    std::vector<Line> got = lines(c.code);
    ASSERT_EQ(got.size(), old.size() / 15 + c.records);
    got.erase(got.begin(), got.begin() + static_cast<long>(old.size() / 15));
    expectEachLineOnce(got);
    EXPECT_EQ(pointAfterFailure, got[c.fitting].time - (c.kind == sa94::ERROR_DB ? 1 : 3600))
        << "the point stays below the record the file lacks";
    EXPECT_EQ(point, got.back().time);
    for (const auto& f : archiveFiles(root))
      if (f.first != c.code) {
        EXPECT_EQ(f.second, before.at(f.first)) << f.first;
      }
  }
}

// A zero energy reading carries the total of the record before it, also when the walk that
// reads it again starts at it: A1 failed from that record on, while the walk carried the
// totals on past it.
TEST_F(SA94Driver, AZeroEnergyReadAgainCarriesTheTotalBeforeIt) {
  const std::string a1 = root.path("/mnt/storage/s1/1/tc_archives/A1");
  const int64_t start = now;
  auto meter = newMeter(15, 5, 3);
  auto d = described(meter.get());
  ASSERT_TRUE(d->getArchives(sa94::HOURLY_DB));
  ASSERT_EQ(lines("A1").size(), 5u);
  ASSERT_EQ(lines("A1").back().value, "1002.000000");
  // Seven hours on, records 5 .. 11, of which 5 and 11 read zero; A1 cannot grow in the walk
  // (its old lines make it larger than any other file).
  setTime(start + 7 * 3600);
  auto later = newMeter(15, 12, 3);
  d->setMeter(later.get());
  std::string old;
  for (int i = 0; i < 400; ++i) old += "1,192,1.000000\n";
  const std::string held = fileText(a1);
  { std::ofstream(a1) << old << held; }
  {
    testsupport::FileSizeLimit limit(old.size() + held.size() + 10);
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(d->getArchives(sa94::HOURLY_DB));
  }
  ASSERT_EQ(lines("A1").size(), 405u);
  ASSERT_EQ(lines("A17").size(), 12u);
  ASSERT_TRUE(d->getArchives(sa94::HOURLY_DB));
  std::vector<Line> got = lines("A1");
  got.erase(got.begin(), got.begin() + 400);
  ASSERT_EQ(got.size(), 12u);
  const char* const expected[] = {"1000.000000", "1000.500000", "1001.000000", "1001.500000",
                                  "1002.000000", "1002.000000", "1003.000000", "1003.500000",
                                  "1004.000000", "1004.500000", "1005.000000", "1005.000000"};
  for (size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j].value, expected[j]) << "record " << j;
  expectIncreasing(got);
}

// What each sync of an archive line met, by file: whether the writer held the file's lock
// then (another descriptor cannot have it).
std::map<std::string, std::vector<bool>> gSyncs;
int noteArchiveSync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool locked = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (other >= 0) ::close(other);
  gSyncs[path.substr(path.rfind('/') + 1)].push_back(locked);
  return ::fdatasync(fd);
}

// Every line of every archive file, hourly, daily and error events alike, is appended under
// the file's lock, which the data service takes before it reads and removes a file, and
// synced before the lock goes.
TEST_F(SA94Driver, EveryArchiveLineIsAppendedUnderTheLockAndSynced) {
  auto meter = newMeter(15, 48, 7);
  auto d = described(meter.get());
  gSyncs.clear();
  ArchiveFile::setSyncCall(&noteArchiveSync);
  for (const int kind : {sa94::ERROR_DB, sa94::HOURLY_DB, sa94::DAILY_DB}) EXPECT_TRUE(d->getArchives(kind)) << kind;
  ArchiveFile::setSyncCall(nullptr);
  const std::map<std::string, std::string> files = archiveFiles(root);
  ASSERT_TRUE(files.count("A1") && files.count("A32") && files.count("_A57"));
  for (const auto& f : files) {
    if (f.first.find("PrevE") != std::string::npos) continue;  // no lines: replaced whole
    SCOPED_TRACE(f.first);
    EXPECT_EQ(gSyncs[f.first].size(), lines(f.first).size());
    EXPECT_EQ(std::count(gSyncs[f.first].begin(), gSyncs[f.first].end(), false), 0) << "synced without the lock";
  }
}

// A restart after a record reached some of its files and not one of them: the power went
// while the walk was writing (the walks' state is the one kept before it), or the meter
// comes to the ledger with files written before (no state at all: the point is the newest
// record every file a record may go to holds, the hour and day totals' shift taken back).
// The records that file lacks are read again and reach it, and no other file takes
// anything. One row for each kind of file: hourly and daily totals (a day's alternate too),
// other values (one with the underscore name), and error events, the end of an error in
// the second of its start. The energy totals carried into zero readings come out as the
// files hold them, whatever was carried since.
TEST_F(SA94Driver, ARestartReadsAgainWhatAFileLacks) {
  struct Case {
    int kind;
    const char* code;  // the file that lacks the newest records
    size_t kept;       // its lines kept (0: all but the newest)
    int64_t shift;     // its line times past the record times
  } cases[] = {
      // Records 5 .. 11 lacking: record 5 reads a zero energy, record 11 too.
      {sa94::HOURLY_DB, "A4", 5, 3600},  {sa94::HOURLY_DB, "A17", 0, 0}, {sa94::HOURLY_DB, "_A20", 0, 0},
      {sa94::DAILY_DB, "A32", 0, 86400}, {sa94::DAILY_DB, "A36", 0, 86400}, {sa94::DAILY_DB, "A45", 0, 0},
      {sa94::ERROR_DB, "_A57", 0, 0},
  };
  for (const Case& c : cases)
    for (bool keptState : {true, false}) {
      SCOPED_TRACE(std::string(c.code) + (keptState ? ": power cut in the walk" : ": no state kept"));
      clearArchives();
      auto meter = newMeter(15, 12, 3);
      std::map<std::string, std::string> before;
      {
        LinkedSA94 d(meter.get());
        before = ledgerFiles(root);
        pairErrorEvents(d);
        ASSERT_TRUE(d.readDescription());
        ASSERT_TRUE(d.getArchives(c.kind));
      }
      const std::map<std::string, std::string> written = archiveFiles(root);
      const std::string path = root.path(std::string("/mnt/storage/s1/1/tc_archives/") + c.code);
      std::vector<Line> ls = lines(c.code);
      ASSERT_GT(ls.size(), c.kept + 1);
      ls.resize(c.kept ? c.kept : ls.size() - 1);
      {
        std::ofstream out(path);
        for (const Line& l : ls) out << l.time << "," << l.quality << "," << l.value << "\n";
      }
      for (const auto& f : ledgerFiles(root)) std::filesystem::remove(root.path("/mnt/storage/s1/" + f.first));
      if (keptState)
        for (const auto& f : before) std::ofstream(root.path("/mnt/storage/s1/" + f.first)) << f.second;
      LinkedSA94 d(meter.get());
      pairErrorEvents(d);
      const int64_t point = c.kind == sa94::HOURLY_DB ? d.LastTimestampHourly
                            : c.kind == sa94::DAILY_DB ? d.LastTimestampDaily
                                                       : d.LastTimestampError;
      EXPECT_EQ(point, keptState ? 0 : ls.back().time - c.shift);
      ASSERT_TRUE(d.readDescription());
      ASSERT_TRUE(d.getArchives(c.kind));
      EXPECT_EQ(archiveFiles(root), written);
    }
}

// One archive file fails while metersim's SA-94 goes on pass after pass (each pass the
// error, hourly and daily walks, as the driver's pass runs them; the meter keeps an error
// event every two hours), against a control run on the same meter with no file failing:
// - once: for one pass of two hours, in one process (no room for a line) or across a
//   restart after every pass (another process keeps the file's lock);
// - for good: locked pass after pass, twenty hours apart with a restart after every pass,
//   until it is passed over, then free again.
// What the files hold then: expectOnlyWhatItWasPassedOverForLacking.
class Sa94FailingFile : public SA94Driver, public ::testing::WithParamInterface<FailingFile> {
 protected:
  static constexpr int kOncePasses = 4;
  // Failing for good, the passes are twenty hours apart, a restart more often than daily.
  static constexpr int64_t kLongPass = 20 * 3600;
  static constexpr int kMostFailingPasses = 8;
  // `passes` passes; `failing` (none: nullptr) fails in pass 1 (kOnce, kOnceAcrossRestarts),
  // or (kForGood) from pass 1 on up to the pass in which it is passed over, and `passes`
  // counts the passes after that one.
  WalkRun walk(int passes, const char* failing, FileFault fault) {
    clearArchives();
    // Pass 1, the first that fails, brings a daily record too.
    setTime(metersim::ParseLocalTime("2026-06-15T21:20:00"));
    WalkRun run;
    const std::string folder = root.path("/mnt/storage/s1/1/tc_archives/");
    const std::string path = failing ? folder + failing : "";
    const std::string logPath = root.path(std::string("/files") + (failing ? failing : ""));
    std::filesystem::remove(logPath);
    UniLog log(UniLog::kToFile, logPath, "");
    vistfiles::setFilesLog(&log);
    const int64_t firstDay = metersim::LocalMidnight(now);
    int hours = 6;
    std::unique_ptr<metersim::Meter> meter = newMeter(15, hours, 3);
    std::unique_ptr<LinkedSA94> d(new LinkedSA94(meter.get()));
    // The file too large to grow under the size limit; its old lines come after the walks
    // took their points, which they would otherwise fall back to.
    if (failing && fault == FileFault::kOnce) std::ofstream(path) << OneFileFails::OldLines();
    const bool forGood = failing && fault == FileFault::kForGood;
    for (int pass = 0; pass < (forGood && run.passedOver < 0 ? kMostFailingPasses : passes); ++pass) {
      const int64_t step = fault == FileFault::kForGood ? kLongPass : 7200;
      setTime(now + step);
      hours += static_cast<int>(step / 3600);
      meter = newMeter(15, hours, 3 + static_cast<int>((metersim::LocalMidnight(now) - firstDay + 7200) / 86400));
      if (fault == FileFault::kOnce) {
        d->setMeter(meter.get());
      } else {
        d.reset(new LinkedSA94(meter.get()));
      }
      const int before = d->exchanges;
      {
        PassFault fails(run, pass, path, fault);
        EXPECT_TRUE(d->readDescription()) << pass;
        EXPECT_TRUE(d->getArchives(sa94::ERROR_DB)) << pass;
        EXPECT_TRUE(d->getArchives(sa94::HOURLY_DB)) << pass;
        EXPECT_TRUE(d->getArchives(sa94::DAILY_DB)) << pass;
      }
      if (run.passEnded(archiveRecordLines(folder), d->exchanges - before, fileText(logPath), path)) passes += pass + 1;
    }
    vistfiles::setFilesLog(nullptr);
    return run;
  }
};

TEST_P(Sa94FailingFile, HoldsNoOtherFileBackAndLacksOnlyWhatItWasPassedOverFor) {
  const FailingFile row = GetParam();
  const WalkRun run = walk(row.fault == FileFault::kForGood ? 2 : kOncePasses, row.code, row.fault);
  const WalkRun control = walk(static_cast<int>(run.files.size()), nullptr, row.fault);
  // A day of hourly records read again, two a block, with the searches.
  expectOnlyWhatItWasPassedOverForLacking(run, control, row, {}, 30,
                                          [](const std::string& line) { return std::stoll(line); });
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfFile, Sa94FailingFile,
                         ::testing::ValuesIn(failingFileRows({"A1", "A17", "A32", "A45", "_A57"}, {"A1", "A32", "_A57"})),
                         failingFileName);

// A folder, a FIFO or a link planted at one archive file: that file is passed over and named
// once in the log, while the other files and the resume point go on pass after pass with no
// line twice.
// (One root each: a refusal is logged once per path for the life of the daemon.)
class SA94RefusedFile : public SA94Driver, public ::testing::WithParamInterface<const char*> {};

TEST_P(SA94RefusedFile, IsPassedOverPassAfterPass) {
  {
    const char* const kind = GetParam();
    const std::string planted = root.path("/mnt/storage/s1/1/tc_archives/A17");
    const std::string victim = root.path("/victim");
    { std::ofstream(victim) << "kept\n"; }
    if (std::string(kind) == "folder")
      ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
    else if (std::string(kind) == "fifo")
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    else
      ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    const std::string logPath = root.path(std::string("/files-") + kind);
    UniLog log(UniLog::kToFile, logPath, "");
    vistfiles::setFilesLog(&log);
    const int64_t start = now;
    for (int pass = 0; pass < 3; ++pass) {
      setTime(start + 3600 * pass);
      auto meter = newMeter(15, 48 + pass, 7);
      LinkedSA94 d(meter.get());
      ASSERT_TRUE(d.readDescription());
      ASSERT_TRUE(d.getArchives(sa94::HOURLY_DB));
      EXPECT_EQ(d.LastTimestampHourly, newestHour()) << pass;
      for (const char* code : {"A1", "A6", "A10"}) {
        const std::vector<Line> ls = lines(code);
        EXPECT_EQ(ls.size(), 48u + pass) << code << " " << pass;
        expectIncreasing(ls);
      }
    }
    vistfiles::setFilesLog(nullptr);
    const std::string text = fileText(logPath);
    const std::string refusal = planted + " is a link or not a regular file; not used.";
    size_t seen = 0;
    for (size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) ++seen;
    EXPECT_EQ(seen, 1u) << text;
    EXPECT_EQ(fileText(victim), "kept\n");
    struct stat st;
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(PlantedAtA17, SA94RefusedFile, ::testing::Values("folder", "fifo", "link"));

}  // namespace
