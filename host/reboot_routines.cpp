/*
 * Chooses the reboot command, runs it and reports its exit status.
 */
#include "host/reboot_routines.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/execute_cmd.h"
#include "base/logging.h"
#include "base/sudo_prefix.h"
#include "common/syspaths.h"

namespace host {

int RebootRoutines::do_reboot() {
  log::Logger& logger = log::get_logger("monitor");
  std::vector<std::string> argv;
  const char* cmd = std::getenv("CTL_REBOOT_CMD");
  // A variable that is set but empty counts as unset.
  if (cmd && *cmd) {
    // Words are split at white space only and quotes have no meaning: a "b c" gives three words.
    std::istringstream in(cmd);
    for (std::string w; in >> w;) argv.push_back(w);
  } else {
    if (!syspaths::root().empty()) {
      logger.error("reboot refused: a relocated root without CTL_REBOOT_CMD");
      throw std::runtime_error("reboot refused under a relocated root");
    }
    argv = with_sudo({REBOOT_PATH});
  }
  logger.warning("rebooting the controller");
  // A non-zero status is logged and returned rather than thrown.
  CmdResult r = execute_cmd(argv);
  if (r.code != 0) logger.error("reboot failed: " + r.output);
  return r.code;
}

}  // namespace host
