/*
 * Turns one command line into the next refresh flag and reports the row to mark through a
 * callback, keeping no state itself.
 */
#include "services/agentx/agentx_commands.h"

#include <algorithm>

namespace agentx {

int apply_update_command(const std::string& line, int flag,
                         const std::function<void(const std::string&)>& mark) {
  const size_t blank = line.find(' ');
  const std::string command = line.substr(0, blank);
  std::string alias;
  if (blank != std::string::npos) {
    const size_t next = line.find(' ', blank + 1);
    alias = line.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
  }
  if (command == "all") return FLAG_UPDATE_ALL;
  // A pending full refresh needs no row marks.
  if (command != "sensor" || flag == FLAG_UPDATE_ALL) return flag;
  mark(alias);
  // Taking the maximum keeps a weaker command from lowering a stronger pending refresh.
  return std::max(flag, alias == CONTROLLER_ALIAS ? FLAG_UPDATE_CNT_STATE : FLAG_UPDATE_VALUES);
}

std::string flag_text(int flag) { return flag == FLAG_NONE ? "None" : std::to_string(flag); }

}  // namespace agentx
