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

// The user data directory's mode once the alert application, running as the logged-in user,
// writes its answers there: writable for everyone and sticky (as /tmp), so a user can add files
// but not remove or replace the agent's own.
constexpr unsigned kUserDataDirMode = 01777;
// Creates the user data directory when missing and gives it kUserDataDirMode (never through a
// link). False, logged, when that fails.
bool MakeUserDataDirShared();

// Checks the user data folder at the agent's start and repairs it, with a log line for each
// repair: a folder owned by root (owner and group), and once it is shared with the alert
// application (writable by group or others) exactly kUserDataDirMode, so that no user can remove
// or replace another's files there. A link or anything but a folder at its name is removed and
// the folder made anew. Only root repairs; anyone else only logs. False when it is still wrong.
bool PrepareUserDataDir();

// The same as std::string, for C++ callers.
std::string InstalledDir();
std::string AppDataDir();
std::string UserDataDir();
