// The VIST driver against metersim's "vis-t" meters in this process: the request engine's
// rules, the description and current values, the archive download, and the bus wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "vistpoller/ItemFiles.h"
#include "vistpoller/test_download_due.h"
#include "vistpoller/test_exit_request.h"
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
  // The same hour again: the header is not newer, nothing is read and nothing is handed
  // over; a header its files hold already is no failure.
  EXPECT_FALSE(d->get_archives(0));
  EXPECT_EQ(VistRig::lines(rig.archive("m5", 1, "tmp_archives", "A5")), 6u);
  const std::string log = read_file(rig.root.path("/tmp/uni_logs.m5.txt"));
  EXPECT_EQ(count_of(log, "Flush archive header: failure"), 0) << log;
  EXPECT_EQ(count_of(log, "Current header timestamp is exists"), 1) << log;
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

// A driver for the rig's meter 5 as the archive download finds it after the daemon's first
// pass: with what it takes from the meter's description (read once, not for every driver).
std::unique_ptr<HCD_VIST> describedDriver(VistRig& rig) {
  std::unique_ptr<HCD_VIST> d = rig.driver("m5", 5);
  d->script.device_num = 5;
  d->virtdev_cnt = 1;
  d->swVersion = 102;
  return d;
}

// One staging file cannot take a line (a record file or a header file): for one download or
// for good, an outside flock held past the lock wait (by the test or by another process) or
// the file at a size limit (the others below it); with the daemon started again at every
// download or not. The meter's clock moves on `stride` hours a download; it keeps one hour
// more than that. Every other file and every hand-over copy takes every record and header,
// each once; the failing file holds no download back, and no file is ever emptied (the
// integrity check finds nothing wrong). Once healed the file holds every record the meter
// still held, less only those it was passed over for, which happens after more than a day
// of records and not before; a header, which the meter shows only within its hour, comes
// again within the hour. A header that every file holds already is no failure.
class VistWalks : public ::testing::TestWithParam<WalkCase> {};

TEST_P(VistWalks, EveryFileTakesEveryRecordWhileOneFails) {
  const WalkCase& c = GetParam();
  const int hours = c.stride + 1;
  VistRig rig;
  rig.addMeter(5, 102, 1, hours);
  rig.start();
  const std::string staging = rig.root.path("/mnt/storage/m5/1/tmp_archives/");
  const std::string copies = rig.root.path("/mnt/storage/m5/1/tc_tmp_archives/");
  const char* const kRecordFiles[] = {"A3", "A5", "A7", "A11", "A13", "A20", "A21", "A17", "A18", "A2", "A28", "A25"};
  const char* const kHeaderFiles[] = {"A4", "A6", "A8", "A12", "A14", "A1"};
  const bool header = std::string(c.file) == "A6";
  std::unique_ptr<HCD_VIST> d;
  const std::string old = c.kind == OneFileFails::kSizeLimit ? OneFileFails::OldLines() : "";
  rig.driver("m5", 5);  // the folders
  write_file(staging + c.file, old);
  // The newest record at download k closes this hour; the header bears its time.
  const auto closing = [&](int k) { return int64_t(1782388800) + int64_t(3600) * c.stride * k; };
  const WalkFiles files{staging, copies, {std::begin(kRecordFiles), std::end(kRecordFiles)},
                        {std::begin(kHeaderFiles), std::end(kHeaderFiles)}};
  NoFileShrinks shrink;
  const auto download = [&](int k) {
    if (c.restart || !d) d = describedDriver(rig);
    const int64_t t = closing(k) + 15 * 60 + 30;
    rig.meterClock = metersim::Clock(metersim::Clock::Mode::Fixed, t);
    d->setMeterClock(t);
    if (d->get_archives(0)) d->copyTmpArchives(1, "tc_tmp_archives");
    std::vector<std::string> paths;
    for (const std::string& dir : {staging, copies})
      for (const char* code : kRecordFiles) paths.push_back(dir + code);
    shrink.check(paths, "at download " + std::to_string(k));
  };
  const auto passedOver = [&] {
    return ledgerPassesOver(rig.root.path(std::string("/mnt/storage/m5/ledger_") + (header ? "header" : "hourly") + ".1"),
                            c.file);
  };
  testing::internal::CaptureStdout();  // the hand-over's "Directory open"
  download(0);
  int passedAt = 0;
  {
    OneFileFails fault(c.kind, staging + c.file);
    ASSERT_TRUE(fault.ok());
    for (int k = 1; k <= c.failing; ++k) {
      download(k);
      if (!passedAt && passedOver()) passedAt = k;
    }
  }
  download(c.failing);  // healed, within the hour
  download(c.failing + 1);
  testing::internal::GetCapturedStdout();
  const int last = c.failing + 1;

  // Lines carry the start of the hour their record closes.
  std::vector<int64_t> records, headers;
  for (int64_t t = closing(0) - hours * 3600; t < closing(last); t += 3600) records.push_back(t);
  for (int k = 0; k <= last; ++k) headers.push_back(closing(k));
  // What it was passed over for: from the first record (header) it failed to the last one
  // offered to it before it healed.
  int64_t lostFrom = 1, lostTo = 0;
  if (c.failing > 1) {
    lostFrom = header ? closing(1) : closing(0);
    lostTo = header ? closing(c.failing) : closing(c.failing) - 3600;
    EXPECT_GT(int64_t(3600) * c.stride * (passedAt - 1), 86400) << "passed over within a day";
    EXPECT_LE(passedAt, c.failing);
  } else {
    EXPECT_EQ(passedAt, 0);
  }
  expectEveryRecordOnce(files, records, headers, c.file, lostFrom, lostTo, old);
  EXPECT_FALSE(path_exists(rig.root.path("/tmp/arch.integrity.fail.1")));
  EXPECT_EQ(count_of(read_file(rig.root.path("/tmp/uni_logs.m5.txt")), "Flush archive header: failure"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    OneFileFails, VistWalks,
    ::testing::Values(WalkCase{"RecordFileOnce", "A5", OneFileFails::kFlock, 1, false, 1},
                      WalkCase{"RecordFileOnceStartedAgain", "A5", OneFileFails::kSizeLimit, 1, true, 1},
                      WalkCase{"RecordFileLockedByAnotherProcess", "A5", OneFileFails::kOtherProcess, 1, false, 1},
                      WalkCase{"HeaderFileOnce", "A6", OneFileFails::kFlock, 1, false, 1},
                      WalkCase{"HeaderFileOnceStartedAgain", "A6", OneFileFails::kOtherProcess, 1, true, 1},
                      WalkCase{"RecordFileForGoodStartedAgainEachTime", "A5", OneFileFails::kFlock, 5, true, 8},
                      WalkCase{"HeaderFileForGoodStartedAgainEachTime", "A6", OneFileFails::kFlock, 5, true, 8}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.what); });

// A link planted at the meter's storage folder, its heat system's or its staging folder: the
// download ends the process with status 1 ("Directory not open, error", as the hand-over
// would) before it asks the meter for anything, and nothing goes through the link. No record
// counts as stored that every staging file refused: with the folder back, the next download
// brings every record.
TEST(VistArchive, StagingFolderNotOpenEndsTheProcessAndCountsNothingStored) {
  VistRig rig;
  rig.addMeter(5, 102, 1, 2);
  rig.start();
  const std::string victim = rig.root.path("/victim");
  base::make_dirs(victim);
  for (const char* planted : {"/mnt/storage/m5", "/mnt/storage/m5/1", "/mnt/storage/m5/1/tmp_archives"}) {
    SCOPED_TRACE(planted);
    std::unique_ptr<HCD_VIST> d = describedDriver(rig);
    const std::string path = rig.root.path(planted);
    const std::string aside = path + ".aside";
    ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    const uint64_t requests = rig.line->Requests();
    testing::internal::CaptureStdout();
    EXPECT_EQ(exitStatusOf([&] { d->get_archives(0); }), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Directory not open, error\n");
    EXPECT_EQ(rig.line->Requests(), requests);
    EXPECT_TRUE(std::filesystem::is_empty(victim)) << "written through the link";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
    d = describedDriver(rig);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(d->get_archives(0));
    d->copyTmpArchives(1, "tc_tmp_archives");
    testing::internal::GetCapturedStdout();
    for (const char* dir : {"tmp_archives", "tc_tmp_archives"})
      EXPECT_EQ(archiveRecordTimes(rig.archive("m5", 1, dir, "A5")).size(), 2u) << dir;
    // The next planted link meets a meter with nothing stored.
    for (const char* dir : {"/mnt/storage/m5/1/tmp_archives", "/mnt/storage/m5/1/tc_tmp_archives"}) {
      std::filesystem::remove_all(rig.root.path(dir));
      base::make_dirs(rig.root.path(dir));
    }
    for (const auto& e : std::filesystem::directory_iterator(rig.root.path("/mnt/storage/m5")))
      if (e.path().filename().string().rfind("ledger_", 0) == 0) std::filesystem::remove(e.path());
  }
}

// A staging file cut by another program lacks records the archive ledger counts it as
// holding: no walk explains that. The next download logs it and reads the records again from
// the file's newest line, which only that file takes; no file is emptied.
TEST(VistArchive, AStagingFileCutByAnotherProgramIsFilledAgain) {
  VistRig rig;
  rig.addMeter(5, 102, 1, 4);
  rig.start();
  std::unique_ptr<HCD_VIST> d = describedDriver(rig);
  const std::string staging = rig.root.path("/mnt/storage/m5/1/tmp_archives/");
  const auto download = [&](int64_t t) {
    rig.meterClock = metersim::Clock(metersim::Clock::Mode::Fixed, t);
    d->setMeterClock(t);
    return d->get_archives(0);
  };
  ASSERT_TRUE(download(kVistRigStart));
  const std::string a5 = read_file(staging + "A5");
  const std::string a3 = read_file(staging + "A3");
  ASSERT_EQ(archiveRecordTimes(a5).size(), 4u);
  write_file(staging + "A5", a5.substr(0, a5.find('\n') + 1));
  EXPECT_TRUE(download(kVistRigStart + 3600));
  std::vector<int64_t> want;
  for (int64_t t = 1782388800 - 4 * 3600; t <= 1782388800; t += 3600) want.push_back(t);
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A5")), want);
  EXPECT_EQ(archiveRecordTimes(read_file(staging + "A3")), want);
  EXPECT_EQ(read_file(staging + "A3").substr(0, a3.size()), a3);
  EXPECT_EQ(VistRig::lines(read_file(rig.root.path("/tmp/arch.integrity.fail.1"))), 1u);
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

TEST(VistArchive, DownloadDueWhenTheBoardClockIsSet) {
  VistRig rig;
  rig.addMeter(5, 102, 2, 3);
  rig.start();
  auto d = rig.driver("m5", 5);
  for (const DownloadDueStep& s : kDownloadDueSteps) {
    rig.daemonNow += s.advance;
    EXPECT_EQ(d->needUpdateArchives(0), s.due) << s.name;
  }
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
