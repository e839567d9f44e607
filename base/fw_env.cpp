/*
 * Runs the tool through execute_cmd and cuts the value out of its joined output and error text; a
 * tool that cannot be started comes back as code 127 and throws as well.
 */
#include "base/fw_env.h"

#include "base/execute_cmd.h"
#include "base/sudo_prefix.h"
#include "common/syspaths.h"

namespace host {

std::string fw_printenv(const std::string& variable) {
  const CmdResult r = execute_cmd(with_sudo({syspaths::path(FW_PRINTENV_PATH), variable}));
  const std::string prefix = variable + "=";
  if (r.code != 0 || r.output.compare(0, prefix.size(), prefix) != 0) throw FwEnvError(r.output);
  std::string value = r.output.substr(prefix.size());
  // The line feed that ends the tool's line.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

}  // namespace host
