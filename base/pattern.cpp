/*
 * Matches text against patterns through PCRE2, so that a repeated pattern is not compiled again
 * while the cache holds it. The public calls ask the shared PatternCache for a Compiled; on a
 * miss, compile() translates the text, builds the PCRE2 code and reads its group names. run() then
 * does one match with its own match data, and find_match() copies the groups out of it. The cache
 * is the only shared mutable state, and its mutex is released before compiling and before
 * matching.
 */
#include "base/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace host {
namespace {

// Takes both the positive codes of pcre2_compile and the negative ones of pcre2_match. A negative
// length means an unknown code or a message too long for the buffer, so the bare number is
// reported instead.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), std::size_t(n));
}

// One compiled pattern, shared by every thread that matches it (PCRE2 code is read-only
// during matching).
struct Compiled {
  pcre2_code* code = nullptr;
  std::map<std::string, std::size_t> names;
  // Owns the code, so a copied Compiled would free it twice; pass it around by shared_ptr.
  ~Compiled() { pcre2_code_free(code); }
};

std::map<std::string, std::size_t> group_names(pcre2_code* code) {
  std::map<std::string, std::size_t> names;
  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR entry = table + std::size_t(i) * entry_size;
    // An entry is a two-byte group number, high byte first, then the zero-terminated name: bytes
    // 0, 3, 'i', 'd', 0 map "id" to 3.
    std::size_t number = (std::size_t(entry[0]) << 8) | entry[1];
    names[reinterpret_cast<const char*>(entry + 2)] = number;
  }
  return names;
}

std::shared_ptr<const Compiled> compile(const std::string& pattern) {
  std::string translated = translate_pattern(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                   translated.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                                   &error, &offset, nullptr);
  if (!code) {
    // The offset counts in the translated text, but it fits the caller's pattern too, because
    // translation swaps one character for one and keeps the length.
    throw PatternError("invalid pattern '" + pattern + "': " + pcre2_message(error) +
                       " at offset " + std::to_string(offset));
  }
  auto compiled = std::make_shared<Compiled>();
  // Hand over the code before group_names() allocates: if that throws, the destructor of Compiled
  // frees it.
  compiled->code = code;
  compiled->names = group_names(code);
  return compiled;
}

// Least-recently-used cache of compiled patterns.
class PatternCache {
 public:
  std::shared_ptr<const Compiled> get(const std::string& pattern) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = index_.find(pattern);
      if (it != index_.end()) {
        // splice moves the node without copying it, so the iterator stored in index_ stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // Compile outside the lock; two threads compiling the same new pattern is harmless.
    std::shared_ptr<const Compiled> compiled = compile(pattern);
    std::lock_guard<std::mutex> lock(mu_);
    // Another thread may have added the pattern since the first lookup. A second list node for the
    // same key would later, when evicted, erase the index entry of the first, so this copy serves
    // the caller alone.
    if (index_.count(pattern)) return compiled;
    order_.emplace_front(pattern, compiled);
    index_[pattern] = order_.begin();
    if (order_.size() > kPatternCacheSize) {
      // The index entry goes first because its key is read from the list node that pop_back
      // destroys. Threads still matching with the evicted pattern hold their own shared_ptr.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return compiled;
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Compiled>>;
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

PatternCache& cache() {
  static PatternCache* instance = new PatternCache;  // never destroyed: safe at exit
  return *instance;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};

// Runs one match; returns the match data on success, nullptr on no match.
std::unique_ptr<pcre2_match_data, MatchDataDeleter> run(const Compiled& compiled,
                                                        const std::string& pattern,
                                                        const std::string& text, Anchor anchor,
                                                        const MatchLimits& limits) {
  // Sized from the pattern, so there is room for the offsets of every group.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled.code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
  // With both limits 0 the context stays null and PCRE2 applies its defaults.
  if (limits.match || limits.depth) {
    context.reset(pcre2_match_context_create(nullptr));
    if (!context) throw std::bad_alloc();
    if (limits.match) pcre2_set_match_limit(context.get(), limits.match);
    if (limits.depth) pcre2_set_depth_limit(context.get(), limits.depth);
  }
  if (!data) throw std::bad_alloc();
  int rc = pcre2_match(compiled.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       anchor == Anchor::kStart ? PCRE2_ANCHORED : 0, data.get(), context.get());
  if (rc >= 0) return data;
  // Only a plain mismatch becomes nullptr. Other negative codes throw, so a caller can't take an
  // aborted match for "no match".
  if (rc == PCRE2_ERROR_NOMATCH) return nullptr;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
    throw MatchLimitError("pattern '" + pattern + "': " + pcre2_message(rc));
  throw PatternError("pattern '" + pattern + "': " + pcre2_message(rc));
}

}  // namespace

// Consumes a backslash together with the character after it, so an escaped backslash can't lend
// itself to a following Z: in `\\Z` the first two characters form one pair and Z is copied as it
// is. A lone backslash at the end is copied too.
std::string translate_pattern(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    out += pattern[i];
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      char next = pattern[++i];
      out += next == 'Z' ? 'z' : next;
    }
  }
  return out;
}

// The reference points into this Match and lives no longer than its groups.
const std::optional<std::string>& Match::group(const std::string& name) const {
  auto it = names.find(name);
  if (it == names.end() || it->second >= groups.size())
    throw PatternError("no such group: '" + name + "'");
  return groups[it->second];
}

std::optional<Match> find_match(const std::string& pattern, const std::string& text,
                                Anchor anchor, const MatchLimits& limits) {
  // Holding the shared_ptr keeps the code alive through the reads below, even if the cache evicts
  // it meanwhile.
  std::shared_ptr<const Compiled> compiled = cache().get(pattern);
  auto data = run(*compiled, pattern, text, anchor, limits);
  if (!data) return std::nullopt;
  Match m;
  m.names = compiled->names;
  uint32_t count = pcre2_get_ovector_count(data.get());
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  uint32_t captures = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  // Slot 0 is the whole match, hence `<=`. For `(\d+)(x)?` on "42", captures is 2: slots 0 and 1
  // hold offsets 0 and 2, and slot 2 is unset but still gets an empty entry, so indexes equal
  // group numbers.
  for (uint32_t i = 0; i <= captures && i < count; ++i) {
    PCRE2_SIZE start = ovector[2 * i], end = ovector[2 * i + 1];
    // `\K` inside a lookahead can put the start past the end; the subtraction would then wrap
    // around.
    if (start == PCRE2_UNSET || end < start) m.groups.emplace_back();
    else m.groups.emplace_back(text.substr(start, end - start));
  }
  return m;
}

void check_pattern(const std::string& pattern) { cache().get(pattern); }

bool match_start(const std::string& pattern, const std::string& text, const MatchLimits& limits) {
  // The temporary shared_ptr lives until the full expression ends, so the code outlasts run().
  return run(*cache().get(pattern), pattern, text, Anchor::kStart, limits) != nullptr;
}

bool search(const std::string& pattern, const std::string& text, const MatchLimits& limits) {
  return run(*cache().get(pattern), pattern, text, Anchor::kNone, limits) != nullptr;
}

}  // namespace host
