// The agent's fixed directories. Every absolute path the agent keeps its own files under is
// prefixed with the environment variable VEQ_ROOT when it is set (tests and side-by-side runs).
#pragma once

#include <string>

// "/Library/Application Support" or VEQ_ROOT + that.
std::string SupportRoot();
// A fixed absolute path (for example "/var/yelk/yagentd") with VEQ_ROOT in front when set.
std::string RootedPath(const char* absolutePath);
// The whole number in the environment variable `name` when it lies in [min, max], else
// `fallback`. The test settings (VEQ_TEST_*) that shorten the agent's waits are read with it.
long EnvironmentNumber(const char* name, long min, long max, long fallback);

// Newly allocated paths ending in "/"; the caller frees them with free().
char* GetInstalledPath(bool change);
char* GetAppDataPath();
char* GetUserDataPath();

// The same as std::string, for C++ callers.
std::string InstalledDir();
std::string AppDataDir();
std::string UserDataDir();
