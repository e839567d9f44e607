// The process's random source: /dev/urandom.
//
// readRandom fills the whole buffer or fails: it reads until `length` bytes have arrived
// (retrying short reads and EINTR) and returns length, or -1 when the device cannot be
// opened or a read fails or ends. Callers treat -1 as the end of what they were doing;
// they never use a partly filled buffer. The descriptor is opened on first use (again on
// the next call after a failed open) and kept for the life of the process, close-on-exec.
// Thread-safe.
#pragma once

#include <cstdint>

int readRandom(uint8_t* buffer, int length);

// Test seam: replaces the source for this process (null restores /dev/urandom). The
// replacement has readRandom's contract. Not for production code.
using KtlRandomSource = int (*)(uint8_t* buffer, int length);
void setRandomSourceForTesting(KtlRandomSource source);
