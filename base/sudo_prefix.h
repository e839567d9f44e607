// The privilege prefix put in front of commands that need root on the controller
// ("/usr/bin/sudo"). The environment variable CTL_SUDO replaces it: unset gives
// "/usr/bin/sudo"; set and empty gives no prefix (tests and local runs as one user);
// any other value gives its blank-separated words (for example "/usr/bin/sudo -n").
//
// Thread-safe as long as nobody changes the environment meanwhile.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace host {

constexpr const char* SUDO_PATH = "/usr/bin/sudo";

inline std::vector<std::string> sudo_prefix() {
  const char* env = std::getenv("CTL_SUDO");
  if (env == nullptr) return {SUDO_PATH};
  std::vector<std::string> words;
  std::istringstream in(env);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// `command` with the privilege prefix in front.
inline std::vector<std::string> with_sudo(const std::vector<std::string>& command) {
  std::vector<std::string> out = sudo_prefix();
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

}  // namespace host
