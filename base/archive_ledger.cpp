#include "base/archive_ledger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/archive_records.h"

namespace outfiles {

namespace {

const char* const kHeader = "archive ledger 1";
// A state file larger than this is no state of ours.
const std::size_t kMaxStateBytes = 1 << 20;

bool parse_int64(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

ArchiveLedger::ArchiveLedger(MeterTree& tree, std::string walk, int64_t step, Appender append)
    : tree_(tree), walk_(std::move(walk)), step_(step > 0 ? step : 1), append_(std::move(append)) {}

std::string ArchiveLedger::Key(MeterTree::Tree tree, const std::string& rel, const std::string& name) {
  std::string path = rel;
  if (!path.empty() && path.back() != '/') path += '/';
  return (tree == MeterTree::kCurrent ? "c " : "a ") + path + name;
}

bool ArchiveLedger::SplitKey(const std::string& key, MeterTree::Tree* tree, std::string* rel, std::string* name) {
  if (key.size() < 3 || (key[0] != 'c' && key[0] != 'a') || key[1] != ' ') return false;
  *tree = key[0] == 'c' ? MeterTree::kCurrent : MeterTree::kArchive;
  const std::string path = key.substr(2);
  const std::string::size_type slash = path.rfind('/');
  *rel = slash == std::string::npos ? "" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return !name->empty();
}

std::string ArchiveLedger::StateText(const State& state) {
  std::string text = std::string(kHeader) + "\nreach " + std::to_string(state.reach) + "\n";
  for (const auto& f : state.files) {
    char head[96];
    std::snprintf(head, sizeof head, "file %" PRId64 " %" PRId64 " %d ", f.second.from, f.second.since,
                  f.second.passed ? 1 : 0);
    text += head + f.first + "\n";
  }
  return text;
}

bool ArchiveLedger::ParseState(const std::string& text, State* state) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return false;
  State parsed;
  bool reach = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word, a, b, c;
    words >> word;
    if (word == "reach") {
      words >> a;
      reach = parse_int64(a, &parsed.reach) && parsed.reach >= 0;
      if (!reach) return false;
      continue;
    }
    if (word != "file") continue;
    words >> a >> b >> c;
    File f;
    int64_t passed = 0;
    if (!parse_int64(a, &f.from) || !parse_int64(b, &f.since) || !parse_int64(c, &passed)) continue;
    // The key is the rest of the line after one blank: "<tree> <rel>/<name>".
    std::string key;
    std::getline(words >> std::ws, key);
    MeterTree::Tree tree;
    std::string rel, name;
    if (!SplitKey(key, &tree, &rel, &name)) continue;
    f.passed = passed != 0;
    parsed.files[key] = f;
  }
  if (!reach) return false;
  *state = std::move(parsed);
  return true;
}

void ArchiveLedger::Load(int64_t fallback) {
  files_.clear();
  reach_ = fallback > 0 ? fallback : 0;
  dirty_ = false;
  const int dir = tree_.OpenDir(MeterTree::kArchive, "", true);
  if (dir < 0) return;
  std::string text;
  const bool read = ReadFileAt(dir, "ledger_" + walk_, kMaxStateBytes, &text);
  ::close(dir);
  State state;
  if (!read || !ParseState(text, &state)) {
    // A meter new to the ledger starts from the point it had; so does one whose state is
    // damaged: the files then hold back no walk until they fail again.
    dirty_ = true;
    return;
  }
  reach_ = state.reach;
  files_ = std::move(state.files);
}

int64_t ArchiveLedger::Point() const {
  int64_t point = reach_;
  for (const auto& f : files_)
    if (!f.second.passed) point = std::min(point, f.second.from - step_);
  return point > 0 ? point : 0;
}

void ArchiveLedger::SetPoint(int64_t point) {
  if (point < 0) point = 0;
  if (reach_ != point) {
    reach_ = point;
    dirty_ = true;
  }
  // A file behind only after the new point lacks nothing the walks do not offer anyway.
  for (auto it = files_.begin(); it != files_.end();) {
    if (!it->second.passed && it->second.from > point) {
      it = files_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

void ArchiveLedger::BeginWalk(int64_t first_held) {
  start_reach_ = reach_;
  walk_newest_ = 0;
  failed_.clear();
  copies_.clear();
  if (first_held <= 0) return;
  // What the meter no longer holds no walk can offer: a file is behind only from there.
  for (auto& f : files_) {
    if (!f.second.passed && f.second.from < first_held) {
      f.second.from = first_held;
      dirty_ = true;
    }
  }
}

int ArchiveLedger::Occurrence(const std::string& key, const std::string& text) {
  int64_t time = 0;
  RecordLineTime(text, &time);
  Copies& c = copies_[key];
  if (c.time != time) {
    c.time = time;
    c.count.clear();
  }
  return ++c.count[text];
}

bool ArchiveLedger::Offer(int64_t record_time, const std::vector<Line>& lines, bool moves_reach) {
  bool all = true;
  for (const Line& line : lines) {
    const std::string key = Key(line.tree, line.rel, line.name);
    auto it = files_.find(key);
    bool passed = false;
    if (it == files_.end()) {
      // Up to date: it holds every record before the walk's reach; one at the reach's own
      // second may have company it lacks (the held search tells).
      if (record_time < start_reach_) continue;
    } else if (!it->second.passed) {
      if (record_time < it->second.from || failed_.count(key)) {
        if (record_time >= it->second.from) all = false;
        continue;
      }
    } else {
      if (record_time <= it->second.from) continue;
      passed = true;
    }
    const int occurrence = Occurrence(key, line.text);
    const AppendResult result = append_(line, occurrence, passed);
    if (result == AppendResult::kFailed) {
      if (it == files_.end()) {
        files_[key] = File{record_time, -1, false};
        failed_.insert(key);
        all = false;
      } else if (passed) {
        it->second.from = record_time;  // given up
      } else {
        failed_.insert(key);
        all = false;
      }
      dirty_ = true;
      continue;
    }
    // Written, already there, or refused for good (something other than a file stands at
    // its name: it takes nothing, ever, and holds nothing back).
    if (it == files_.end()) continue;
    if (passed) {
      files_.erase(it);  // taken again: what it was passed over for stays given up
    } else {
      it->second.from = record_time;
    }
    dirty_ = true;
  }
  if (!moves_reach) return all;
  if (record_time > walk_newest_) walk_newest_ = record_time;
  if (record_time > reach_) {
    reach_ = record_time;
    dirty_ = true;
  }
  return all;
}

int64_t ArchiveLedger::NeededFrom() const {
  int64_t needed = start_reach_;
  for (const auto& f : files_)
    if (!f.second.passed && !failed_.count(f.first)) needed = std::min(needed, f.second.from);
  return needed;
}

bool ArchiveLedger::EndWalk() {
  for (auto it = files_.begin(); it != files_.end();) {
    File& f = it->second;
    if (f.passed) {
      ++it;
      continue;
    }
    if (failed_.count(it->first)) {
      if (f.since < 0) {
        f.since = reach_;
        dirty_ = true;
      } else if (reach_ - f.since > kPassOverAfter) {
        f.passed = true;
        f.from = reach_;
        dirty_ = true;
        MeterTree::Tree tree;
        std::string rel, name;
        if (SplitKey(it->first, &tree, &rel, &name)) tree_.ReportPassedOver(tree, rel, name);
      }
      ++it;
      continue;
    }
    // Offered every record from where it was behind up to the reach of the walk's start,
    // and it failed none: it holds what the others hold.
    if (walk_newest_ >= start_reach_ && walk_newest_ > 0) {
      it = files_.erase(it);
      dirty_ = true;
      continue;
    }
    ++it;
  }
  failed_.clear();
  if (!dirty_) return true;
  State state;
  state.reach = reach_;
  state.files = files_;
  const bool kept = tree_.Replace(MeterTree::kArchive, "", "ledger_" + walk_, StateText(state), -1, true, true, 0644);
  if (kept) dirty_ = false;
  return kept;
}

bool ArchiveLedger::PassedOver(MeterTree::Tree tree, const std::string& rel, const std::string& name) const {
  const auto it = files_.find(Key(tree, rel, name));
  return it != files_.end() && it->second.passed;
}

bool ArchiveLedger::Behind(MeterTree::Tree tree, const std::string& rel, const std::string& name) const {
  const auto it = files_.find(Key(tree, rel, name));
  return it != files_.end() && !it->second.passed;
}

}  // namespace outfiles
