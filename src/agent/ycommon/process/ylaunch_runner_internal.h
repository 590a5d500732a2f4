// Pieces of the launcher's platform part that tests check directly.
#pragma once

#include <stddef.h>

#include <string>

// A captured stream keeps at most this many bytes; the rest is read and dropped so that the
// child never stalls on a full pipe.
constexpr size_t kLaunchCaptureLimit = 16u << 20;

// The text handed to "/bin/sh -c": the command as one shell word, then the arguments.
std::string BuildShellCommandText(const std::string& resolvedCommand, const std::string& arguments);
// A command without "/" found in the install directory, then in `workdir`; else unchanged.
std::string ResolveLaunchCommand(const std::string& command, const std::string& workdir);
