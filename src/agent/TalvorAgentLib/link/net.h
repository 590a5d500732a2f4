// The local listener: a thread that holds the link port (kDefaultVeqPort) until one connection
// arrives, so that a second agent on the same machine sees the port taken and says so in its log.
#pragma once

#include <stdint.h>

#include "config/veqconfig.h"

constexpr uint16_t kAgentListenerPort = kDefaultVeqPort;

// Starts the detached listener thread; a thread that cannot be started is logged and the agent
// goes on without it.
void CreateAgentListener();
// Binds `port` on every interface, accepts and closes one connection. Returns 1 when it did,
// 0 when the host cannot be resolved or the socket cannot be set up.
int NetListener(const char* host, uint16_t port);
