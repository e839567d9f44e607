// Perl-style patterns (PCRE2) with the matching rules the monitor's modules rely on.
//
// Patterns are written in Python's `re` dialect: match_start() is anchored at the start
// only (re.match), `\Z` means the very end of the text (translated to PCRE2's `\z`; `$`
// also matches before a final newline, as there), and `(?P<name>...)` names a group.
// Patterns and texts are UTF-8; \d, \w and \s are ASCII classes. A text that is not valid
// UTF-8 is matched only where it is valid.
//
// Compiled patterns are kept in a bounded, thread-safe cache because the same few patterns
// are matched on every message. All functions are safe from any thread.
//
// Failures: an invalid pattern throws PatternError with PCRE2's message and offset. A match
// that exceeds the given limits throws MatchLimitError (a PatternError): the text is
// treated as not matched and the caller learns why. Patterns that come from outside (a
// JSON-RPC caller, a configuration record) are matched with kCallerLimits so that one of
// them cannot hold a thread for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MatchLimitError : public PatternError {
 public:
  using PatternError::PatternError;
};

// PCRE2's match limit (steps of the matcher) and depth limit (backtracking depth);
// 0 keeps PCRE2's own default (ten million for both).
struct MatchLimits {
  std::uint32_t match = 0;
  std::uint32_t depth = 0;
};

// For patterns that a caller outside the process supplies.
constexpr MatchLimits kCallerLimits{100000, 10000};

// Compiles `pattern` (into the cache); throws PatternError when it is invalid.
void check_pattern(const std::string& pattern);

// True when `pattern` matches at the start of `text` (not necessarily up to its end).
bool match_start(const std::string& pattern, const std::string& text,
                 const MatchLimits& limits = {});

// True when `pattern` matches anywhere in `text`.
bool search(const std::string& pattern, const std::string& text, const MatchLimits& limits = {});

// The groups of one match. groups[0] is the whole match; a group that took no part in the
// match is an empty optional.
struct Match {
  std::vector<std::optional<std::string>> groups;
  std::map<std::string, std::size_t> names;  // group name -> index into groups

  // The group called `name`; throws PatternError when the pattern has no such group.
  const std::optional<std::string>& group(const std::string& name) const;
};

enum class Anchor { kStart, kNone };

// The first match of `pattern` in `text` (at the start only for Anchor::kStart), or nothing.
std::optional<Match> find_match(const std::string& pattern, const std::string& text,
                                Anchor anchor, const MatchLimits& limits = {});

// The pattern as PCRE2 gets it (every unescaped `\Z` becomes `\z`). Exposed for tests.
std::string translate_pattern(const std::string& pattern);

// Number of compiled patterns the cache keeps at most.
constexpr std::size_t kPatternCacheSize = 256;

}  // namespace host
