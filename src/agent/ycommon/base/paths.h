// Where the agent keeps its files: the fixed folders, prefixed with the environment variable
// VEQ_ROOT when it is set (tests and side-by-side runs), and the load-testing instance's own data
// folder. Only names: nothing here creates a folder or logs (files/dirs.h makes the folders).
#pragma once

#include <string>

// "/Library/Application Support" or VEQ_ROOT + that.
std::string SupportRoot();
// A fixed absolute path (for example "/var/yelk/yagentd") with VEQ_ROOT in front when set.
std::string RootedPath(const char* absolutePath);
// The program folder, ending in "/".
std::string InstalledDir();
// The ordinary application data folder, ending in "/".
std::string OrdinaryAppDataDirName();
// The application data folder this instance uses, ending in "/": the ordinary one, or
// "<ordinary>-LTX-<n>/" for load-testing instance n (base/loadtesting.h).
std::string AppDataDirName();
// The whole number in the environment variable `name` when it lies in [min, max], else
// `fallback`. The test settings (VEQ_TEST_*) that shorten the agent's waits are read with it.
long EnvironmentNumber(const char* name, long min, long max, long fallback);
