// Zeroing of secrets before their memory is released or reused.
//
// Writes through a volatile pointer so the compiler cannot drop the stores as dead.
// Internal to the tunnel cryptography; callable from any thread.
#pragma once

#include <cstddef>

void ktlWipe(void* data, size_t length);
