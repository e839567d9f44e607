// The tunnel's key files: the PEM reader (comment lines, markers, base64 body) and the RSA
// key import of the DER it yields, as the client reads its SecretKey file. The first byte
// chooses the input's kind: 0 a key file, 1 a private key in DER, 2 a public key in DER
// (the form the authorization daemon hands the server).
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/pem.h"
#include "tunnel/crypto/ktl_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 3;
  std::vector<unsigned char> der(data + 1, data + size);
  if (kind == 0) {
    std::vector<unsigned char> text(der);
    der.clear();
    FILE* f = text.empty() ? nullptr : fmemopen(text.data(), text.size(), "r");
    if (!f) return 0;
    const bool read = readPemBlock(f, der, kRsaKeyBegin, kRsaKeyEnd);
    fclose(f);
    if (!read) return 0;
  }
  auto auth = createHostAuth("rsa");
  if (!auth) std::abort();
  const int length = static_cast<int>(der.size());
  if (kind == 2) {
    auth->importPublicKey(der.data(), length);
  } else if (auth->importPrivateKey(der.data(), length)) {
    // A key that imports must also sign: the client signs its handshake with it.
    auth->hashReset();
    auth->hashUpdate(der.data(), length);
    const int k = auth->signHash(nullptr, 0);
    if (k > 0 && k <= 512) {  // up to 4096-bit keys: larger ones only cost time
      std::vector<uint8_t> signature(static_cast<size_t>(k));
      auth->signHash(signature.data(), k);
    }
  }
  return 0;
}
