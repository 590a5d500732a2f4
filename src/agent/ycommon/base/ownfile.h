// The agent's own files in folders others can write to, opened without a word to the log (the
// log itself opens its file with them; files/safefile.h wraps them with log lines).
//
// The shared user data folder (sticky, writable by everyone) and /tmp hold the agent's files
// beside those of local users, who may plant anything at the agent's names before the agent
// makes them. There a file is the agent's own only when it is a regular file with one name,
// owned by the effective uid (root for the agent, the user for the alert application), that
// neither its group nor others may write. Anything else at such a name is put away: removed,
// or, for a folder that is not empty, renamed aside to "<name>.refused.XXXXXX".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

bool IsOwnFile(const struct stat& st);
// What `st` is, for a log line ("a link", "a folder", "a file of uid 65534", ...).
std::string DescribeForeign(const struct stat& st);

// Opens the agent's own file `path` in such a folder (flags as for open(2); O_NOFOLLOW and
// O_CLOEXEC are added). Whatever else stands at the name is never opened but put away, and its
// description goes to `putAway` (when given); with O_CREAT the file is then made anew (O_EXCL,
// or a fresh temporary file renamed over the name, so nobody wins a race for it). With O_CREAT
// and O_TRUNC the file is always made anew that way, never truncated in place. Without O_CREAT
// nothing is made: -1 with ENOENT once it is put away. It logs nothing, so that the log
// itself can use it; -1 with errno on failure.
int OpenOwnFile(const char* path, int flags, mode_t mode, std::string* putAway);
// Puts away whatever stands at `name` in the open folder `dirFd` (a file or link removed, a folder
// removed or, when not empty, renamed aside), adding what it was to `putAway`; never looks
// inside it. True when nothing stands there any more. Logs nothing.
bool PutAwayAt(int dirFd, const char* name, std::string* putAway);
// Puts away whatever stands at `path` unless it is the agent's own file or nothing, adding what
// it was to `putAway`. True when `path` now holds the agent's own file or nothing. Logs nothing.
bool ClearForeign(const char* path, std::string* putAway);

// How often the agent makes its own file anew against someone who keeps planting things at its
// name: each round is a few system calls, and a local user racing them wins rarely.
constexpr int kOwnAttempts = 8;
// `path` as the folder part shown in log lines (up to and with its last "/", or "") and the
// file's name inside it.
void SplitFolderAndName(const char* path, std::string* prefix, std::string* name);
// The folder `prefix` names ("" for the current one), opened for *at calls; -1 with errno.
int OpenFolder(const std::string& prefix);
// Creates a new file "<name>.XXXXXX" inside `dir` (the name cut so that the whole fits in a
// folder entry), opened with `access` (O_WRONLY, O_RDWR, O_APPEND), and returns its descriptor,
// with its name in `chosen`; -1 with errno on failure.
int CreateUniqueAt(int dir, const std::string& name, mode_t mode, std::string* chosen, int access);
// Puts away what `st` describes at `name` inside `dir`: removed, or a folder that is not empty
// renamed aside (never replacing anything). Appends what was done to `note`.
bool PutAway(int dir, const char* name, const struct stat& st, std::string* note);
