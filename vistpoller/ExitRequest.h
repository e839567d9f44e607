// How the daemon ends itself from inside a pass (a configuration it cannot read, a staging
// folder it cannot open, bad syntax): requestExit throws an ExitRequest that unwinds to
// VistPoller::main, which releases the drivers' lock files and returns the status as the
// process's exit status. std::exit would skip the destructors on the way, and with them the
// download lock that other programs wait on.
//
// Like stopreq::Stopped it is not a std::exception, so the handlers of protocol errors let
// it pass. The daemon's one thread.
#pragma once

struct ExitRequest {
  int status;
};

[[noreturn]] inline void requestExit(int status) { throw ExitRequest{status}; }
