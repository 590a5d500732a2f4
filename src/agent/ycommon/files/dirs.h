// The agent's fixed directories, made when missing (their names are in base/paths.h). A new
// load-testing instance's data folder starts with copies of the ordinary folder's configuration.
#pragma once

#include <string>

#include "base/paths.h"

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

// The same as std::string, for C++ callers (InstalledDir is in base/paths.h).
std::string AppDataDir();
std::string UserDataDir();
