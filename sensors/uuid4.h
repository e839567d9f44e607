// Random version-4 UUIDs in canonical text form (36 characters, lower-case hexadecimal in
// groups of 8, 4, 4, 4 and 12): sensor ids and read-job ids. Thread-safe.
#pragma once

#include <string>

namespace sensors {

std::string new_uuid4();

}  // namespace sensors
