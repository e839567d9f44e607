// The authorization daemon's replies to one key request, read as the client's worker reads
// them: the input is the daemon's byte stream, a lookup reply frame then a key reply frame
// (8-byte header: u32 magic, u16 length, u16 type, host order; then the payload). Each
// payload is handed over in a buffer of exactly its length, so a read past it shows. A
// completed request holds either no key (ok 0, no answer) or an answer of u32 lookup value,
// u32 key length and exactly the key bytes of the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tunnel/auth_client.h"

namespace {

// The next frame of the stream, or false where the worker would drop the connection.
bool nextFrame(const uint8_t*& data, size_t& size, int maxPayload, uint16_t wantedType,
               std::unique_ptr<uint8_t[]>& payload, int& n) {
  if (size < 8) return false;
  uint16_t type = 0;
  n = KTLAuthClient::ParseFrameHeader(data, maxPayload, type);
  data += 8;
  size -= 8;
  if (n < 0) return false;
  if (n > maxPayload) std::abort();
  if (static_cast<size_t>(n) > size) return false;
  payload.reset(new uint8_t[n]);
  memcpy(payload.get(), data, static_cast<size_t>(n));
  data += n;
  size -= static_cast<size_t>(n);
  return type == wantedType;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> lookup, reply;
  int n = 0;
  if (!nextFrame(data, size, KTLAuthClient::kLookupReplyMax, 6, lookup, n)) return 0;
  const uint32_t value = KTLAuthClient::LookupValue(lookup.get(), n);
  if (value == 0) return 0;
  if (!nextFrame(data, size, KTLAuthClient::kKeyReplyMax, 2, reply, n)) return 0;

  auto* r = static_cast<KTLAuthRequest*>(calloc(1, sizeof(KTLAuthRequest)));
  if (!r) return 0;
  KTLAuthClient::TakeKeyReply(r, value, reply.get(), n);
  if (r->ok == 0) {
    if (r->answer || r->answerSize != 0 || n > 8) std::abort();
  } else {
    if (!r->answer || r->answerSize != static_cast<uint32_t>(n) || n <= 8) std::abort();
    uint32_t storedValue, keyLength;
    memcpy(&storedValue, r->answer, 4);
    memcpy(&keyLength, r->answer + 4, 4);
    if (storedValue != value || keyLength + 8 != r->answerSize) std::abort();
    if (memcmp(r->answer + 8, reply.get() + 8, keyLength) != 0) std::abort();
  }
  freeAuthRequest(r);
  return 0;
}
