// tunnelclient: keeps one authenticated, encrypted session with a tunnel server.
#include <signal.h>

#include <cstdio>

#include "tunnel/connection_manager.h"
#include "tunnel/program.h"

int main(int, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  prepareTerminationSignals();
  int status = 1;
  {
    KTLConnectionManager manager(KTL_ROLE_CLIENT);
    uint8_t mac[6] = {};
    // The interface is only consulted when no address was given with -M.
    if (!hasMacOption(argv) && !readInterfaceMac("eth0", mac)) {
      fprintf(stderr, "Cannot get MAC address\n");
      return 1;
    }
    if (!manager.parseArguments(argv, parseMacOption)) return 1;
    macOptionValue(mac);
    manager.setLocalIdentity(1, 6, mac);
    status = runUntilTerminated(manager);
  }
  return status;
}
