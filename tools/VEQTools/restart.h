// Restarting the running agent: through its service unit when the service manager started it,
// otherwise by stopping it and starting the installed program again, with the agent's own fixed
// command line and a clean environment. Only root's process of the installed program counts as
// the agent: a program of another user that is merely called VEQAgent is never touched.
#pragma once

#include <sys/types.h>

// The unit the package installs; the only one ever restarted.
constexpr char kAgentUnit[] = "veqagent.service";

struct AgentProcess {
  pid_t pid = 0;
  bool service = false;  // started by the service manager as kAgentUnit
};

// The running agent: a process of root (real and effective uid 0) whose program is the installed
// program directory's VEQAgent. Every other process named VEQAgent is left alone (and logged,
// with `report`).
bool FindRunningAgent(AgentProcess* agent, bool report = true);
// Stops the agent (SIGTERM, waits up to `stopSeconds`) and starts the installed program again
// detached, in "/", with a clean environment; the new process id lands in `newPid`.
bool RestartAgent(const AgentProcess& agent, int stopSeconds, pid_t* newPid);
