// The archive table of both meter daemons: a meter's drivers against metersim, run twice on
// the same simulated meter and clocks, once as a control and once with one archive file
// failing, and the two runs' archive files compared.
//
// What a row proves, for each meter: every archive file's lines are the meter's records that
// the file takes, each once, in time order. A file that fails holds no other file back (every
// other file ends up as the control's); once healed it holds every record the control holds,
// less only the records offered to it while it had failed long enough to be passed over; no
// file holds a line twice; a walk's work comes back to the control's once the file has what
// it lacks; the control itself has no hole against the simulator's records.
//
// A run is a schedule of passes (one poll cycle of the daemon each): the meter's clock and
// the board's at each pass, whether the daemon is restarted before it, and whether the file
// fails during it. The control runs the same schedule without the fault.
//
// A fault of a make that a row finds is marked on that row (KnownFault) until it is mended.
// To look into rows: LEDGER_NO_MARKS=1 shows every problem as a failure, LEDGER_KEEP=1 keeps
// a row's folder, and each table's file names its own knobs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/sim_make.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_tempdir.h"

namespace ledgertable {

// How the file fails.
enum class Fault {
  kFull,       // no file of the process may grow past its size (a full disk)
  kLock,       // a flock held on it past the writers' lock wait
  kOtherProc,  // a flock held by another process
};

// One pass of a schedule.
struct Pass {
  int64_t meter = 0;    // the meter's clock
  int64_t board = 0;    // the board's clock
  bool restart = false;  // the daemon is stopped and started again before it
  bool fails = false;    // the file fails during it
};

// The rows' schedules.
enum class Mode {
  kOnce,          // fails for one pass, in one process
  kOnceRestart,   // fails for one pass, the daemon restarted before the next
  kForGood,       // fails until it is passed over, a restart before every pass; healed after
  kOtherProcess,  // another process holds its lock for two passes, a restart between them
  kClockStep,     // fails for two passes while the board's clock stands three days on
  kNone,          // no file fails: the make writes no archive
};

inline const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kOnce: return "Once";
    case Mode::kOnceRestart: return "OnceAcrossRestart";
    case Mode::kForGood: return "ForGoodRestartEachPass";
    case Mode::kOtherProcess: return "LockOfAnotherProcess";
    case Mode::kClockStep: return "BoardClockStep";
    case Mode::kNone: return "NoArchive";
  }
  return "?";
}

// The fault each schedule uses: a full disk in one process, a lock across restarts.
inline Fault FaultOf(Mode m) {
  switch (m) {
    case Mode::kOnce:
    case Mode::kForGood:
    case Mode::kNone: return Fault::kFull;
    case Mode::kOtherProcess: return Fault::kOtherProc;
    case Mode::kOnceRestart:
    case Mode::kClockStep: return Fault::kLock;
  }
  return Fault::kLock;
}

// The passes of `mode` from the meter's clock `t0`, the file failing first in pass
// `failFrom` (1: the meter's first walk; 2: a walk after the files were up to date). Passes
// are 6 hours of the meter's clock apart, 12 hours for the schedule that must reach a
// pass-over; the board's clock runs 5 s ahead of the meter's. With `healSameClock` the pass
// after the last failing one finds the meter's clock where that one left it (an hour and a
// minute later on the board's clock, so that the hourly archives are due again): for a
// simulated meter whose event journal holds only its newest events, so that what the file
// lacks is still there to be read.
inline std::vector<Pass> Schedule(Mode mode, int64_t t0, int failFrom = 2, bool healSameClock = false) {
  std::vector<Pass> passes;
  const int64_t h = 3600, day = 86400;
  const int f = failFrom - 1;  // index of the first failing pass
  auto add = [&](int64_t meter, bool restart, bool fails, int64_t boardShift = 0) {
    Pass p;
    p.meter = meter;
    p.board = meter + 5 + boardShift;
    p.restart = restart;
    p.fails = fails;
    passes.push_back(p);
  };
  const int count = mode == Mode::kOnce || mode == Mode::kOnceRestart ? 4 : mode == Mode::kForGood ? 8 : 5;
  const int64_t step = mode == Mode::kForGood ? 12 * h : 6 * h;
  for (int i = 0; i < count; ++i) {
    const int64_t t = t0 + i * step;
    switch (mode) {
      case Mode::kOnce: add(t, false, i == f); break;
      case Mode::kOnceRestart: add(t, i == f + 1, i == f); break;
      case Mode::kOtherProcess: add(t, i == f + 1, i == f || i == f + 1); break;
      // Fails in five walks, 60 hours of records: passed over at the end of the first walk
      // that reaches more than a day past the one it first failed in (of hourly records the
      // fourth, of daily ones the fifth); the walks after offer it each new record once.
      case Mode::kForGood: add(t, i > 0, i >= f && i < f + 5); break;
      // Fails in two walks, 6 hours of records, while the board's clock stands 3 days on; it
      // stays there for the walk that heals the file and is set right for the last pass.
      case Mode::kClockStep: add(t, false, i == f || i == f + 1, i >= f && i <= f + 2 ? 3 * day : 0); break;
      case Mode::kNone: add(t, false, false); break;
    }
  }
  if (healSameClock) {
    size_t last = 0;
    for (size_t i = 0; i < passes.size(); ++i)
      if (passes[i].fails) last = i;
    if (last + 1 < passes.size() && passes[last].fails) {
      passes[last + 1].meter = passes[last].meter;
      passes[last + 1].board = passes[last].board + h + 60;
    }
  }
  return passes;
}

// The archive files of one meter: path below the meter's folder -> content.
using Files = std::map<std::string, std::string>;

inline void CollectFiles(const std::string& dir, const std::string& rel, Files* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      CollectFiles(path, r, out);
    } else if (S_ISREG(st.st_mode) && r.find('/') != std::string::npos) {
      (*out)[r] = read_file(path);
    }
  }
  closedir(d);
}

// Every archive file below `meterDir` (files in its sub-folders; the state and resume-point
// files of the meter's own folder are not archive files).
inline Files ArchiveFiles(const std::string& meterDir) {
  Files files;
  CollectFiles(meterDir, "", &files);
  return files;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline int64_t LineTime(const std::string& line) { return std::strtoll(line.c_str(), nullptr, 10); }

// The old lines a row puts in front of a file: stamped 2020-01-01 00:00 UTC, years before
// the meters' records (a plausible record date, as a file that outlived a long outage holds).
const char* const kOldLine = "1577836800,192,1.000000";
inline bool OldLine(const std::string& line) { return LineTime(line) < 1600000000; }

// 4000 old lines: a file larger than any other archive or state file of a run (a full disk
// for it alone, tests/support/file_size_limit.h), whose lines stop the writers' search for a
// record's line at once.
inline std::string OldLines() {
  std::string old;
  for (int i = 0; i < 4000; ++i) old += std::string(kOldLine) + "\n";
  return old;
}

// Problems of one file on its own: lines out of time order, a torn last line, and with
// `unique` a line twice (a file of events may hold a line twice: two events of one second
// that read alike).
inline std::string FileProblems(const std::string& name, const std::string& text, bool unique) {
  std::ostringstream out;
  if (!text.empty() && text.back() != '\n') out << name << ": a torn last line\n";
  std::set<std::string> seen;
  int64_t last = 0;
  for (const std::string& line : Lines(text)) {
    if (OldLine(line)) continue;
    if (unique && !seen.insert(line).second) out << name << ": \"" << line << "\" twice\n";
    const int64_t t = LineTime(line);
    if (t < last) out << name << ": \"" << line << "\" after a line stamped " << last << "\n";
    last = std::max(last, t);
  }
  return out.str();
}

// The lines of `after` that `before` lacks (the lines a pass added).
inline std::set<std::string> AddedLines(const std::string& before, const std::string& after) {
  const std::vector<std::string> b = Lines(before);
  std::set<std::string> had(b.begin(), b.end()), added;
  for (const std::string& line : Lines(after))
    if (!had.count(line)) added.insert(line);
  return added;
}

// `control` without the lines in `lost`, in its order.
inline std::string Without(const std::string& control, const std::set<std::string>& lost) {
  std::string out;
  for (const std::string& line : Lines(control))
    if (!lost.count(line)) out += line + "\n";
  return out;
}

// What `actual` lacks of `expected` and holds beyond it, line by line (for messages).
inline std::string LineDifference(const std::string& expected, const std::string& actual) {
  const std::vector<std::string> e = Lines(expected), a = Lines(actual);
  const std::multiset<std::string> es(e.begin(), e.end()), as(a.begin(), a.end());
  std::ostringstream out;
  int shown = 0;
  for (const std::string& line : e)
    if (!as.count(line) && shown++ < 12) out << "  lacks " << line << "\n";
  for (const std::string& line : a)
    if (!es.count(line) && shown++ < 24) out << "  extra " << line << "\n";
  if (shown == 0 && expected != actual) out << "  same lines, another order or count\n";
  return out.str();
}

// A file's record times at one step: the gaps between its first and last line (record
// times of a walk of `step` seconds; events are not records of a step and are not asked).
// Two lines of one time are another check's.
inline std::string Holes(const std::string& name, const std::string& text, int64_t step) {
  std::vector<int64_t> times;
  for (const std::string& line : Lines(text))
    if (!OldLine(line) && (times.empty() || times.back() != LineTime(line))) times.push_back(LineTime(line));
  std::ostringstream out;
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] != step)
      out << name << ": " << times[i - 1] << " then " << times[i] << " (" << (times[i] - times[i - 1]) / step
          << " steps)\n";
  return out.str();
}

// What a run leaves: the archive files at its end, and for each pass the archive files and
// the failing file after it, the meter's requests in it and the text of the ledgers' state
// after it.
struct RunResult {
  Files files;
  std::vector<Files> filesAfter;  // every archive file after each pass
  std::vector<std::string> fileAfter;
  std::vector<uint64_t> requests;
  std::vector<std::string> ledgersAfter;
  std::string error;
};

// True when the ledger state `text` passes the file `rel` over (its line "file <from>
// <since> 1 a <rel>").
inline bool PassedOverIn(const std::string& text, const std::string& rel) {
  for (const std::string& line : Lines(text)) {
    std::istringstream words(line);
    std::string word, from, since, passed, tree, key;
    words >> word >> from >> since >> passed >> tree >> key;
    if (word == "file" && passed == "1" && tree == "a" && key == rel) return true;
  }
  return false;
}

// The simulated meter of a run: `o` (the make's options) on the far end `fd` of the run's
// line, on `clock`, which the schedule sets; LEDGER_LINE_LOG=<folder> logs the line's bytes.
inline std::unique_ptr<metersim::Line> StartSimulatedMeter(const metersim::Make& sim, int fd, const std::string& id,
                                                           metersim::Clock* clock, metersim::MeterOptions o) {
  metersim::LineOptions lo;
  lo.clock = clock;
  if (const char* logs = getenv("LEDGER_LINE_LOG")) lo.log = std::string(logs) + "/" + id + ".line.log";
  std::unique_ptr<metersim::Line> line(new metersim::Line(sim, fd, lo));
  const int address = o.address;
  o.clock = clock;
  line->AddMeter(address, sim.NewMeter(o));
  line->Start();
  return line;
}

// What a row is checked against: the failing file, the schedule, the simulated meter's
// depth, and the step of each file's records (0: events and error words).
struct Expectation {
  std::string file;
  Mode mode = Mode::kOnce;
  std::vector<Pass> passes;
  int hours = 0;  // hourly records the meter holds
  int days = 0;   // daily records
  std::function<int64_t(const std::string& rel)> stepOf;
  // Copies of the failing file (the VIST downloads hand their staging files over whole): held
  // to what the failing file is held to, not to the other files' rule.
  std::set<std::string> mirrors;
  // Files one record gives two lines of one time (a make's table maps two of its values to
  // one file): their lines are asked to be once each, not one per time.
  std::set<std::string> twoLinesATime;
  // Files of a record the meter shows only until its next one (the totals of a VIST archive
  // header): once healed, such a file may lack the records the meter had replaced by the
  // walk that heals it.
  std::set<std::string> currentOnly;
};

// The checks of a row, by name; each holds its problems, one entry a file ("" none).
//  faultMet   the fault met records: the control took some while the file failed
//  lines      every file but the failing one holds the control's lines after every pass (a
//             failing file holds no other back, not even for a walk); at the end the failing
//             one holds the control's less those it was passed over for
//  once       no file holds a line twice, out of time order, or (a file of a walk of one
//             step) two lines of one record time
//  holes      the control's catch-up has no hole against the simulated meter's records
//  passOver   a file failing for good is passed over, any other never
//  work       the meter's requests of a pass come back to the control's once the file has
//             what it lacks, and once it is passed over
using Checks = std::map<std::string, std::vector<std::string>>;

inline Checks CheckRow(const Expectation& e, const RunResult& control, const RunResult& faulted) {
  Checks c;
  for (const char* name : {"faultMet", "lines", "once", "holes", "passOver", "work"}) c[name];
  auto note = [&](const char* check, const std::string& text) {
    if (!text.empty()) c[check].push_back(text);
  };
  const size_t n = e.passes.size();
  if (control.fileAfter.size() != n || faulted.fileAfter.size() != n) {
    note("lines", "a run did not complete its passes\n");
    return c;
  }
  // The lines the control took in the passes the file failed in.
  std::set<std::string> whileFailing;
  for (size_t i = 0; i < n; ++i) {
    if (!e.passes[i].fails) continue;
    for (const std::string& l : AddedLines(i ? control.fileAfter[i - 1] : OldLines(), control.fileAfter[i]))
      whileFailing.insert(l);
  }
  if (e.mode != Mode::kNone && whileFailing.empty())
    note("faultMet", e.file + ": the control took no line while the file failed; the row proves nothing\n");
  // What the failing file may lack once healed: what it was passed over for (a file failing
  // for good), and the records of a walk of one step that the meter no longer held when the
  // walk that heals it came (older than its depth at that pass).
  std::set<std::string> lost = e.mode == Mode::kForGood ? whileFailing : std::set<std::string>();
  const int64_t fileStep = e.stepOf(e.file);
  size_t heal = 0;
  for (size_t i = 0; i < n; ++i)
    if (e.passes[i].fails) heal = i + 1;
  if (fileStep > 0 && heal < n) {
    const int64_t meter = e.passes[heal].meter;
    const int64_t oldestHeld = meter - meter % fileStep - (fileStep == 3600 ? e.hours : e.days) * fileStep;
    for (const std::string& l : whileFailing)
      if (LineTime(l) < oldestHeld) lost.insert(l);
  }
  if (e.currentOnly.count(e.file) && heal < n) {
    int64_t shown = 0;  // the record the meter shows at the walk that heals the file
    for (const std::string& l : Lines(control.fileAfter[heal]))
      if (!OldLine(l)) shown = std::max(shown, LineTime(l));
    for (const std::string& l : whileFailing)
      if (LineTime(l) < shown) lost.insert(l);
  }

  for (const auto& f : control.files) {
    const auto it = faulted.files.find(f.first);
    const std::string got = it == faulted.files.end() ? std::string() : it->second;
    const bool failing = f.first == e.file || e.mirrors.count(f.first);
    const std::string expected = failing ? Without(f.second, lost) : f.second;
    if (got != expected) note("lines", f.first + " differs from the control's:\n" + LineDifference(expected, got));
    const int64_t step = e.stepOf(f.first);
    const bool perTime = step > 0 && !e.twoLinesATime.count(f.first);
    for (const auto* run : {&f.second, &got}) {
      const std::string who = run == &got ? "" : "control ";
      std::string problems = FileProblems(who + f.first, *run, step > 0);
      if (perTime) {
        std::set<int64_t> times;
        for (const std::string& l : Lines(*run))
          if (!OldLine(l) && !times.insert(LineTime(l)).second)
            problems += who + f.first + ": two lines of record time " + std::to_string(LineTime(l)) + "\n";
      }
      note("once", problems);
    }
    if (step > 0) note("holes", Holes("control " + f.first, f.second, step));
  }
  for (const auto& f : faulted.files)
    if (!control.files.count(f.first)) note("lines", f.first + ": a file the control does not have\n");
  // After each pass, the first pass a file other than the failing one differs in.
  std::set<std::string> differed;
  for (size_t i = 0; i < n && i < control.filesAfter.size() && i < faulted.filesAfter.size(); ++i) {
    for (const auto& f : control.filesAfter[i]) {
      if (f.first == e.file || e.mirrors.count(f.first) || differed.count(f.first)) continue;
      const auto it = faulted.filesAfter[i].find(f.first);
      const std::string got = it == faulted.filesAfter[i].end() ? std::string() : it->second;
      if (got == f.second) continue;
      differed.insert(f.first);
      note("lines", "after pass " + std::to_string(i + 1) + ": " + f.first + " differs from the control's:\n" +
                        LineDifference(f.second, got));
    }
  }
  // The catch-up reaches back to the oldest record the meter held at the first pass and up
  // to the newest it holds at the last (an hour or a day of lag, a period of shift for
  // integrals and for records stamped at their end).
  if (e.mode != Mode::kNone) {
    const int64_t first = e.passes.front().meter, last = e.passes.back().meter;
    for (const auto& f : control.files) {
      const int64_t step = e.stepOf(f.first);
      if (step == 0) continue;
      std::vector<int64_t> times;
      for (const std::string& l : Lines(f.second))
        if (!OldLine(l)) times.push_back(LineTime(l));
      if (times.empty()) continue;
      const int depth = step == 3600 ? e.hours : e.days;
      const int64_t oldest = first - first % step - static_cast<int64_t>(depth) * step;
      std::ostringstream out;
      if (times.front() > oldest + 2 * step)
        out << "control " << f.first << ": begins at " << times.front() << ", the meter held records from "
            << oldest << "\n";
      if (times.back() < last - last % step - 3 * step)
        out << "control " << f.first << ": ends at " << times.back() << ", the meter held records up to "
            << last - last % step << "\n";
      note("holes", out.str());
    }
  }

  bool passed = false;
  for (size_t i = 0; i < n; ++i) {
    const bool now = PassedOverIn(faulted.ledgersAfter[i], e.file);
    if (now && e.mode != Mode::kForGood)
      note("passOver", e.file + " passed over after pass " + std::to_string(i + 1) + "\n");
    // The walks of a pass after the file was passed over, and the last pass of every row,
    // cost what the control's do (a few requests more for a slower start).
    const uint64_t slack = 3 + control.requests[i] / 8;
    if ((passed || i + 1 == n) && faulted.requests[i] > control.requests[i] + slack)
      note("work", "pass " + std::to_string(i + 1) + ": " + std::to_string(faulted.requests[i]) +
                       " requests, the control " + std::to_string(control.requests[i]) + "\n");
    passed = passed || now;
  }
  if (e.mode == Mode::kForGood && !passed) note("passOver", e.file + " was never passed over\n");
  return c;
}

// A fault of a make that the table finds, kept until it is mended: the problems it explains
// are noted instead of failing the row, and once none is seen the mark must go (the row
// fails the other way round).
struct KnownFault {
  std::string rows;   // the rows it holds for: a row's name, or the part of it before a "_"
  std::string check;  // a check of CheckRow
  std::string file;   // the problems it explains name this file ("": all of the check's)
  std::string what;
};

// Reports each check of a row: its problems as failures, those a known fault explains as
// notes (and a failure when a known fault explains none).
inline void ReportChecks(const std::string& rowName, const Checks& checks, const std::vector<KnownFault>& known,
                         const std::string& context) {
  for (const auto& c : checks) {
    std::vector<const KnownFault*> marks;
    // LEDGER_NO_MARKS=1 shows every problem as a failure, marked or not.
    if (!getenv("LEDGER_NO_MARKS"))
      for (const KnownFault& f : known)
      if ((rowName == f.rows || rowName.rfind(f.rows + "_", 0) == 0) && c.first == f.check) marks.push_back(&f);
    std::string failing;
    std::map<const KnownFault*, std::string> explained;
    for (const std::string& problem : c.second) {
      const KnownFault* by = nullptr;
      for (const KnownFault* k : marks)
        if (problem.find(k->file) != std::string::npos) by = k;
      if (by) {
        explained[by] += problem;
      } else {
        failing += problem;
      }
    }
    EXPECT_EQ(failing, "") << "check " << c.first << " of " << rowName << "\n" << context;
    for (const KnownFault* k : marks) {
      if (!explained.count(k)) {
        ADD_FAILURE() << "known fault no longer seen, take its mark off the table: " << k->what;
      } else {
        std::cout << "known fault (" << c.first << "): " << k->what << "\n" << explained[k].substr(0, 400) << "\n";
      }
    }
  }
}

// A private folder for a row's trees, removed with all it holds: in memory (/dev/shm) where
// there is room, so that the writers' syncs of every archive line cost no disk writes (a
// row syncs some thousands of lines), else below /tmp.
class RowFolder {
 public:
  RowFolder() {
    struct statvfs fs;
    const bool shm = ::statvfs("/dev/shm", &fs) == 0 && fs.f_bavail * fs.f_frsize >= (64u << 20) &&
                     ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/ledger_table_XXXXXX";
    if (::mkdtemp(&tmpl[0])) path_ = tmpl;
  }
  // LEDGER_KEEP=1 keeps it, to look into a row.
  ~RowFolder() {
    if (getenv("LEDGER_KEEP")) {
      std::cout << "kept " << path_ << "\n";
      return;
    }
    if (!path_.empty())
      ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
  }
  RowFolder(const RowFolder&) = delete;
  RowFolder& operator=(const RowFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes the file `path` fail while it lives. The file is made when missing.
class FailingFile {
 public:
  FailingFile(Fault fault, const std::string& path, const std::function<void(long)>& setLockWait)
      : setLockWait_(setLockWait) {
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (made >= 0) ::close(made);
    switch (fault) {
      case Fault::kFull: {
        struct stat st;
        ok_ = ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
        limit_.reset(new testsupport::FileSizeLimit(static_cast<uint64_t>(st.st_size)));
        ok_ = ok_ && limit_->ok();
        return;
      }
      case Fault::kLock:
        // An open file of its own: its flock holds against the writers' opens of the file.
        fd_ = ::open(path.c_str(), O_RDONLY);
        ok_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
        break;
      case Fault::kOtherProc: {
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
          ::close(ready[0]);
          const int fd = ::open(path.c_str(), O_RDONLY);
          const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
          if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
          for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        ok_ = child_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
        break;
      }
    }
    setLockWait_(100);
  }
  ~FailingFile() {
    limit_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (!limit_ && setLockWait_) setLockWait_(-1);
  }
  FailingFile(const FailingFile&) = delete;
  FailingFile& operator=(const FailingFile&) = delete;

  // False when the fault could not be set up (the row fails then, it does not pass).
  bool ok() const { return ok_; }

 private:
  std::function<void(long)> setLockWait_;
  std::unique_ptr<testsupport::FileSizeLimit> limit_;
  int fd_ = -1;
  pid_t child_ = -1;
  bool ok_ = false;
};

}  // namespace ledgertable
