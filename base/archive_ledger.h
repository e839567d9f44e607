// ArchiveLedger: the one rule of both meter daemons for which archive record goes to which
// file, so that what one file cannot take never costs another file a record.
//
// For each walk of a meter's archive (its hourly records, its daily ones, an event
// journal; one ledger each), every archive file's lines are the meter's records that the
// file takes, each once, in time order:
// - A walk hands each record it reads, in time order, to Offer with the record's lines (the
//   driver's table: which files, at which line time). Every file that can take its line
//   gets it: a file that fails holds no other file back.
// - A file that failed a line is behind from that record on. It is offered nothing more in
//   that walk (a later line before the missing one would break its time order), and the
//   next walk starts at the oldest record that a file behind lacks: Point() is the newest
//   record every file not passed over holds, and the walk reads the records after it (from
//   Point() + step). A record the meter no longer holds is gone for every file
//   (BeginWalk).
// - A file that has refused every record offered to it while the meter's records went on
//   for more than a day (kPassOverAfter of record time, counted from the end of the walk in
//   which it first failed) is passed over: the records it lacks are given up, it no longer
//   holds the walks back, and it is offered each new record once, without waiting for a
//   lock another process holds; the first line it takes ends that. Each pass-over is
//   reported once. Record time, not the board's clock, times it, and the ledger keeps its
//   state beside the resume points (<archive root>/<id>/ledger_<walk>, replaced durably at
//   EndWalk), so a restart or a step of the board's clock changes nothing. A file whose
//   records are few (an event file) fails only by refusing one.
// - A line is already there when its file holds every record up to the walk's reach (no
//   file is read for it), or when the file holds the line itself (outfiles::HoldsRecordLine:
//   the k-th identical line of one time only where the file holds k), so a walk read again,
//   a record at the point's own second, or a restart between an append and EndWalk never
//   puts a line in twice.
// A driver owns only its table of lines and its walk from Point(); it keeps no read
// position or last-record memory of its own that can pass that point.
//
// One driver thread uses a ledger. Failures to keep the state are reported through the
// meter's tree (MeterTree) and cost at most a walk read again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/output_files.h"

namespace outfiles {

class ArchiveLedger {
 public:
  // How long, in record time, a file refuses every record before it is passed over.
  static constexpr int64_t kPassOverAfter = 86400;

  // One line of a record: the file <id>/<rel>/<name> of `tree` and the whole line
  // "<line time>,<quality>,<value>\n".
  struct Line {
    MeterTree::Tree tree = MeterTree::kArchive;
    std::string rel;
    std::string name;
    std::string text;
  };
  // Appends `line` to its file as the daemon writes archive files (MeterTree::AppendRecord:
  // its lock, its sync): `occurrence` is the line's copy of its time in this walk, and
  // `passed_over` asks for one try without waiting for another process's lock.
  using Appender = std::function<AppendResult(const Line& line, int occurrence, bool passed_over)>;

  // `walk` names the walk among the meter's ("hourly", "daily.2", "errors.1"); `step` is
  // the least time between two of its records (3600 for hourly records; 1 for events,
  // which may share a second).
  ArchiveLedger(MeterTree& tree, std::string walk, int64_t step, Appender append);

  // Reads the kept state. Without one (a meter new to the ledger) every file is taken to
  // hold every record up to `fallback` (the resume point kept before, or read from the
  // files; 0: none). Call before the first walk; a second call reads the state again.
  void Load(int64_t fallback);
  // The newest record time up to which every file not passed over holds every record it
  // takes (0: none). Walks read from Point() + step; walks whose records may share a
  // second read from Point() itself (the lines already there are found).
  int64_t Point() const;
  // The newest record time any walk handed over (0: none).
  int64_t Reach() const { return reach_; }
  // Sets the reach to `point`: moved back (a point the meter's clock refutes, a clamp by the
  // clocks), every file is offered the records after it again; files behind only after it
  // are behind no more. A file behind before it stays so.
  void SetPoint(int64_t point);

  // Begins a walk. `first_held` (0: not known) is the oldest record the meter still holds:
  // what a file lacks before it is gone for good, and the file is behind only from there.
  void BeginWalk(int64_t first_held = 0);
  // Hands one record of the walk over: each line to its file, unless it is already there
  // or its file is behind and failed already in this walk. True when every file not passed
  // over holds the record now. A record that is no step of the walk's own (an event read
  // beside the hourly records, handed over at the time of the step it was read with) does
  // not move the reach: `moves_reach` false.
  bool Offer(int64_t record_time, const std::vector<Line>& lines, bool moves_reach = true);
  // The oldest record time some file still needs in this walk: the files behind that have
  // failed in it are offered nothing more, so a walk may go on from here (never later than
  // its reach at the walk's start).
  int64_t NeededFrom() const;
  // Ends the walk: times the failing files (passing over those failing for more than a
  // day), and keeps the state when it changed. False when it could not be kept.
  bool EndWalk();

  // True when the file is passed over; for reports and tests.
  bool PassedOver(MeterTree::Tree tree, const std::string& rel, const std::string& name) const;
  // True when the file lacks records the ledger still offers it (behind, not passed over).
  bool Behind(MeterTree::Tree tree, const std::string& rel, const std::string& name) const;

  // The kept state, as ledger_<walk> holds it.
  struct File {
    int64_t from = 0;     // behind: the oldest record it lacks; passed over: given up to here
    int64_t since = -1;   // the reach at the end of the walk it first failed in (-1: this walk)
    bool passed = false;  // passed over
  };
  struct State {
    int64_t reach = 0;
    std::map<std::string, File> files;  // by "<tree> <rel>/<name>"; files behind or passed over
  };
  // The text of `state`, and `state` from a text (false, and `state` untouched, for a text
  // that is no ledger state; lines it does not know are passed by).
  static std::string StateText(const State& state);
  static bool ParseState(const std::string& text, State* state);

 private:
  static std::string Key(MeterTree::Tree tree, const std::string& rel, const std::string& name);
  static bool SplitKey(const std::string& key, MeterTree::Tree* tree, std::string* rel, std::string* name);
  // The copy of `text` among the lines of its time this walk gave to the file `key`.
  int Occurrence(const std::string& key, const std::string& text);

  MeterTree& tree_;
  std::string walk_;
  int64_t step_;
  Appender append_;

  int64_t reach_ = 0;
  std::map<std::string, File> files_;
  bool dirty_ = false;

  // This walk.
  int64_t start_reach_ = 0;       // the reach when it began
  int64_t walk_newest_ = 0;       // its newest record so far
  std::set<std::string> failed_;  // files that failed in it
  struct Copies {
    int64_t time = -1;
    std::map<std::string, int> count;  // identical lines of that time
  };
  std::map<std::string, Copies> copies_;
};

}  // namespace outfiles
