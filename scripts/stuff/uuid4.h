// Identifiers of new notifications and contact groups: the canonical text of a random
// version-4 UUID (36 lower-case characters, 8-4-4-4-12), from getrandom(2). Throws
// std::system_error when the system has no randomness to give.
#pragma once

#include <string>

namespace alerttool {

std::string new_uuid4();

}  // namespace alerttool
