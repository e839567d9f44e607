#include "base/archive_ledger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/archive_records.h"
#include "tests/support/temp_root.h"

namespace outfiles {
namespace ledger_test {

const int64_t kT0 = 1796083200;  // an hour border
const int64_t kHour = 3600;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One meter with hourly records of two files, A1 (the record's own time) and A20 (one hour
// earlier), and an event file _A57; `failing` names the files that fail every line.
class LedgerRig {
 public:
  LedgerRig() {
    MakeDirs(root_.dir() + "/storage");
    Restart();
  }

  // A new process: the ledger is read again from what it kept.
  void Restart() {
    tree_.reset(new MeterTree(root_.dir() + "/tmp/", root_.dir() + "/storage/", "m",
                              [this](const std::string& text) { reports.push_back(text); }));
    ledger_.reset(new ArchiveLedger(*tree_, "hourly", kHour, [this](const ArchiveLedger::Line& l, int k, bool passed) {
      offers.push_back(l.name + (passed ? " once" : ""));
      if (failing.count(l.name)) return AppendResult::kFailed;
      MeterTree::RecordAppend how;
      how.occurrence = k;
      how.lock_wait_ms = 0;
      return tree_->AppendRecord(l.tree, l.rel, l.name, l.text, how);
    }));
    ledger_->Load(0);
  }

  static std::vector<ArchiveLedger::Line> Lines(int64_t t) {
    std::vector<ArchiveLedger::Line> lines(2);
    lines[0].rel = lines[1].rel = "1/tc_archives";
    lines[0].name = "A1";
    lines[0].text = ArchiveLine(t, 192, std::to_string(t / kHour));
    lines[1].name = "A20";
    lines[1].text = ArchiveLine(t - kHour, 192, "20");
    return lines;
  }

  // A walk as a driver makes it: from the point up to `last`, every hour the meter holds
  // (from `oldest` on).
  int Walk(int64_t last, int64_t oldest = kT0) {
    ledger_->BeginWalk(oldest);
    int read = 0;
    for (int64_t t = std::max(ledger_->Point() + kHour, oldest); t <= last; t += kHour, ++read)
      ledger_->Offer(t, Lines(t));
    ledger_->EndWalk();
    return read;
  }

  // The record times of a file's lines.
  std::vector<int64_t> Times(const std::string& name) const {
    std::vector<int64_t> out;
    std::string text = read_all(root_.dir() + "/storage/m/1/tc_archives/" + name);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      out.push_back(std::stoll(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  static std::vector<int64_t> Hours(int64_t first, int64_t last) {
    std::vector<int64_t> out;
    for (int64_t t = first; t <= last; t += kHour) out.push_back(t);
    return out;
  }

  ArchiveLedger& ledger() { return *ledger_; }
  const std::string& dir() const { return root_.dir(); }

  std::set<std::string> failing;
  std::vector<std::string> reports;
  std::vector<std::string> offers;

 private:
  testsupport::TempRoot root_;
  std::unique_ptr<MeterTree> tree_;
  std::unique_ptr<ArchiveLedger> ledger_;
};

// A file that fails for a while holds no other file back: they take every record as it
// comes, and the failing one, once healed, gets every record it lacked, in time order, and
// no file takes a line twice; a restart between the walks changes nothing.
TEST(ArchiveLedger, AFileThatFailsForAWhileGetsEveryRecordOnceHealed) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted at every walk" : "one process");
    LedgerRig rig;
    rig.Walk(kT0 + 2 * kHour);
    rig.failing = {"A20"};
    for (int h = 3; h <= 6; ++h) {
      rig.Walk(kT0 + h * kHour);
      if (restart) rig.Restart();
    }
    EXPECT_EQ(rig.Times("A1"), LedgerRig::Hours(kT0, kT0 + 6 * kHour));
    EXPECT_EQ(rig.ledger().Point(), kT0 + 2 * kHour);
    EXPECT_TRUE(rig.ledger().Behind(MeterTree::kArchive, "1/tc_archives", "A20"));
    rig.failing.clear();
    rig.offers.clear();
    rig.Walk(kT0 + 7 * kHour);
    EXPECT_EQ(rig.Times("A20"), LedgerRig::Hours(kT0 - kHour, kT0 + 6 * kHour));
    EXPECT_EQ(rig.Times("A1"), LedgerRig::Hours(kT0, kT0 + 7 * kHour));
    EXPECT_EQ(rig.ledger().Point(), kT0 + 7 * kHour);
    // The walk read again from the hole; A1, which held those records, was offered only the
    // reach's own (found there) and the new one.
    EXPECT_EQ(std::count(rig.offers.begin(), rig.offers.end(), "A1"), 2);
    EXPECT_EQ(std::count(rig.offers.begin(), rig.offers.end(), "A20"), 5);
  }
}

// A file failing for good is passed over once it has refused every record while the
// meter's records went on for more than a day (record time, whatever the walks' clock or
// restarts), reported once; the point then moves, the file is tried once per new record
// without waiting, and the first line it takes ends the episode.
TEST(ArchiveLedger, AFileFailingForGoodIsPassedOverAfterADayOfRecords) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted at every walk" : "one process");
    LedgerRig rig;
    rig.Walk(kT0);
    rig.failing = {"A20"};
    int64_t last = kT0;
    int longest = 0;
    while (!rig.ledger().PassedOver(MeterTree::kArchive, "1/tc_archives", "A20") && last < kT0 + 3 * 86400) {
      last += kHour;
      longest = std::max(longest, rig.Walk(last));
      if (restart) rig.Restart();
    }
    // First failed at kT0 + 1 h, timed from that walk's end: passed over after 25 walks.
    EXPECT_EQ(last, kT0 + kHour + 86400 + kHour);
    EXPECT_EQ(rig.ledger().Point(), last);
    ASSERT_EQ(rig.reports.size(), restart ? 1u : 1u) << (rig.reports.empty() ? "" : rig.reports.back());
    EXPECT_NE(rig.reports.back().find("has failed for more than a day"), std::string::npos);
    rig.offers.clear();
    rig.Walk(last + kHour);
    EXPECT_EQ(rig.offers, (std::vector<std::string>{"A1", "A20 once"}));
    rig.failing.clear();
    rig.Walk(last + 2 * kHour);
    EXPECT_FALSE(rig.ledger().PassedOver(MeterTree::kArchive, "1/tc_archives", "A20"));
    // It lacks only what it was passed over for.
    EXPECT_EQ(rig.Times("A20"), (std::vector<int64_t>{kT0 - kHour, last + kHour}));
    EXPECT_EQ(rig.Times("A1"), LedgerRig::Hours(kT0, last + 2 * kHour));
    EXPECT_EQ(rig.reports.size(), 1u);
  }
}

// What the meter no longer holds is gone for the file behind too: it then lacks only the
// records from the meter's oldest on, and holds the point back no further.
TEST(ArchiveLedger, AFileIsBehindOnlyForWhatTheMeterStillHolds) {
  LedgerRig rig;
  rig.Walk(kT0);
  rig.failing = {"A20"};
  rig.Walk(kT0 + 5 * kHour);
  EXPECT_EQ(rig.ledger().Point(), kT0);
  rig.failing.clear();
  rig.Walk(kT0 + 6 * kHour, kT0 + 3 * kHour);
  EXPECT_EQ(rig.Times("A20"), (std::vector<int64_t>{kT0 - kHour, kT0 + 2 * kHour, kT0 + 3 * kHour, kT0 + 4 * kHour,
                                                    kT0 + 5 * kHour}));
  EXPECT_EQ(rig.ledger().Point(), kT0 + 6 * kHour);
}

// The walk need not read again what no file needs: a file behind that failed again in this
// walk is offered nothing more in it, so the walk may go on from the reach.
TEST(ArchiveLedger, NeededFromSkipsWhatOnlyAFileThatFailedAgainLacks) {
  LedgerRig rig;
  rig.Walk(kT0 + 10 * kHour);
  rig.failing = {"A20"};
  rig.Walk(kT0 + 11 * kHour);
  ArchiveLedger& l = rig.ledger();
  l.BeginWalk();
  EXPECT_EQ(l.Point(), kT0 + 10 * kHour);
  EXPECT_EQ(l.NeededFrom(), kT0 + 11 * kHour);  // A20 lacks the record at 11 h
  l.Offer(kT0 + 11 * kHour, LedgerRig::Lines(kT0 + 11 * kHour));
  EXPECT_EQ(l.NeededFrom(), kT0 + 11 * kHour);  // the reach: the others hold everything before
  l.EndWalk();
}

// Lines of one second that read alike (an error started, stopped and started again) are all
// kept on a first read and none is added by a second one; events handed over at their
// step's time move no point.
TEST(ArchiveLedger, IdenticalLinesOfOneSecondAreKeptAsOftenAsTheMeterHasThem) {
  LedgerRig rig;
  const int64_t t = kT0 + 1800;
  std::vector<ArchiveLedger::Line> events(3);
  const char* texts[] = {",192,5\n", ",0,5\n", ",192,5\n"};
  for (int i = 0; i < 3; ++i) {
    events[i].rel = "1/tc_archives";
    events[i].name = "_A57";
    events[i].text = std::to_string(t) + texts[i];
  }
  for (int walk = 0; walk < 3; ++walk) {
    rig.ledger().BeginWalk();
    rig.ledger().Offer(kT0, LedgerRig::Lines(kT0));
    rig.ledger().Offer(kT0, events, false);
    rig.ledger().EndWalk();
    rig.ledger().SetPoint(kT0 - kHour);  // read again
    rig.Restart();
  }
  EXPECT_EQ(read_all(rig.dir() + "/storage/m/1/tc_archives/_A57"),
            std::to_string(t) + ",192,5\n" + std::to_string(t) + ",0,5\n" + std::to_string(t) + ",192,5\n");
  EXPECT_EQ(rig.Times("A1"), (std::vector<int64_t>{kT0}));
}

// An event file is offered only its events: long without one it is not failing.
TEST(ArchiveLedger, AFileWithoutRecordsForDaysIsNotFailing) {
  LedgerRig rig;
  rig.failing = {"_A57"};  // would fail, were it offered anything
  rig.Walk(kT0 + 3 * 86400);
  EXPECT_EQ(rig.ledger().Point(), kT0 + 3 * 86400);
  EXPECT_FALSE(rig.ledger().Behind(MeterTree::kArchive, "1/tc_archives", "_A57"));
  EXPECT_TRUE(rig.reports.empty());
}

// The kept state reads back as written; anything else is no state (the point then falls
// back to the one given).
TEST(ArchiveLedger, TheKeptStateReadsBackAndAnythingElseIsNone) {
  ArchiveLedger::State state;
  state.reach = kT0;
  state.files["a 1/tc_archives/A20"] = ArchiveLedger::File{kT0 - 7200, kT0 - 3600, false};
  state.files["a 2/tc_tmp_archives/A1"] = ArchiveLedger::File{kT0 - 86400, -1, true};
  ArchiveLedger::State back;
  ASSERT_TRUE(ArchiveLedger::ParseState(ArchiveLedger::StateText(state), &back));
  EXPECT_EQ(back.reach, kT0);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files["a 1/tc_archives/A20"].since, kT0 - 3600);
  EXPECT_TRUE(back.files["a 2/tc_tmp_archives/A1"].passed);
  for (const char* text : {"", "archive ledger 1\n", "archive ledger 2\nreach 5\n", "reach 5\n",
                           "archive ledger 1\nreach x\n", "archive ledger 1\nreach -4\n"})
    EXPECT_FALSE(ArchiveLedger::ParseState(text, &back)) << text;

  LedgerRig rig;
  std::ofstream(rig.dir() + "/storage/m/ledger_hourly") << "garbage";
  rig.ledger().Load(kT0 + kHour);
  EXPECT_EQ(rig.ledger().Point(), kT0 + kHour);
}

}  // namespace ledger_test
}  // namespace outfiles
