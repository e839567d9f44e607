// The one JSON reader of the tree for text from outside: frames of the central server,
// JSON-RPC requests and replies, stored jobs, configuration files and replies of the
// monitor's services.
//
// jsoncpp's reader recurses once per nesting level and its own limit (1000 levels) lies far
// past what a 64 KiB or 256 KiB thread stack holds: a small frame of deeply nested lists
// ends the process. read() first measures the nesting with a flat scan of the text and
// refuses anything deeper than the limit before jsoncpp's recursion starts, so no reader,
// copy, comparison or writer of what it hands out ever goes deeper than the limit.
//
// Pure functions; safe from any thread. They never throw (std::bad_alloc aside).
#pragma once

#include <json/value.h>

#include <string>

namespace jsontext {

// The deepest JSON any peer or file of the system sends or keeps: every map or list counts
// one level, the outermost included, scalars none. The deepest real document is the
// configuration tree (at most 64 levels), which a JSON-RPC write carries inside its request
// object and parameter list; the rest of the limit is room to spare.
constexpr int kMaxDepth = 72;

struct ReadOptions {
  int max_depth = kMaxDepth;
  // Comments in the text (/* */ and //), which the configuration files of the daemons carry.
  bool allow_comments = false;
};

// The container nesting of `text` as kMaxDepth counts it (brackets inside strings do not
// count), but at most `limit` + 1: the scan stops there. Any text, valid JSON or not.
int nesting_depth(const std::string& text, int limit = kMaxDepth);

// Reads one JSON value (any kind, NaN, Infinity and -Infinity included, as the monitor's
// peers write them) from the whole of `text`; nothing but white space may follow it.
// False, with the reason in `*errors` when given, for text that is not JSON or is nested
// deeper than options.max_depth; `*out` is then unspecified.
bool read(const std::string& text, Json::Value* out, std::string* errors = nullptr,
          const ReadOptions& options = ReadOptions());

}  // namespace jsontext
