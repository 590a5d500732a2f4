// The agent information string that the connect message carries: agent version, operating
// system, architecture, host name and the type, IPv4 address and MAC address of each network
// interface that has a MAC address.
#pragma once

#include <stddef.h>

#include "base/version.h"

// Agent version, as the agent information reports it.
constexpr const char kAgentInfoVersion[] = VEQ_AGENT_VERSION;
// The architecture the agent was built for, as the connect message names it: the appliance
// tells the agent builds of a fleet apart by it.
#if defined(__aarch64__)
constexpr const char kAgentInfoArch[] = "arm64";
#else
constexpr const char kAgentInfoArch[] = "x86_64";
#endif

// Fills `buffer` (of `size` bytes; the link passes 2048) with
// "ver=...&os=...&arch=...&host=...&nictype=...&ip=...&mac=...", cut at size - 2 characters and
// always terminated. Builds the network report afresh at every call.
void GetAgentInfo(char* buffer, size_t size);

// Fills three buffers of at least `length` + 1 bytes with comma-separated lists over the
// interfaces that have a MAC address, in service order: type letters, MAC addresses and first
// IPv4 addresses ("0.0.0.0" for none). Each list is cut at `length` characters and terminated.
void GetNicInfo(char* types, char* macs, char* ips, size_t length);
