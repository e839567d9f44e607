// The `agentxsvc` program: the SNMP AgentX sub-agent. One argument, the master agent's
// AgentX socket; update commands on standard input (see agentx_agent.h).
//
// Exit status 1 when it cannot start or its loop fails, 5 at its memory limit; otherwise
// it runs until a signal ends it. Logs go to standard error (level from CTL_LOG_LEVEL,
// default INFO).
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "services/agentx/agentx_agent.h"
#include "base/logging.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A stop is SIGTERM (or SIGKILL): it ends the sub-agent at once, also when the program that
  // started it left the signal ignored, which an executed program inherits.
  signal(SIGTERM, SIG_DFL);
  host::log::Logger& root = host::log::get_logger();
  root.add_handler(std::make_shared<host::log::StderrHandler>());
  int level = host::log::INFO;
  if (const char* env = std::getenv("CTL_LOG_LEVEL")) {
    const int l = host::log::level_from_name(env);
    if (l >= 0) level = l;
  }
  root.set_level(level);

  try {
    if (argc < 2) throw std::invalid_argument("usage: agentxsvc <AgentX socket>");
    agentx::SNMPAgentX agent(argv[1]);
    return agent.run();
  } catch (...) {
    root.exception("can't start agentx!");
    return agentx::SNMPAgentX::EXIT_FAILED;
  }
}
