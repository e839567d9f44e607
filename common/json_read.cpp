#include "common/json_read.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace jsontext {

int nesting_depth(const std::string& text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

Json::CharReaderBuilder builder(const ReadOptions& options) {
  Json::CharReaderBuilder b;
  b["collectComments"] = false;
  b["allowComments"] = options.allow_comments;
  b["failIfExtra"] = true;
  b["allowSpecialFloats"] = true;
  // A second guard, never reached after the scan in read().
  b["stackLimit"] = options.max_depth + 2;
  return b;
}

}  // namespace

bool read(const std::string& text, Json::Value* out, std::string* errors,
          const ReadOptions& options) {
  // Comments may hold quotes and brackets; the scan reads them as text, which can only
  // count deeper than the truth: a refusal, never a recursion past the limit.
  if (nesting_depth(text, options.max_depth) > options.max_depth) {
    if (errors)
      *errors = "nested deeper than " + std::to_string(options.max_depth) + " levels";
    return false;
  }
  std::unique_ptr<Json::CharReader> reader;
  if (options.max_depth == kMaxDepth) {
    // A builder fills a settings tree of a dozen members, several times the work of
    // reading a short request: the two of the usual limit are built once and only read
    // after that, which any number of threads may do at once.
    static const Json::CharReaderBuilder plain = builder(ReadOptions{kMaxDepth, false});
    static const Json::CharReaderBuilder commented = builder(ReadOptions{kMaxDepth, true});
    reader.reset((options.allow_comments ? commented : plain).newCharReader());
  } else {
    reader.reset(builder(options).newCharReader());
  }
  std::string errs;
  try {
    const bool ok = reader->parse(text.data(), text.data() + text.size(), out, &errs);
    if (!ok && errors) *errors = errs;
    return ok;
  } catch (const std::exception& e) {  // jsoncpp throws, rather than fails, at its limit
    if (errors) *errors = e.what();
    return false;
  }
}

}  // namespace jsontext
