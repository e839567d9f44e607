// The VIST driver against metersim's "vis-t" meters in this process: the request engine's
// rules, the description and current values, the archive download, and the bus wrapper.
#include <gtest/gtest.h>

#include <vector>

#include "vistpoller/ItemFiles.h"
#include "vistpoller/test_one_file_fails.h"
#include "vistpoller/vist/HCD_VIST.h"
#include "vistpoller/vist/VIST_base.h"
#include "vistpoller/vist/VistEngine.h"
#include "vistpoller/vist/test_vist_rig.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(VistEngine, VersionScriptLeavesTheVersion) {
  VistRig rig;
  rig.addMeter(5, 102);
  rig.start();
  auto d = rig.driver("m5", 5);
  d->script.device_num = 5;
  EXPECT_TRUE(do_request(*d, reqDevCRC, kNoRecCount));
  EXPECT_EQ(d->script.lastIntResult, 102);
  EXPECT_EQ(rig.item("m5", 1, "Connected"), "1\n");
  EXPECT_EQ(rig.line->Faults(), 0u);
}

TEST(VistEngine, RecordCountZeroSendsNothing) {
  VistRig rig;
  rig.addMeter(5);
  rig.start();
  auto d = rig.driver("m5", 5);
  EXPECT_FALSE(do_request(*d, reqArchiveSetPosData, 0));
  EXPECT_EQ(rig.line->Requests(), 0u);
}

// Each fault rule against a script: whether the batch still succeeds, and how many of the
// meter's answers were spoiled.
TEST(VistEngine, FaultsAreRetriedOrEndTheBatch) {
  struct Case {
    const char* fault;
    const VistScript* script;
    int subsystem;
    bool ok;
    uint64_t faults;
  } cases[] = {
      {"error:cmd=VER:count=1", &reqDevCRC, 0, true, 1},
      {"error:cmd=VER:count=5", &reqDevCRC, 0, false, 5},  // five in a row end the batch
      {"silence:cmd=VER:count=4", &reqDevCRC, 0, true, 4},
      {"address:cmd=VDN:count=1", &reqMomentC, 1, true, 1},  // the wrong echo is sent again
      {"address:cmd=VDN:count=0", &reqMomentC, 1, false, 5},
      {"checksum:cmd=/MON C:count=1", &reqMomentC, 0, true, 1},
      {"checksum:cmd=/MON C:count=0", &reqMomentC, 0, false, 5},
      {"command:cmd=/MON C:count=2", &reqMomentC, 0, true, 2},  // text for binary: from CALL again
      {"command:cmd=/MON C:count=0", &reqMomentC, 0, false, 5},  // never holds the line for ever
  };
  for (const Case& c : cases) {
    VistRig rig;
    rig.addMeter(5);
    rig.addFault(c.fault);
    rig.start();
    auto d = rig.driver("m5", 5);
    d->script.device_num = 5;
    d->script.selectedBuffer = d->script.momBuff;
    d->selected_subsystem = c.subsystem;
    EXPECT_EQ(do_request(*d, *c.script, kNoRecCount), c.ok) << c.fault;
    EXPECT_EQ(rig.line->Faults(), c.faults) << c.fault;
    if (!c.ok) {
      EXPECT_EQ(rig.item("m5", 6, "Connected"), "0\n") << c.fault;
    }
  }
}

TEST(VistEngine, BinaryStepWithoutABufferFails) {
  VistRig rig;
  rig.addMeter(5);
  rig.start();
  auto d = rig.driver("m5", 5);
  d->script.device_num = 5;
  d->script.selectedBuffer = -1;
  EXPECT_FALSE(do_request(*d, reqMomentC, kNoRecCount));
}

// A driver for the rig's meter 5 (started) whose binary steps land in "@tempbuff".
std::unique_ptr<HCD_VIST> tempBuffDriver(VistRig& rig) {
  rig.addMeter(5);
  rig.start();
  auto d = rig.driver("m5", 5);
  d->script.device_num = 5;
  d->script.selectedBuffer = d->script.tempBuff;
  return d;
}

TEST(VistEngine, AcceptedPacketLandsInAClearedBuffer) {
  VistRig rig;
  auto d = tempBuffDriver(rig);
  memset(d->buffers().data(d->script.tempBuff), 0xEE, 300);
  ASSERT_TRUE(do_request(*d, reqVirtDevCfg, kNoRecCount));
  const uint8_t* b = d->buffers().data(d->script.tempBuff);
  EXPECT_EQ(memcmp(b, "HPT", 3), 0);
  EXPECT_EQ(b[5], 33);
  EXPECT_EQ(b[b[3] + 4], 0);
  EXPECT_EQ(b[299], 0);
}

std::string repeat(const std::string& cell, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += cell;
  return out;
}

// Where `line` first stands in `lines` (at or after `from`), or the size when it does not.
size_t findLine(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  return lines.size();
}

// The engine shows an accepted binary reply in rows of sixteen "0xab  " cells, without the
// logger's own dump format (" 0xAB", an empty line) that the exchange itself writes.
TEST(VistEngine, BinaryReplyDumpedInRowsOfSixteen) {
  const std::string z = "0x00  ";
  struct Case {
    const VistScript* script;
    size_t rows;
    std::string first, last;  // the first is a prefix of its row
  } cases[] = {
      {&reqVirtDevCfg, 2, "0x48  0x50  0x54  0x1c  0x79  0x21  " + repeat(z, 10),
       "0x00  0x00  0x00  0x32  0x00  0x28  0xff  0xff  " + repeat(z, 8)},
      {&reqVirtDevSpc, 10, "0x48  0x50  0x54  0x99  ", repeat(z, 11) + "0x01  0x02  "},  // 157 bytes
  };
  for (const Case& c : cases) {
    VistRig rig;
    auto d = tempBuffDriver(rig);
    ASSERT_TRUE(do_request(*d, *c.script, kNoRecCount));
    const std::vector<std::string> lines = rig.logLines("m5");
    size_t at = 0;
    while ((at = findLine(lines, "Dumping packet:", at)) + 1 < lines.size() && lines[at + 1].compare(0, 2, "0x") != 0)
      ++at;
    ASSERT_LT(at + c.rows + 1, lines.size()) << c.rows;
    EXPECT_EQ(lines[at + 1].compare(0, c.first.size(), c.first), 0) << lines[at + 1];
    EXPECT_EQ(lines[at + c.rows], c.last);
    EXPECT_EQ(lines[at + c.rows + 1], "Dumping packet done.");
    for (size_t r = 1; r < c.rows; ++r) EXPECT_EQ(lines[at + r].size(), 16u * 6u) << r;
  }
}

// The description's packets as the log shows them: the specification's 151 bytes and the
// configuration's 26 in the logger's dump, and every formula index on a line of its own.
void expectDescriptionLog(VistRig& rig, const std::string& uuid, bool little) {
  const std::vector<std::string> lines = rig.logLines(uuid);
  const std::string z = " 0x00";
  const std::string dT = little ? " 0x1E 0x00" : " 0x00 0x1E";
  const size_t name = findLine(lines, "HC OPC name of virtual device: \xD0\xA2\xD0\xA1" "1");
  ASSERT_LT(name, lines.size());
  ASSERT_GE(name, 13u);
  const std::vector<std::string> dump(lines.begin() + static_cast<long>(name) - 13, lines.begin() + static_cast<long>(name));
  EXPECT_EQ(dump[0], "Dumping packet:");
  EXPECT_EQ(dump[1], " 0xD2 0xD1 0x31" + repeat(z, 9) + " 0x02 0x00 0x00 0x00");
  EXPECT_EQ(dump[8], repeat(z, 3) + " 0x04" + dT + " 0x01 0x00 0x00 0x00 0x01 0x01 0x02 0x01 0x02 0x03");  // 112-127
  EXPECT_EQ(dump[9], " 0x00 0x01 0x02 0x02 0x03" + repeat(z, 11));  // 128-143
  EXPECT_EQ(dump[10], repeat(z, 5) + " 0x01 0x02");  // 144-150
  EXPECT_EQ(dump[11], "");
  EXPECT_EQ(dump[12], "Dumping packet done.");

  const size_t formula = findLine(lines, "FORMULA: ", name);
  ASSERT_LT(formula + 17, lines.size());
  const std::vector<std::string> want = {
      "FORMULA: ", "fQ = 0", "iG1 = 0", "iT1 = 0", "iT2 = 1", "iG2 = 1", "iT3 = 2", "fDV = 1", "iDV1 = 2", "iDV2 = 3",
      "fDG = 0", "iDG1 = 1", "iDG2 = 2", "Reserver[16] 2 3 0 0 0 0 0 0 0 0 0 0 0 0 0 0", "activeErrors 258",
      "Formula: Q = G1 * ( H1 - H2 )", "pvds->dT = 30, pvds->qpoint = 1, pvds->pt4 = 4"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(formula),
                                     lines.begin() + static_cast<long>(formula + want.size())),
            want);

  const size_t config = findLine(lines, "Read Config", formula);
  ASSERT_LT(config + 6, lines.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(config),
                                     lines.begin() + static_cast<long>(config + 7)),
            (std::vector<std::string>{"Read Config", "Dumping packet:", repeat(z, 13) + " 0x32 0x00 0x28",
                                      " 0xFF 0xFF" + repeat(z, 8), "",
                                      "Dumping packet done.", "Write: DN1 = 50"}));
}

TEST(VistDriver, DescriptionAndCurrentValuesInBothByteOrders) {
  for (int address : {5, 6}) {  // odd: little-endian, even: big-endian
    VistRig rig;
    rig.addMeter(address);
    rig.start();
    const std::string u = "m" + std::to_string(address);
    auto d = rig.driver(u, address);
    d->FlushCurrentValues();
    EXPECT_EQ(d->swVersion, 102);
    EXPECT_EQ(d->virtdev_cnt, 2);
    EXPECT_EQ(d->fSwap, address % 2 == 0);
    EXPECT_EQ(rig.item(u, 1, "SerialNumber"), std::to_string(100000 + address) + "\n");
    EXPECT_EQ(rig.item(u, 1, "Firmware"), "1.02.7\n");
    EXPECT_EQ(rig.item(u, 1, "MeterModel"), "\xD0\x92\xD0\x98\xD0\xA1\xD0\xA2-T\n");
    EXPECT_EQ(rig.item(u, 1, "_HMsystem"), "\xD0\xA2\xD0\xA1" "1\n");
    EXPECT_EQ(rig.item(u, 1, "_Formula"), "Q = G1 * ( H1 - H2 )\n");
    EXPECT_EQ(rig.item(u, 1, "_WeightedValue"), "1\n");
    EXPECT_EQ(rig.item(u, 2, "_Formula"), "Q = G1 * ( H1 - H3) - G2 * ( H2 - H4 )\n");
    EXPECT_EQ(rig.item(u, 1, "M1max"), "123.450000\n");
    EXPECT_EQ(rig.item(u, 1, "M1min"), "-0.500000\n");
    EXPECT_EQ(rig.item(u, 1, "M2max"), "60.000000\n");
    EXPECT_EQ(rig.item(u, 2, "DN1"), "50\n");
    EXPECT_EQ(rig.item(u, 2, "DN3"), "-1\n");
    EXPECT_EQ(rig.item(u, 1, "MDateTime"), std::to_string(kVistRigStart) + "\n");
    EXPECT_EQ(d->MDateTime, kVistRigStart);
    // Integrators: hours since 1700000000 s, in seconds.
    const long hours = (kVistRigStart - 1700000000) / 3600;
    EXPECT_EQ(rig.item(u, 1, "IT"), std::to_string(hours * 3600) + ".000000\n");
    EXPECT_TRUE(rig.hasItem(u, 1, "IM3"));
    EXPECT_FALSE(rig.hasItem(u, 2, "IM3"));  // the second device has no third mass channel
    EXPECT_EQ(rig.item(u, 1, "T1"), "70.000000\n");
    EXPECT_EQ(rig.item(u, 2, "T1"), "71.000000\n");
    EXPECT_EQ(rig.item(u, 1, "Q1"), "125.150000\n");
    EXPECT_FALSE(rig.hasItem(u, 1, "Q3"));
    EXPECT_EQ(rig.item(u, 1, "P2"), "4.500000\n");
    EXPECT_FALSE(rig.hasItem(u, 2, "P2"));  // its channel is in fault
    EXPECT_EQ(rig.item(u, 2, "ER"), "1048576\n");
    EXPECT_EQ(rig.item(u, 2, "SC"), "1\n");
    EXPECT_EQ(rig.item(u, 1, "ER"), "0\n");
    EXPECT_EQ(rig.item(u, 1, "Connected"), "1\n");
    EXPECT_FALSE(rig.hasItem(u, 3, "IT"));
    expectDescriptionLog(rig, u, address % 2 == 1);
  }
}

TEST(VistDriver, Version101HasNoMeterTime) {
  VistRig rig;
  rig.addMeter(5, 101);
  rig.start();
  auto d = rig.driver("m5", 5);
  d->FlushCurrentValues();
  EXPECT_TRUE(rig.hasItem("m5", 1, "IT"));
  EXPECT_FALSE(rig.hasItem("m5", 1, "MDateTime"));
}

TEST(VistDriver, MoreThanThreeVirtualDevicesAreCutToThree) {
  VistRig rig;
  rig.addMeter(5, 102, 4);
  rig.start();
  auto d = rig.driver("m5", 5);
  d->FlushCurrentValues();
  EXPECT_EQ(d->virtdev_cnt, 3);
  EXPECT_TRUE(rig.hasItem("m5", 3, "IT"));
  EXPECT_FALSE(rig.hasItem("m5", 4, "IT"));
}

TEST(VistDriver, AnotherSerialNumberSkipsTheSpecification) {
  VistRig rig;
  rig.addMeter(5);
  rig.start();
  auto d = rig.driver("m5", 5);
  d->matchedSerial = 42;
  d->FlushCurrentValues();
  EXPECT_FALSE(rig.hasItem("m5", 1, "_Formula"));
  EXPECT_TRUE(rig.hasItem("m5", 1, "IT"));
}

TEST(VistArchive, DownloadAndResumeWithoutDuplicates) {
  VistRig rig;
  rig.addMeter(5, 102, 1, 6);
  rig.start();
  auto d = rig.driver("m5", 5);
  d->FlushCurrentValues();
  ASSERT_TRUE(d->get_archives(0));
  // Six records, the newest closing 12:00; lines carry the start of their hour.
  const std::string a5 = rig.archive("m5", 1, "tmp_archives", "A5");
  EXPECT_EQ(VistRig::lines(a5), 6u);
  EXPECT_EQ(a5.substr(0, a5.find(',')), std::to_string(1782388800 - 6 * 3600));
  EXPECT_NE(rig.archive("m5", 1, "tmp_archives", "A20").find(",0,500.000000"), std::string::npos)
      << rig.archive("m5", 1, "tmp_archives", "A20");
  EXPECT_EQ(VistRig::lines(rig.archive("m5", 1, "tmp_archives", "A6")), 1u);
  EXPECT_EQ(d->last_request_archive_data[0], 1782388800);
  // The same hour again: the header is not newer, nothing is read.
  EXPECT_FALSE(d->get_archives(0));
  EXPECT_EQ(VistRig::lines(rig.archive("m5", 1, "tmp_archives", "A5")), 6u);
  // An hour later one new record joins, without duplicates.
  rig.meterClock = metersim::Clock(metersim::Clock::Mode::Fixed, kVistRigStart + 3600);
  ASSERT_TRUE(d->get_archives(0));
  const std::string after = rig.archive("m5", 1, "tmp_archives", "A5");
  EXPECT_EQ(VistRig::lines(after), 7u);
  EXPECT_EQ(VistRig::lines(rig.archive("m5", 1, "tmp_archives", "A6")), 2u);
}

// The meter's records run three hours ahead of the clock it showed in the same pass (a
// record that lies about its date), or a line from before such dates were refused lies
// past the clock in the staging files: nothing lying is written or taken as the resume
// point, each record is logged once, and the next pass reads on.
TEST(VistArchive, LyingArchiveDates) {
  const int64_t closing12 = 1782388800;  // the newest record at the rig's clock closes 12:00
  struct Case {
    const char* what;
    bool recordsAhead;   // records three hours ahead of the meter's clock
    bool storedFuture;   // a 2099 line in the staging files
  } cases[] = {{"future records", true, false}, {"stored line past the clock", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VistRig rig;
    rig.addMeter(5, 102, 1, 6);
    rig.start();
    auto d = rig.driver("m5", 5);
    if (c.storedFuture)
      write_file(rig.root.path("/mnt/storage/m5/1/tmp_archives/A5"), "4070908800,192,1.000000\n");
    d->FlushCurrentValues();  // the meter's clock: 12:15:30
    if (c.recordsAhead) rig.meterClock = metersim::Clock(metersim::Clock::Mode::Fixed, kVistRigStart + 3 * 3600);
    d->get_archives(0);
    const std::string a5 = rig.archive("m5", 1, "tmp_archives", "A5");
    std::vector<int64_t> stamps;
    for (size_t at = 0; at < a5.size(); at = a5.find('\n', at) + 1) stamps.push_back(std::stoll(a5.substr(at)));
    if (c.recordsAhead) {
      // Records closing 10:00 .. 13:00 fit (one hour's margin); 14:00 and 15:00 do not.
      ASSERT_EQ(stamps.size(), 4u) << a5;
      EXPECT_EQ(stamps.back(), closing12);
      EXPECT_EQ(d->last_request_archive_data[0], closing12 + 3600);
      const std::string log = read_file(rig.root.path("/tmp/uni_logs.m5.txt"));
      // The header (15:00), the record closing 14:00; the one closing 15:00 shares the header's date.
      EXPECT_EQ(count_of(log, "is later than the meter's clock"), 2) << log;
      // The next pass, with the clock right, reads the two records that came after.
      d->FlushCurrentValues();
      d->get_archives(0);
      EXPECT_EQ(VistRig::lines(rig.archive("m5", 1, "tmp_archives", "A5")), 6u);
      EXPECT_EQ(d->last_request_archive_data[0], closing12 + 3 * 3600);
    } else {
      // The 2099 line stays where it was; the six records follow it, none lost to it.
      ASSERT_EQ(stamps.size(), 7u) << a5;
      EXPECT_EQ(stamps.front(), 4070908800LL);
      EXPECT_EQ(stamps.back(), closing12 - 3600);
      EXPECT_EQ(d->last_request_archive_data[0], closing12);
      EXPECT_EQ(VistRig::lines(rig.archive("m5", 1, "tmp_archives", "A6")), 1u) << "no integrity failure";
    }
  }
}

// One staging file cannot take a record (an outside flock held past the lock wait, or the
// file at a size limit, the others below it): the walk ends below that record, which the
// other files keep. The next download finds the files one record apart, which is no
// disagreement: nothing is emptied, and that record comes again, which only the file that
// lacked it takes. The same when the file had no line yet when the record failed on it.
TEST(VistArchive, ARecordThatFailedOnOneFileReachesItInTheNextDownload) {
  struct Case {
    const char* what;
    bool sizeLimit;      // else an outside flock
    bool firstDownload;  // a download with every file free comes first
  } cases[] = {
      {"flock", false, true},
      {"size limit", true, true},
      {"flock on a file with no line yet", false, false},
  };
  const char* const kRecordFiles[] = {"A3", "A5", "A7", "A11", "A13", "A20", "A21", "A17", "A18", "A2", "A28", "A25"};
  const int hours = 3;  // the meter keeps the record that fails until the download after
  const int64_t oldest = 1782388800 - hours * 3600;  // the oldest record's line (it closes 10:00)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VistRig rig;
    rig.addMeter(5, 102, 1, hours);
    rig.start();
    auto d = rig.driver("m5", 5);
    const std::string staging = rig.root.path("/mnt/storage/m5/1/tmp_archives/");
    const std::string old = c.sizeLimit ? OneFileFails::OldLines() : "";
    write_file(staging + "A5", old);
    // The description the archive needs; the meter's clock is told as its current values
    // would tell it.
    d->readDescription();
    int64_t meterNow = kVistRigStart;
    const auto meterAt = [&](int64_t t, int64_t told) {
      rig.meterClock = metersim::Clock(metersim::Clock::Mode::Fixed, t);
      d->setMeterClock(told);
    };
    if (c.firstDownload) {
      meterAt(meterNow, meterNow);
      ASSERT_TRUE(d->get_archives(0));
      ASSERT_EQ(archiveRecordTimes(read_file(staging + "A5")).size(), static_cast<size_t>(hours));
      meterNow += 2 * 3600;  // two records more; the first fails on A5
      meterAt(meterNow, meterNow);
    } else {
      // The clock told two hours behind keeps the header from being stored, so that the next
      // download, with the clock right, reads on in the same hour.
      meterAt(meterNow, meterNow - 2 * 3600);
    }
    {
      OneFileFails fault(c.sizeLimit ? OneFileFails::kSizeLimit : OneFileFails::kFlock, staging + "A5");
      ASSERT_TRUE(fault.ok());
      const bool done = d->get_archives(0);
      if (c.firstDownload) {
        EXPECT_FALSE(done);  // (without, no header is stored to fall short of)
      }
    }
    const int64_t failed = c.firstDownload ? oldest + hours * 3600 : oldest;
    const std::vector<int64_t> a5 = archiveRecordTimes(read_file(staging + "A5"));
    EXPECT_EQ(a5.size(), c.firstDownload ? static_cast<size_t>(hours) : 0u);
    EXPECT_EQ(archiveRecordTimes(read_file(staging + "A3")).back(), failed) << "the other files keep the record";

    if (c.firstDownload) meterNow += 3600;
    meterAt(meterNow, meterNow);
    EXPECT_TRUE(d->get_archives(0));
    EXPECT_FALSE(path_exists(rig.root.path("/tmp/arch.integrity.fail.1")));
    std::vector<int64_t> want;
    for (int64_t t = oldest; t < meterNow - 3600 - 15 * 60; t += 3600) want.push_back(t);
    for (const char* code : kRecordFiles) EXPECT_EQ(archiveRecordTimes(read_file(staging + code)), want) << code;
    EXPECT_EQ(read_file(staging + "A5").substr(0, old.size()), old);
  }
}

// A header that one of its files could not take (an outside flock held past the lock wait)
// ends the download before the records, download after download while the file stays locked;
// the other header files take each new header. The files further apart each hour are no
// disagreement: once free, the file takes the header of that hour, nothing is emptied, and
// the records follow.
TEST(VistArchive, AHeaderThatFailedOnOneFileIsNoDisagreement) {
  VistRig rig;
  rig.addMeter(5, 102, 1, 3);
  rig.start();
  auto d = rig.driver("m5", 5);
  const std::string staging = rig.root.path("/mnt/storage/m5/1/tmp_archives/");
  d->readDescription();
  const auto meterAt = [&](int64_t t) {
    rig.meterClock = metersim::Clock(metersim::Clock::Mode::Fixed, t);
    d->setMeterClock(t);
  };
  meterAt(kVistRigStart);
  ASSERT_TRUE(d->get_archives(0));
  const int64_t h12 = 1782388800;
  {
    OneFileFails fault(OneFileFails::kFlock, staging + "A6");
    ASSERT_TRUE(fault.ok());
    for (int hour = 1; hour <= 2; ++hour) {
      meterAt(kVistRigStart + hour * 3600);
      EXPECT_FALSE(d->get_archives(0)) << hour;
    }
  }
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A6")), std::vector<int64_t>{h12});
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A8")), (std::vector<int64_t>{h12, h12 + 3600, h12 + 7200}));
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A5")).back(), h12 - 3600) << "no record below a header not stored";

  meterAt(kVistRigStart + 3 * 3600);
  EXPECT_TRUE(d->get_archives(0));
  EXPECT_FALSE(path_exists(rig.root.path("/tmp/arch.integrity.fail.1")));
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A6")), (std::vector<int64_t>{h12, h12 + 3 * 3600}));
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A8")), (std::vector<int64_t>{h12, h12 + 3600, h12 + 7200, h12 + 3 * 3600}));
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A5")).back(), h12 + 2 * 3600);
}

TEST(VistArchive, FifteenChecksumErrorsInARowEndTheDownload) {
  for (int errors : {14, 15}) {
    VistRig rig;
    rig.addMeter(5, 102, 1, 3);
    rig.addFault("data:cmd=/ARC/DLD +:count=" + std::to_string(errors));
    rig.start();
    auto d = rig.driver("m5", 5);
    d->FlushCurrentValues();
    EXPECT_EQ(d->get_archives(0), errors == 14) << errors;
    EXPECT_EQ(VistRig::lines(rig.archive("m5", 1, "tmp_archives", "A5")), errors == 14 ? 3u : 0u);
  }
}

TEST(VistArchive, PassStatusActualityAndTheFirstDueTime) {
  VistRig rig;
  rig.addMeter(5, 102, 2, 3);
  rig.start();
  auto d = rig.driver("m5", 5);
  d->runArchives();
  // Not due yet: nothing downloaded, the archives are behind.
  EXPECT_EQ(rig.archive("m5", 1, "tc_tmp_archives", "A5"), "");
  EXPECT_FALSE(d->is_all_archives_ok());
  EXPECT_EQ(rig.item("m5", 1, "_DriverStatus"), "6\n");
  EXPECT_EQ(rig.item("m5", 2, "_DriverStatus"), "6\n");
  EXPECT_FALSE(rig.hasItem("m5", 3, "_DriverStatus"));
  rig.daemonNow += 601;
  d->runArchives();
  EXPECT_EQ(VistRig::lines(rig.archive("m5", 1, "tc_tmp_archives", "A5")), 3u);
  EXPECT_EQ(VistRig::lines(rig.archive("m5", 2, "tc_tmp_archives", "A5")), 3u);
  EXPECT_TRUE(d->is_all_archives_ok());
  EXPECT_EQ(rig.item("m5", 1, "_DriverStatus"), "6\n");
  EXPECT_EQ(rig.item("m5", 2, "_DriverStatus"), "6\n");
}

TEST(VistDriver, FreshDriverNames) {
  VistRig rig;
  auto d = rig.driver("m5", 5);
  EXPECT_EQ(d->getDisplayName(), "VIST(not_set)");
  EXPECT_TRUE(d->is_all_archives_ok());
  EXPECT_EQ(d->getDriverType(), "VISThydralink");
}

TEST(VistBus, TwoMetersOneLineAndTheDataServicePause) {
  VistRig rig;
  rig.addMeter(5, 102, 1, 3);
  rig.addMeter(6, 101, 1, 3);
  rig.start();
  // An hour whose count since the epoch is a multiple of 3.
  rig.daemonNow = (kVistRigStart / 3600 / 3) * 3 * 3600 + 3 * 3600 + 60;
  VIST_base bus({"m5", "m6"});
  for (auto* p : {rig.driver("m5", 5).release(), rig.driver("m6", 6).release()}) delete p;  // folders
  bus.drivers[0]->tc_sernum = 5;
  bus.drivers[1]->tc_sernum = 6;
  for (auto& d : bus.drivers) d->setTtyFd(rig.slave);
  EXPECT_EQ(bus.getUUID(), "m5");
  EXPECT_EQ(bus.getKindCode(), 768);
  bus.runCycle();
  EXPECT_EQ(read_file(rig.root.path("/tmp/extds_pause")), "3600");
  EXPECT_TRUE(rig.hasItem("m5", 1, "IT"));
  EXPECT_TRUE(rig.hasItem("m6", 1, "IT"));
  EXPECT_FALSE(bus.loop.allArchivesOk);
  rig.daemonNow += 601;
  bus.runCycle();  // both due again (360 s), archives due (600 s): downloaded
  EXPECT_TRUE(bus.loop.allArchivesOk);
  EXPECT_EQ(VistRig::lines(rig.archive("m6", 1, "tc_tmp_archives", "A5")), 3u);
  bus.runCycle();
  EXPECT_FALSE(path_exists(rig.root.path("/tmp/extds_pause")));
}

}  // namespace
