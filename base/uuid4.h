// A random version-4 UUID in its canonical text form (36 lower-case hexadecimal characters in
// groups of 8-4-4-4-12), from getrandom(2): sensor ids, read-job ids, new notifications and
// contact groups. Any thread. Throws std::system_error when the system has no randomness to give.
#pragma once

#include <string>

namespace base {

std::string new_uuid4();

}  // namespace base
