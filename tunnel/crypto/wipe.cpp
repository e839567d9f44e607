#include "tunnel/crypto/wipe.h"

void ktlWipe(void* data, size_t length) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) p[i] = 0;
}
