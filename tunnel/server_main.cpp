// tunnelserver: the server role of the same engine, serving many clients over UDP and
// checking them through the local authorization daemon. Used to try and test the client.
#include <signal.h>

#include <cstdio>

#include "tunnel/connection_manager.h"
#include "tunnel/program.h"

int main(int, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  prepareTerminationSignals();
  int status = 1;
  {
    KTLConnectionManager manager(KTL_ROLE_SERVER);
    if (!manager.parseArguments(argv, nullptr)) return 1;
    status = runUntilTerminated(manager);
  }
  return status;
}
