// For metersim's own tests: one request/answer exchange with a line loop, from the test's
// end of a pseudo-terminal pair (tests/support/test_pty.h).
#pragma once

#include <poll.h>
#include <unistd.h>

#include "standins/metersim/sim_make.h"

namespace metersim {

// Writes `request` and collects the answer until `most` bytes came or the line is quiet
// for 300 ms.
inline Bytes ExchangeOn(int fd, const Bytes& request, size_t most) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return Bytes();
  Bytes got;
  struct pollfd p = {fd, POLLIN, 0};
  while (got.size() < most && poll(&p, 1, 300) > 0) {
    uint8_t buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

}  // namespace metersim
