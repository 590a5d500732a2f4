#include "process/yrun.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/handles.h"
#include "base/ystring.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "process/ylaunch_session.h"

extern char** environ;

namespace {

constexpr int kCommandOutputTimeoutMs = 30000;

// Without a pidfd the end of a child that has no pipe open is noticed by looking this often.
constexpr int kExitCheckMs = 100;
// A cancel flag is looked at this often while a child runs.
constexpr int kCancelCheckMs = 200;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What a child writes to the report pipe when its set-up fails; end of file means it executed.
struct StepReport {
  int step;
  int error;
};

// Everything the child needs, built before fork so that the child allocates nothing.
struct ExecPlan {
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> envStrings;
  std::vector<char*> envPointers;
  char** envp = nullptr;
  const char* workdir = nullptr;
  // Descriptors for the child's standard streams; -1 keeps the agent's own.
  int in = -1;
  int out = -1;
  int err = -1;
  bool errWithOut = false;
  bool newGroup = true;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  int reportFd = -1;
  int maxFd = 1023;
  int failStatus = 127;
};

int HighestFd() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur <= static_cast<rlim_t>(INT_MAX)) {
    return static_cast<int>(rl.rlim_cur) - 1;
  }
  long max = sysconf(_SC_OPEN_MAX);
  return max > 0 && max <= INT_MAX ? static_cast<int>(max) - 1 : 65535;
}

// Moves a descriptor to 3 or above so that placing it on a standard stream in the child cannot
// collide with another one; matters only when the agent runs with a standard stream closed.
bool LiftAboveStdio(Fd* fd) {
  if (!fd->valid() || fd->get() > 2) return true;
  int lifted = fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd->reset(lifted);
  return true;
}

bool MakePipe(Fd* readEnd, Fd* writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  return LiftAboveStdio(readEnd) && LiftAboveStdio(writeEnd);
}

// The program's path: as given when it holds a "/", else the first executable file of that
// name in PATH; empty when there is none.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// The child's whole environment: `strings` become what plan->envp points at.
void SetEnvironment(std::vector<std::string> strings, ExecPlan* plan) {
  plan->envStrings = std::move(strings);
  plan->envPointers.clear();
  for (std::string& entry : plan->envStrings) plan->envPointers.push_back(entry.data());
  plan->envPointers.push_back(nullptr);
  plan->envp = plan->envPointers.data();
}

// The planned environment with the identity's variables set over it, and the identity's ids.
void ApplyIdentity(const LaunchIdentity& identity, ExecPlan* plan) {
  plan->switchUser = identity.uid != geteuid() || identity.gid != getegid();
  plan->uid = identity.uid;
  plan->gid = identity.gid;
  plan->groups = identity.groups;
  std::vector<std::string> merged;
  for (char** e = plan->envp; *e; ++e) {
    const char* eq = strchr(*e, '=');
    size_t nameLength = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
    bool replaced = false;
    for (const std::string& own : identity.environment) {
      if (own.size() > nameLength && own.compare(0, nameLength, *e, nameLength) == 0 &&
          own[nameLength] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.push_back(*e);
  }
  for (const std::string& own : identity.environment) merged.push_back(own);
  SetEnvironment(std::move(merged), plan);
}

// Runs in a forked child: async-signal-safe calls only.
[[noreturn]] void ReportAndExit(const ExecPlan& plan, RunStep step, int status) {
  StepReport report = {static_cast<int>(step), errno};
  ssize_t ignored = write(plan.reportFd, &report, sizeof report);
  (void)ignored;
  _exit(status);
}

void CloseFrom(unsigned first, unsigned last, int maxFd) {
  if (first > last) return;
  if (close_range(first, last, 0) == 0) return;
  for (int fd = static_cast<int>(first); fd <= maxFd && static_cast<unsigned>(fd) <= last; ++fd) {
    close(fd);
  }
}

// Runs in the forked child: async-signal-safe calls only, from here to execve.
[[noreturn]] void ExecChild(const ExecPlan& plan) {
  // Handlers of the agent mean nothing to the new program, and an ignored SIGPIPE would make
  // pipelines in scripts misbehave. Signals stay blocked (the parent blocked them before fork)
  // until this is done.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur;
    if (sigaction(sig, nullptr, &cur) != 0) continue;
    if (sig == SIGPIPE || (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN)) {
      sigaction(sig, &dfl, nullptr);
    }
  }
  if (plan.newGroup) setpgid(0, 0);
  if ((plan.in >= 0 && dup2(plan.in, 0) < 0) || (plan.out >= 0 && dup2(plan.out, 1) < 0) ||
      (plan.err >= 0 && dup2(plan.err, 2) < 0) || (plan.errWithOut && dup2(1, 2) < 0)) {
    ReportAndExit(plan, RunStep::kStreams, plan.failStatus);
  }
  if (plan.switchUser) {
    // Groups first, then the group, then the user: after setuid nothing else may change.
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setgid(plan.gid) != 0 ||
        setuid(plan.uid) != 0) {
      ReportAndExit(plan, RunStep::kIdentity, plan.failStatus);
    }
  }
  if (plan.workdir && chdir(plan.workdir) != 0) {
    ReportAndExit(plan, RunStep::kWorkdir, plan.failStatus);
  }
  // Every descriptor but the standard streams and the report pipe (closed by execve).
  unsigned report = static_cast<unsigned>(plan.reportFd);
  CloseFrom(3, report - 1, plan.maxFd);
  CloseFrom(report + 1, ~0U, plan.maxFd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.path.c_str(), plan.argv.data(), plan.envp);
  ReportAndExit(plan, RunStep::kExec, plan.failStatus);
}

// The intermediate child of a detached run: a new session, then the program, then gone at once.
[[noreturn]] void DetachChild(ExecPlan* plan) {
  umask(022);
  if (setsid() < 0) ReportAndExit(*plan, RunStep::kSetsid, 0);
  pid_t child = fork();
  if (child == 0) ExecChild(*plan);
  if (child < 0) ReportAndExit(*plan, RunStep::kDetachFork, 0);
  _exit(0);
}

// fork() with every signal blocked, so that no handler of the agent runs in the child before
// ExecChild has reset them. The child runs `child`, which never returns.
template <typename ChildFn>
pid_t ForkBlocked(ChildFn child) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) child();
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

bool Fail(ProcessResult* result, RunStep step, int error) {
  result->failedStep = step;
  result->error = error;
  return false;
}

// Builds the plan; the read ends of captured streams land in `reads`, and every descriptor the
// child needs is owned by `keep` until after the fork.
bool Prepare(const ProcessRequest& request, ExecPlan* plan, Fd reads[2], std::vector<Fd>* keep,
             ProcessResult* result) {
  if (request.argv.empty() || request.argv[0].empty())
    return Fail(result, RunStep::kLookup, ENOENT);
  plan->path = FindProgram(request.argv[0]);
  if (plan->path.empty()) return Fail(result, RunStep::kLookup, ENOENT);
  plan->args = request.argv;
  for (std::string& arg : plan->args) plan->argv.push_back(arg.data());
  plan->argv.push_back(nullptr);
  plan->envp = environ;
  if (request.environment) SetEnvironment(*request.environment, plan);
  if (request.identity) ApplyIdentity(*request.identity, plan);
  if (!request.workdir.empty()) plan->workdir = request.workdir.c_str();
  plan->newGroup = !request.detach;
  plan->failStatus = request.failStatus;
  plan->maxFd = HighestFd();

  int devnull = -1;
  if (request.in == ChildStream::kNull || request.out == ChildStream::kNull ||
      request.err == ChildStream::kNull) {
    Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.valid() && LiftAboveStdio(&null)) {
      devnull = null.get();
      keep->push_back(std::move(null));
    } else {
      result->nullError = errno;
    }
  }
  if (request.in == ChildStream::kNull) plan->in = devnull;
  const ChildStream streams[2] = {request.out, request.err};
  int* targets[2] = {&plan->out, &plan->err};
  for (int i = 0; i < 2; ++i) {
    if (streams[i] == ChildStream::kNull) *targets[i] = devnull;
    if (streams[i] != ChildStream::kCapture) continue;
    Fd writeEnd;
    if (!MakePipe(&reads[i], &writeEnd)) {
      return Fail(result, i == 0 ? RunStep::kStdoutPipe : RunStep::kStderrPipe, errno);
    }
    *targets[i] = writeEnd.get();
    keep->push_back(std::move(writeEnd));
  }
  plan->errWithOut = request.err == ChildStream::kWithStdout;
  return true;
}

// True once the child has ended. It is left unreaped, so that its process group id cannot be
// taken by another process while the group may still be killed; one that cannot be waited for
// at all (reaped elsewhere) counts as ended.
bool HasEnded(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

struct Capture {
  Fd fd;
  std::string* buffer;
  bool* cut;
};

// Reads one chunk of a captured stream into its buffer; false at its end.
bool ReadChunk(Capture* c, const ProcessRequest& request) {
  char chunk[4096];
  size_t size = request.cutReadsAtNul ? 512 : sizeof chunk;
  ssize_t got = read(c->fd.get(), chunk, size);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;
  size_t length =
      request.cutReadsAtNul ? strnlen(chunk, static_cast<size_t>(got)) : static_cast<size_t>(got);
  size_t room = request.captureMax > c->buffer->size() ? request.captureMax - c->buffer->size() : 0;
  if (length > room) *c->cut = true;
  c->buffer->append(chunk, std::min(length, room));
  return true;
}

// Reads the captured streams as data arrives (both together, so a child that fills one while
// the other is open never stalls) until they end and the child has ended, or the deadline.
void Supervise(pid_t pid, const ProcessRequest& request, Capture captures[2],
               ProcessResult* result) {
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const int64_t deadline = request.timeoutMs > 0 ? NowMs() + request.timeoutMs : 0;
  bool ended = false;
  for (;;) {
    if (!ended) ended = HasEnded(pid);
    if (ended && !captures[0].fd.valid() && !captures[1].fd.valid()) return;
    int waitMs = -1;
    if (request.cancel && request.cancel->load()) {
      result->timedOut = result->cancelled = true;
      return;
    }
    if (deadline) {
      int64_t left = deadline - NowMs();
      if (left <= 0) {
        result->timedOut = true;
        return;
      }
      waitMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    if (request.cancel) waitMs = waitMs < 0 ? kCancelCheckMs : std::min(waitMs, kCancelCheckMs);
    pollfd pfds[3];
    Capture* owner[3] = {nullptr, nullptr, nullptr};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!captures[i].fd.valid()) continue;
      pfds[n] = {captures[i].fd.get(), POLLIN, 0};
      owner[n++] = &captures[i];
    }
    if (!ended && pidfd.valid()) pfds[n++] = {pidfd.get(), POLLIN, 0};
    if (!ended && !pidfd.valid())
      waitMs = waitMs < 0 ? kExitCheckMs : std::min(waitMs, kExitCheckMs);
    int ready = poll(pfds, n, waitMs);
    if (ready < 0 && errno != EINTR) {
      YLOG(LOG_NORMAL, "RunProcess: poll failed (%s), the output is no longer read",
           ErrnoText(errno).c_str());
      captures[0].fd.reset();
      captures[1].fd.reset();
      pidfd.reset();
      continue;
    }
    for (nfds_t k = 0; ready > 0 && k < n; ++k) {
      if (!owner[k] || !owner[k]->fd.valid() || pfds[k].revents == 0) continue;
      if (!ReadChunk(owner[k], request)) owner[k]->fd.reset();
      if (owner[k] == &captures[0] && request.enough && request.enough(*captures[0].buffer)) {
        captures[0].fd.reset();
        captures[1].fd.reset();
      }
    }
  }
}

void Reap(pid_t pid, ProcessResult* result) {
  pid_t w;
  do {
    w = waitpid(pid, &result->waitStatus, 0);
  } while (w < 0 && errno == EINTR);
  result->waitFailed = w != pid;
}

// The child's set-up report: nothing when it executed (the pipe closes at execve).
void ReadReport(const Fd& reportRead, ProcessResult* result) {
  StepReport report;
  ssize_t got;
  do {
    got = read(reportRead.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    result->failedStep = static_cast<RunStep>(report.step);
    result->error = report.error;
  }
}

const char* StepText(RunStep step) {
  switch (step) {
    case RunStep::kNone:
      return "no failure";
    case RunStep::kLookup:
      return "program not found";
    case RunStep::kStdoutPipe:
      return "no pipe for standard output";
    case RunStep::kStderrPipe:
      return "no pipe for standard error";
    case RunStep::kReportPipe:
      return "no report pipe";
    case RunStep::kFork:
      return "fork failed";
    case RunStep::kStreams:
      return "standard streams not set up";
    case RunStep::kIdentity:
      return "user ids not taken";
    case RunStep::kWorkdir:
      return "working directory not entered";
    case RunStep::kExec:
      return "execve failed";
    case RunStep::kSetsid:
      return "setsid failed";
    case RunStep::kDetachFork:
      return "fork of the detached child failed";
  }
  return "unknown failure";
}

}  // namespace

bool RunProcess(const ProcessRequest& request, ProcessResult* result) {
  *result = ProcessResult();
  ExecPlan plan;
  Fd reads[2];
  std::vector<Fd> keep;
  if (!Prepare(request, &plan, reads, &keep, result)) return false;
  Fd reportRead, reportWrite;
  if (!MakePipe(&reportRead, &reportWrite)) return Fail(result, RunStep::kReportPipe, errno);
  plan.reportFd = reportWrite.get();

  pid_t pid = request.detach ? ForkBlocked([&plan] { DetachChild(&plan); })
                             : ForkBlocked([&plan] { ExecChild(plan); });
  if (pid < 0) return Fail(result, RunStep::kFork, errno);
  result->started = true;
  // Also here, so that a kill at the deadline cannot come before the child has its group.
  if (!request.detach) setpgid(pid, pid);
  keep.clear();  // the parent's copies of the child's ends, so that end of file can arrive
  reportWrite.reset();
  ReadReport(reportRead, result);

  if (!request.detach) {
    Capture captures[2] = {{std::move(reads[0]), &result->out, &result->outCut},
                           {std::move(reads[1]), &result->err, &result->errCut}};
    Supervise(pid, request, captures, result);
    if (result->timedOut && kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  }
  Reap(pid, result);
  return true;
}

int ExitStatus(const ProcessResult& result) {
  if (!result.started || result.waitFailed) return -1;
  if (WIFEXITED(result.waitStatus)) return WEXITSTATUS(result.waitStatus);
  if (WIFSIGNALED(result.waitStatus)) return 128 + WTERMSIG(result.waitStatus);
  return -1;
}

std::string RunFailureText(const ProcessResult& result) {
  return StringPrintf("%s (%s)", StepText(result.failedStep), ErrnoText(result.error).c_str());
}

int CommandOutputTimeoutMs() {
  return static_cast<int>(EnvironmentNumber("VEQ_TEST_COMMAND_TIMEOUT_MS", 1,
                                            kCommandOutputTimeoutMs, kCommandOutputTimeoutMs));
}

ProcessResult ReadCommandOutput(const std::vector<std::string>& argv, size_t maxOutput,
                                ChildStream err, std::function<bool(const std::string&)> enough) {
  const int timeoutMs = CommandOutputTimeoutMs();
  ProcessRequest request;
  request.argv = argv;
  request.in = ChildStream::kNull;
  request.out = ChildStream::kCapture;
  request.err = err;
  request.captureMax = maxOutput;
  request.enough = std::move(enough);
  request.timeoutMs = timeoutMs;
  ProcessResult result;
  RunProcess(request, &result);
  if (result.timedOut) {
    YLOG(LOG_NORMAL, "ReadCommandOutput: %s did not end within %d ms, killed",
         ArgvForLog(argv).c_str(), timeoutMs);
  }
  return result;
}

bool RunCommandArgv(const std::vector<std::string>& argv, int* exitStatus, std::string* output,
                    int timeoutSeconds) {
  if (exitStatus) *exitStatus = -1;
  if (output) output->clear();
  if (argv.empty() || argv[0].empty()) {
    YLOG(LOG_NORMAL, "RunCommandArgv: empty command");
    return false;
  }
  ProcessRequest request;
  request.argv = argv;
  request.out = ChildStream::kCapture;
  request.err = ChildStream::kWithStdout;
  request.captureMax = output ? kRunOutputMax : 0;
  request.timeoutMs = timeoutSeconds > 0 ? timeoutSeconds * 1000 : 0;
  ProcessResult result;
  bool ran = RunProcess(request, &result);
  if (!ran || result.failedStep != RunStep::kNone) {
    YLOG(LOG_NORMAL, "RunCommandArgv: cannot run %s: %s", argv[0].c_str(),
         RunFailureText(result).c_str());
    return false;
  }
  if (result.timedOut) {
    YLOG(LOG_NORMAL, "RunCommandArgv: %s did not end within %d seconds, killed", argv[0].c_str(),
         timeoutSeconds);
  }
  if (result.waitFailed) {
    YLOG(LOG_NORMAL, "RunCommandArgv: waitpid for %s failed", argv[0].c_str());
    return false;
  }
  if (output) *output = std::move(result.out);
  if (exitStatus) *exitStatus = ExitStatus(result);
  return true;
}

std::string ArgvForLog(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    if (!a.empty() && a.find_first_of(" '\"\\\t\n") == std::string::npos) {
      line += a;
      continue;
    }
    line += '\'';
    for (char c : a) {
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
    line += '\'';
  }
  return line;
}
