// Running a program from an argument vector, without a shell, and collecting what it prints.
// For commands whose arguments carry outside text (share names, host names): each argument
// reaches the program exactly as given and no character of it is interpreted.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Output past this is read and dropped, so a runaway program cannot exhaust memory.
constexpr size_t kRunOutputMax = 64 * 1024;

// Runs argv[0] (looked up in PATH when it holds no "/") with argv[1..] and the agent's
// environment, standard input from /dev/null, standard output and error together into `output`
// (when not null). Waits for the end; with `timeoutSeconds` > 0 the program is killed once that
// time has passed. True when the program was started and has ended: `exitStatus` (when not null)
// is its exit status, or 128 + the signal number that ended it. False (logged) when it could not
// be started or argv is empty.
bool RunCommandArgv(const std::vector<std::string>& argv, int* exitStatus, std::string* output,
                    int timeoutSeconds = 0);

// The argument vector as one line for the log: arguments separated by spaces, each one that is
// empty or holds a space, quote or backslash put in single quotes.
std::string ArgvForLog(const std::vector<std::string>& argv);
