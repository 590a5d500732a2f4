// The process folder: other programs and threads: starting a program and collecting its output
// (yrun.h, cmdoutput.h), the launcher that runs companion programs as root or in a user's session
// (ylaunch_*), the worker thread and the loading of plugin libraries (sharedlib.h).
//
// The one way the agent starts another program, and the ways of using it that the agent needs:
// the process launcher (ylaunch_client) runs companion programs through "/bin/sh -c" on top of
// RunProcess; RunCommandArgv runs a program from an argument vector, without a shell, for
// arguments that carry outside text (share names, host names); ReadCommandOutput reads what a
// system command prints (users, uptime, loginctl).
//
// Everything the child needs (argument vector, program path, environment, descriptors) is built
// before fork; the child then calls only async-signal-safe functions up to execve. A waited-for
// child leads a process group of its own, so that its deadline ends it together with whatever it
// started. Captured output is bounded: past its cap it is read and dropped, so the child never
// stalls on a full pipe and memory stays bounded.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct LaunchIdentity;

// Where one standard stream of the child goes.
enum class ChildStream {
  kInherit,     // the agent's own
  kNull,        // /dev/null (the agent's own when /dev/null cannot be opened, see nullError)
  kCapture,     // a pipe, read into the result (standard output and error only)
  kWithStdout,  // standard error only: wherever standard output goes
};

struct ProcessRequest {
  // argv[0] is the program: used as it is when it holds a "/", else looked up in PATH.
  std::vector<std::string> argv;
  // Absolute directory the child changes to; empty keeps the agent's current directory.
  std::string workdir;
  // When set, the child's whole environment instead of the agent's.
  const std::vector<std::string>* environment = nullptr;
  // When set, the child takes this user's ids, groups and environment before it executes.
  const LaunchIdentity* identity = nullptr;
  ChildStream in = ChildStream::kNull;
  ChildStream out = ChildStream::kNull;
  ChildStream err = ChildStream::kNull;
  // Bytes kept of each captured stream.
  size_t captureMax = 64 * 1024;
  // Captured text is kept as C text: each read up to its first NUL byte (reads of 512 bytes).
  bool cutReadsAtNul = false;
  // Called with the captured standard output after each read; true closes the pipes, and a child
  // that writes on meets a broken pipe.
  std::function<bool(const std::string&)> enough;
  // > 0: a child that has not ended (or whose output has not ended) when these milliseconds have
  // passed is killed with its process group.
  int timeoutMs = 0;
  // When set and it turns true while the child runs, the child's process group is killed as at
  // the deadline (checked a few times a second): for a stop of the agent.
  const std::atomic<bool>* cancel = nullptr;
  // Not waited for: an intermediate child starts a new session (umask 022) and the program in
  // it, and exits at once, so the program is adopted by init and outlives the agent.
  bool detach = false;
  // Exit status of a child whose set-up or execve failed.
  int failStatus = 127;
};

// The step at which a run failed: in the agent before the child existed, or in the child (or
// the intermediate child of a detached run) before its program ran.
enum class RunStep {
  kNone,
  kLookup,      // the program was not found
  kStdoutPipe,  // no pipe for standard output
  kStderrPipe,  // no pipe for standard error
  kReportPipe,  // no pipe for the child's set-up report
  kFork,        // fork failed: no child
  kStreams,     // the child could not place its standard streams
  kIdentity,    // the child could not take the user's ids
  kWorkdir,     // the child could not change to the working directory
  kExec,        // execve failed
  kSetsid,      // detached: the intermediate child could not start a session
  kDetachFork,  // detached: the intermediate child could not fork the program
};

struct ProcessResult {
  bool started = false;  // a child was created (and, unless detached, has been waited for)
  RunStep failedStep = RunStep::kNone;
  int error = 0;           // errno of the failed step
  int nullError = 0;       // errno when /dev/null could not be opened
  bool timedOut = false;   // the deadline passed: the child's process group was killed
  bool cancelled = false;  // so was it, when `cancel` turned true (timedOut is set too)
  bool waitFailed = false;
  int waitStatus = 0;  // as waitpid reports it
  std::string out;
  std::string err;
  bool outCut = false;  // more standard output came than captureMax
  bool errCut = false;

  // The program itself ran: the child was created and executed it.
  bool ran() const { return started && failedStep == RunStep::kNone; }
};

// Runs the program as `request` says and, unless detached, waits for its end. False (nothing
// started) when the agent could not create the child; `result` says why. A detached run waits
// only for the intermediate child.
bool RunProcess(const ProcessRequest& request, ProcessResult* result);

// The exit status of a waited-for child, or 128 + the number of the signal that ended it;
// -1 when there is none.
int ExitStatus(const ProcessResult& result);

// "fork failed: Resource temporarily unavailable" and the like, for log lines.
std::string RunFailureText(const ProcessResult& result);

// Milliseconds a command whose output is read may take: 30000, or VEQ_TEST_COMMAND_TIMEOUT_MS.
// System queries (users, uptime, loginctl) answer at once; one that has not answered by then is
// stuck.
int CommandOutputTimeoutMs();

// Runs `argv` with standard input on /dev/null and standard error as `err`, and captures its
// standard output: at most `maxOutput` bytes, the rest read and dropped, and only until
// `enough` (when given) says so. Killed with its process group (and logged) when it has not
// ended within CommandOutputTimeoutMs().
ProcessResult ReadCommandOutput(const std::vector<std::string>& argv, size_t maxOutput,
                                ChildStream err = ChildStream::kInherit,
                                std::function<bool(const std::string&)> enough = nullptr);

// Output past this is read and dropped, so a runaway program cannot exhaust memory.
constexpr size_t kRunOutputMax = 64 * 1024;

// Runs argv[0] (looked up in PATH when it holds no "/") with argv[1..] and the agent's
// environment, standard input from /dev/null, standard output and error together into `output`
// (when not null). Waits for the end; with `timeoutSeconds` > 0 the program is killed with its
// process group once that time has passed. True when the program was started and has ended:
// `exitStatus` (when not null) is its exit status, or 128 + the signal number that ended it.
// False (logged) when it could not be started or argv is empty.
bool RunCommandArgv(const std::vector<std::string>& argv, int* exitStatus, std::string* output,
                    int timeoutSeconds = 0);

// The argument vector as one line for the log: arguments separated by spaces, each one that is
// empty or holds a space, quote or backslash put in single quotes.
std::string ArgvForLog(const std::vector<std::string>& argv);
