// Fixed paths and loopback ports of the system, relocatable for tests and local runs.
//
// Every fixed path of the system ("/mnt/config/...", "/tmp/...", "/home/qx/...",
// "/proc/leds/...") is spelled once as a constant and turned into the path to use by
// syspaths::path(). The environment variable CTL_ROOT, when set, names a folder that is
// put in front of every such path; unset, the real paths are used. Ports work the same
// way: CTL_PORT_<NAME> (for example CTL_PORT_CONFSTORE) overrides a default port.
//
// Thread-safe. set_root() is meant for test set-up, before the code under test runs.
#pragma once

#include <string>

namespace syspaths {

// `abs` must start with '/'. Returns root + abs.
std::string path(const std::string& abs);

// The root in force ("" for the real file system).
std::string root();

// Overrides CTL_ROOT for this process; "" goes back to the real paths.
void set_root(const std::string& root);

// The port to use for the service `name`: CTL_PORT_<name> when it holds a number in
// 1..65535, `def` otherwise. set_port() overrides it for this process (0 removes the override).
int port(const std::string& name, int def);
void set_port(const std::string& name, int value);

}  // namespace syspaths
