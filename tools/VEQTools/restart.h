// Restarting the running agent: through the service manager when it runs as a service, otherwise
// by stopping it and starting it again with its command line, working directory and environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct AgentProcess {
  pid_t pid = 0;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string workdir;
  std::string unit;  // the service unit when the agent runs under the service manager
};

// The running VEQAgent that keeps its files under the same VEQ_ROOT as this process.
bool FindRunningAgent(AgentProcess* agent);
// Stops the agent (SIGTERM, waits up to `stopSeconds`) and starts it again detached; the new
// process id lands in `newPid`.
bool RestartAgent(const AgentProcess& agent, int stopSeconds, pid_t* newPid);
