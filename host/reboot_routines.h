// RebootRoutines: reboots the controller. do_reboot() runs the program named by the
// environment variable CTL_REBOOT_CMD (blank-separated words, argv-style; tests and local
// runs give a recorder), else "/sbin/reboot" behind the privilege prefix. Under a CTL_ROOT
// without CTL_REBOOT_CMD the machine is never rebooted: the call is logged and refused.
// Returns the program's exit status; throws std::runtime_error when refused.
#pragma once

namespace host {

class RebootRoutines {
 public:
  static constexpr const char* REBOOT_PATH = "/sbin/reboot";
  int do_reboot();
};

}  // namespace host
