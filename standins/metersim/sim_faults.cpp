/*
 * Turns the text of a fault rule into a FaultRule, decides for each request whether a rule is due,
 * and builds the bytes sent in place of the answer. The rules carry their own counters, so
 * PickFault changes the vector it is given and has to see each request once, in order of arrival.
 * The kind it picks goes to ApplyFault, which works on a copy of the answer and leaves framing
 * details to the Make.
 */
#include "standins/metersim/sim_faults.h"

#include <cstdlib>

namespace metersim {

namespace {
// The whole text has to be a number: strtol stops at the first other character, so "12x" fails on
// *end. Empty text needs its own test, because there *end is already the terminator. An
// overflowing value comes back clamped and fails the range check.
bool ParseInt(const std::string& text, int min, int* out, long max = 1000000) {
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}
}  // namespace

bool ParseFault(const std::string& text, FaultRule* out, std::string* error) {
  static const struct {
    const char* name;
    FaultKind kind;
  } kKinds[] = {{"silence", FaultKind::Silence}, {"garbage", FaultKind::Garbage}, {"checksum", FaultKind::Checksum},
                {"short", FaultKind::Short},     {"address", FaultKind::Address}, {"error", FaultKind::Error},
                {"noise", FaultKind::Noise},     {"colon", FaultKind::Colon},     {"cr", FaultKind::CarriageReturn},
                {"data", FaultKind::Data},       {"before", FaultKind::Before},   {"xor", FaultKind::Xor},
                {"command", FaultKind::Command}, {"late", FaultKind::Late},       {"pieces", FaultKind::Pieces},
                {"blocks", FaultKind::Blocks},   {"function", FaultKind::Function},
                {"unclosed", FaultKind::Unclosed}, {"chatter", FaultKind::Chatter},
                {"start", FaultKind::Start},     {"length", FaultKind::Length},   {"slow", FaultKind::Slow},
                {"byte", FaultKind::FirstByte},  {"future", FaultKind::Future}};
  FaultRule rule;
  size_t pos = text.find(':');
  // Without a colon pos is npos, so the whole text is the kind and the settings loop is skipped.
  const std::string kind = text.substr(0, pos);
  bool known = false;
  for (const auto& k : kKinds)
    if (kind == k.name) {
      rule.kind = k.kind;
      known = true;
    }
  if (!known) {
    *error = "unknown fault \"" + kind + "\"";
    return false;
  }
  while (pos != std::string::npos) {
    const size_t next = text.find(':', pos + 1);
    // "late:cmd=TG:ms=200" gives the items "cmd=TG" and "ms=200"; a trailing colon gives an empty
    // item, which fails for want of '='.
    const std::string item = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool ok = eq != std::string::npos;
    if (ok && key == "cmd") rule.command = value;
    else if (ok && key == "addr") ok = ParseInt(value, 0, &rule.address, 99999999);  // as wide as --addr
    else if (ok && key == "make") ok = !(rule.make = value).empty();
    else if (ok && key == "from") ok = ParseInt(value, 1, &rule.from);
    else if (ok && key == "count") ok = ParseInt(value, 0, &rule.count);
    else if (ok && key == "ms") ok = ParseInt(value, 0, &rule.ms);
    else ok = false;
    if (!ok) {
      *error = "bad fault setting \"" + item + "\"";
      return false;
    }
  }
  *out = rule;
  return true;
}

bool PickFault(std::vector<FaultRule>& rules, const std::string& command, int address, FaultKind* kind, int* ms,
               const std::string& make) {
  bool picked = false;
  for (FaultRule& r : rules) {
    if (command.compare(0, r.command.size(), r.command) != 0) continue;
    if (r.address >= 0 && r.address != address) continue;
    if (!r.make.empty() && r.make != make) continue;
    // A matching rule counts the request even when an earlier rule was picked, so its turn does
    // not depend on its place in the list.
    ++r.seen;
    // With from=2 and count=3 the requests 2, 3 and 4 are due: 4 < 5 holds, 5 < 5 does not.
    const bool due = r.seen >= r.from && (r.count == 0 || r.seen < r.from + r.count);
    if (due && !picked) {
      *kind = r.kind;
      // Only the unset -1 falls back to a default; an explicit ms=0 is kept.
      if (ms) *ms = r.ms >= 0 ? r.ms : r.kind == FaultKind::Late ? 1500 : 30;
      picked = true;
    }
  }
  return picked;
}

Bytes ApplyFault(FaultKind kind, const Make& make, Meter& meter, const Bytes& request, const Bytes& answer,
                 int address, unsigned* seed) {
  Bytes out = answer;
  switch (kind) {
    case FaultKind::Silence:
      return Bytes();
    case FaultKind::Garbage:
      for (uint8_t& b : out) b = static_cast<uint8_t>(rand_r(seed));
      return out;
    case FaultKind::Checksum:
      make.BreakChecksum(out);
      return out;
    case FaultKind::Short:
      // 17 bytes become 8; a single byte becomes none, which the line treats as silence.
      out.resize(out.size() / 2);
      return out;
    case FaultKind::Address:
      // The mask keeps the address in one byte, so 255 turns into 0.
      make.SetAddress(out, (address + 1) & 0xFF);
      return out;
    case FaultKind::Error:
      return meter.ErrorAnswer(request);
    case FaultKind::Noise: {
      // Bytes that are neither a frame start nor a line end.
      Bytes noise;
      for (int i = 0; i < 5; ++i) noise.push_back(static_cast<uint8_t>('a' + rand_r(seed) % 26));
      out.insert(out.begin(), noise.begin(), noise.end());
      return out;
    }
    case FaultKind::Colon:
      out.insert(out.begin() + static_cast<long>(out.size() / 2), ':');
      return out;
    case FaultKind::CarriageReturn:
      out.insert(out.begin() + static_cast<long>(out.size() / 2), '\r');
      return out;
    case FaultKind::Data:
      make.BreakData(out);
      return out;
    case FaultKind::Before:
      return meter.AnswerBefore(request);
    case FaultKind::Xor:
      make.BreakXor(out);
      return out;
    case FaultKind::Start:
      make.BreakStart(out);
      return out;
    case FaultKind::Command:
      make.BreakCommand(out);
      return out;
    case FaultKind::Late:
    case FaultKind::Pieces:
      return out;  // the line delivers it differently
    case FaultKind::Blocks:
      make.FewerBlocks(out);
      return out;
    case FaultKind::Function:
      make.WrongFunction(out);
      return out;
    case FaultKind::Unclosed:
      make.Unclose(out);
      return out;
    case FaultKind::Chatter:
      return make.Chatter(out);
    case FaultKind::Length:
      make.BreakLength(out);
      return out;
    case FaultKind::Slow:  // the line sends it in two halves
      return out;
    case FaultKind::FirstByte:
      // Resizing an empty answer to 1 would add a zero byte and make a silent meter speak.
      if (out.size() > 1) out.resize(1);
      return out;
    case FaultKind::Future:
      make.StampFuture(out, request);
      return out;
  }
  return out;
}

}  // namespace metersim
