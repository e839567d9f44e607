// The central-server connection's frame decoder over a stream of bytes from the server.
// The first byte gives the size of the pieces the rest arrives in (1..256), as reads of a
// socket would cut it. The decoder must hand out the same messages, or fail alike, whether
// the stream comes whole or in pieces; fail only with FrameError; hand out only lists with
// a text first; and every message it hands out must frame again to one that decodes to
// itself.
#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "services/kv_protocol/protocol.h"

namespace {

// The messages of `bytes` fed in pieces of `piece` bytes; `failed` set on a FrameError.
std::vector<Json::Value> decode(const char* bytes, size_t size, size_t piece, bool* failed) {
  kv_protocol::FrameDecoder decoder;
  std::vector<Json::Value> out;
  *failed = false;
  try {
    for (size_t at = 0; at < size; at += piece) {
      std::vector<Json::Value> got = decoder.feed(bytes + at, std::min(piece, size - at));
      out.insert(out.end(), got.begin(), got.end());
    }
  } catch (const kv_protocol::FrameError&) {
    *failed = true;
  }
  return out;
}

void check(const uint8_t* data, size_t size) {
  const size_t piece = size_t{data[0]} + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  --size;

  bool whole_failed = false, pieces_failed = false;
  const std::vector<Json::Value> whole = decode(bytes, size, size ? size : 1, &whole_failed);
  const std::vector<Json::Value> pieces = decode(bytes, size, piece, &pieces_failed);
  if (whole_failed != pieces_failed) std::abort();
  if (!whole_failed && whole != pieces) std::abort();

  for (const Json::Value& m : pieces) {
    if (!m.isArray() || m.empty() || !m[0].isString()) std::abort();
    const std::string frame = kv_protocol::encode_message(m);
    kv_protocol::FrameDecoder again;
    std::vector<Json::Value> back;
    try {
      back = again.feed(frame.data(), frame.size());
    } catch (const kv_protocol::FrameError&) {
      // A message near the bound may frame longer than the bound once re-encoded.
      if (frame.size() > kv_protocol::kMaxFrame) continue;
      std::abort();
    }
    if (back.size() != 1 || back[0] != m) std::abort();
  }
}

}  // namespace

// The client decodes on its connection thread, a SmallThread of the default stack.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::on_production_stack(host::SmallThread::kStackBytes, [&] { check(data, size); });
  return 0;
}
