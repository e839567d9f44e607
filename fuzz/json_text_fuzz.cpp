// The JSON text writer, as a round trip over request bodies (the seeds are the JSON-RPC
// request fuzzer's): the first byte picks the string mode, the rest is read as JSON. Every
// value read must be written as text that reads back to the same value, reals bit for bit,
// and a value without reals must be written exactly as jsoncpp's compact writer writes it.
// The reading is the tree's one bounded reader (jsontext::read), on a thread with the
// smallest stack a program gives a reader (the meter daemons' 64 KiB).
#include <json/json.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json_read.h"
#include "common/json_text.h"
#include "fuzz/fuzz_support.h"

namespace {

bool read(const std::string& text, Json::Value* out) {
  if (!jsontext::read(text, out)) return false;
  if (jsontext::nesting_depth(text) > jsontext::kMaxDepth) std::abort();
  return true;
}

bool has_real(const Json::Value& v) {
  if (v.isDouble()) return true;
  if (v.isArray() || v.isObject())
    for (const Json::Value& m : v)
      if (has_real(m)) return true;
  return false;
}

bool same(const Json::Value& a, const Json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::realValue: {
      const double x = a.asDouble(), y = b.asDouble();
      if (std::isnan(x)) return std::isnan(y);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::arrayValue:
    case Json::objectValue: {
      if (a.size() != b.size()) return false;
      if (a.isArray()) {
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
          if (!same(a[i], b[i])) return false;
        return true;
      }
      for (auto it = a.begin(); it != a.end(); ++it) {
        const std::string key = it.name();
        const Json::Value* other = b.find(key.data(), key.data() + key.size());
        if (!other || !same(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF). Escaping other
// bytes as \uXXXX is lossy (U+FFFD), in jsoncpp's writer as in ours.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    int n = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : -1;
    if (n < 0 || end - p <= n) return n == 0;
    unsigned cp = n == 0 ? c : c & (0x3F >> n);
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += n + 1;
  }
  return true;
}

bool all_texts_utf8(const Json::Value& v) {
  if (v.isString()) {
    const char* b = nullptr;
    const char* e = nullptr;
    return !v.getString(&b, &e) || valid_utf8(std::string(b, e));
  }
  if (v.isObject())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!valid_utf8(it.name()) || !all_texts_utf8(*it)) return false;
  if (v.isArray())
    for (const Json::Value& m : v)
      if (!all_texts_utf8(m)) return false;
  return true;
}

void check(const uint8_t* data, size_t size) {
  jsontext::Options options;
  options.emit_utf8 = (data[0] & 1) != 0;
  Json::Value v;
  if (!read(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &v)) return;
  const std::string text = jsontext::write(v, options);
  if (options.emit_utf8 || all_texts_utf8(v)) {
    Json::Value back;
    if (!read(text, &back) || !same(v, back)) std::abort();
  }
  if (!has_real(v)) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = options.emit_utf8;
    if (text != Json::writeString(b, v)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::on_production_stack(64 * 1024, [&] { check(data, size); });
  return 0;
}
