// Appliance host names as the agent accepts them for a reset onto another appliance.
#pragma once

#include <stddef.h>

constexpr size_t kHostNameMax = 253;

// True for a non-empty name of letters, digits, ".", "-", "_", ":" (IPv6) and "[", "]", at
// most 253 characters: nothing that could end a configuration line or reach a shell.
bool IsAcceptableHostName(const char* host);
