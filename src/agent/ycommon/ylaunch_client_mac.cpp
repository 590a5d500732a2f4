#include "ylaunch_client_mac.h"

#include <errno.h>
#include <grp.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "handles.h"
#include "util.h"
#include "ylaunch_client.h"
#include "ylaunch_client_mac_internal.h"
#include "ylaunch_session.h"
#include "ylog.h"
#include "ystring.h"

extern char** environ;

namespace {

constexpr size_t kPipeReadSize = 512;

// Everything the child needs, built before fork so that the child allocates nothing.
struct ExecPlan {
  std::vector<std::string> args;
  std::vector<char*> argv;
  char** envp = nullptr;
  std::string workdir;  // empty: the agent's own directory
  const char* workdirText = nullptr;
  int maxFd = 1023;
  // Descriptors for the child's standard streams; -1 keeps the agent's own.
  int in = -1;
  int out = -1;
  int err = -1;
  // Another user to become before exec.
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> envStrings;
  std::vector<char*> envPointers;
};

// The agent's environment with the identity's variables set over it.
void ApplyIdentity(const LaunchIdentity& identity, ExecPlan* plan) {
  plan->switchUser = identity.uid != geteuid() || identity.gid != getegid();
  plan->uid = identity.uid;
  plan->gid = identity.gid;
  plan->groups = identity.groups;
  for (char** e = environ; *e; ++e) {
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
    if (!replaced) plan->envStrings.push_back(*e);
  }
  for (const std::string& own : identity.environment) plan->envStrings.push_back(own);
  for (std::string& entry : plan->envStrings) plan->envPointers.push_back(entry.data());
  plan->envPointers.push_back(nullptr);
  plan->envp = plan->envPointers.data();
}

// What the detaching intermediate child reports back when it could not start the real child.
struct DetachReport {
  int step;  // 1: setsid, 2: fork
  int error;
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
  if (plan.in >= 0 && dup2(plan.in, 0) < 0) _exit(1);
  if (plan.out >= 0 && dup2(plan.out, 1) < 0) _exit(1);
  if (plan.err >= 0 && dup2(plan.err, 2) < 0) _exit(1);
  if (plan.switchUser) {
    // Groups first, then the group, then the user: after setuid nothing else may change.
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setgid(plan.gid) != 0 ||
        setuid(plan.uid) != 0) {
      _exit(1);
    }
  }
  if (plan.workdirText && chdir(plan.workdirText) != 0) _exit(1);
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd <= plan.maxFd; ++fd) close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(kSHELL_PATH, plan.argv.data(), plan.envp);
  _exit(1);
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

// The directory the child changes to: absolute, or empty for none.
std::string ChildWorkdir(const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  char cwd[1024];
  if (!getcwd(cwd, sizeof cwd)) {
    YLOG(LOG_NORMAL, "failed to getcwd: errno=(%d) %s", errno, ErrnoText(errno).c_str());
    return "";
  }
  std::string absolute = cwd;
  if (absolute.back() != '/') absolute += '/';
  return absolute + dir;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Builds the plan of a base launch: working directory, command line and the child's streams.
// Pipe read ends for the redirected streams land in *outRead and *errRead; every descriptor the
// child needs is owned by `keep` until after the fork.
bool PrepareBaseLaunch(const YLaunchClient& client, const std::string& command,
                       const std::string& arguments, ExecPlan* plan, Fd* outRead, Fd* errRead,
                       std::vector<Fd>* keep) {
  YLOG(LOG_VERBOSE, "YProcessLauncherImpl::BaseLaunch");
  plan->workdir = ChildWorkdir(client.working_directory());
  if (!plan->workdir.empty()) {
    struct stat st;
    if (stat(plan->workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      YLOG(LOG_NORMAL,
           "YProcessLauncherImpl::BaseLaunch: working directory %s cannot be used, the child "
           "will exit with status 1",
           plan->workdir.c_str());
    }
    plan->workdirText = plan->workdir.c_str();
  }
  std::string resolved = ResolveLaunchCommand(command, plan->workdir);
  plan->args = {kSHELL_PATH, kSHELL_PARAM, BuildShellCommandText(resolved, arguments)};
  for (std::string& arg : plan->args) plan->argv.push_back(arg.data());
  plan->argv.push_back(nullptr);
  plan->envp = environ;
  plan->maxFd = HighestFd();

  if (client.redirect_stdout() || client.redirect_stderr()) {
    YLOG(LOG_VERBOSE, "YProcessLauncherImpl::LaunchRedirect");
    Fd outWrite, errWrite;
    if (client.redirect_stdout() && !MakePipe(outRead, &outWrite)) {
      YLOG(LOG_VERBOSE, "YProcessLauncherImpl::LaunchRedirect - Failed to create stdout pipe");
      outRead->reset();
      return false;
    }
    if (client.redirect_stderr() && !MakePipe(errRead, &errWrite)) {
      YLOG(LOG_VERBOSE, "YProcessLauncherImpl::LaunchRedirect - Failed to create stderr pipe");
      outRead->reset();
      errRead->reset();
      return false;
    }
    plan->out = outWrite.get();
    // Without its own pipe, standard error joins standard output's.
    plan->err = errWrite.valid() ? errWrite.get() : outWrite.get();
    keep->push_back(std::move(outWrite));
    keep->push_back(std::move(errWrite));
    return true;
  }

  YLOG(LOG_VERBOSE, "YProcessLauncherImpl::LaunchNoRedirect");
  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid() || !LiftAboveStdio(&devnull)) {
    int e = errno;
    std::string text = ErrnoText(e);
    YLOG(LOG_NORMAL, "freopen failed, //dev//null r stdin: errno=(%d) %s", e, text.c_str());
    YLOG(LOG_NORMAL, "freopen failed, //dev//null w stdout: errno=(%d) %s", e, text.c_str());
    YLOG(LOG_NORMAL, "freopen failed, //dev//null w stderr: errno=(%d) %s", e, text.c_str());
    return true;  // the child keeps the agent's streams
  }
  plan->in = plan->out = plan->err = devnull.get();
  keep->push_back(std::move(devnull));
  return true;
}

void AppendCapped(std::string* buffer, const char* data, size_t length, const char* name,
                  bool* warned) {
  size_t room = buffer->size() < kLaunchCaptureLimit ? kLaunchCaptureLimit - buffer->size() : 0;
  if (length > room) {
    if (!*warned) {
      YLOG(LOG_NORMAL, "YLaunchClientImpl::ReadStdPipe: %s beyond %zu bytes is discarded", name,
           kLaunchCaptureLimit);
      *warned = true;
    }
    length = room;
  }
  buffer->append(data, length);
}

struct Capture {
  Fd fd;
  std::string* buffer;
  const char* name;
  bool warned = false;
};

// Reads both pipes as data arrives until each reaches end of file, so a child that fills one
// while the other is still open never stalls.
void DrainPipes(Capture* captures, size_t count) {
  char chunk[kPipeReadSize];
  for (;;) {
    pollfd pfds[2];
    size_t owner[2];
    nfds_t n = 0;
    for (size_t i = 0; i < count && n < 2; ++i) {
      if (!captures[i].fd.valid()) continue;
      pfds[n].fd = captures[i].fd.get();
      pfds[n].events = POLLIN;
      pfds[n].revents = 0;
      owner[n++] = i;
    }
    if (n == 0) return;
    if (poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      YLOG(LOG_NORMAL, "YLaunchClientImpl::ReadStdPipe: poll failed: errno=(%d) %s", errno,
           ErrnoText(errno).c_str());
      for (size_t i = 0; i < count; ++i) captures[i].fd.reset();
      return;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      Capture& c = captures[owner[k]];
      ssize_t got = read(c.fd.get(), chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        c.fd.reset();
        YLOG(LOG_VERBOSE, "YLaunchClientImpl::ReadStdPipe   End of ReadStdPipe method");
        continue;
      }
      // The buffers are texts: a read keeps what comes before its first NUL.
      AppendCapped(c.buffer, chunk, strnlen(chunk, static_cast<size_t>(got)), c.name, &c.warned);
    }
  }
}

int32_t WaitForChild(pid_t pid, int32_t* exitCode) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || status < 0) {
    YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: execv Failed.");
    return -1;
  }
  if (WIFEXITED(status)) {
    *exitCode = WEXITSTATUS(status);
    return 0;
  }
  if (WIFSIGNALED(status)) {
    YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: child terminated with signal: %d",
         WTERMSIG(status));
    if (WCOREDUMP(status)) YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: child dumped core");
    return -1;
  }
  if (WIFSTOPPED(status) && WSTOPSIG(status) == 19) {
    YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: what happened to the child?  %d", status);
    return -1;
  }
  if (WIFSTOPPED(status)) {
    YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: child stopped by signal: %d", WSTOPSIG(status));
    return -1;
  }
  YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: execv Failed.");
  return -1;
}

}  // namespace

std::string BuildShellCommandText(const std::string& resolvedCommand,
                                  const std::string& arguments) {
  std::string text = ShellQuote(resolvedCommand);
  if (!arguments.empty()) {
    text += ' ';
    text += arguments;
  }
  return text;
}

std::string ResolveLaunchCommand(const std::string& command, const std::string& workdir) {
  if (command.find('/') != std::string::npos) return command;
  std::string candidate = InstalledDir() + command;
  if (PathExists(candidate)) return candidate;
  if (!workdir.empty()) {
    candidate = workdir;
    if (candidate.back() != '/') candidate += '/';
    candidate += command;
    if (PathExists(candidate)) return candidate;
  }
  return command;
}

int32_t YLaunchClientImpl::Launch(const std::string& command, const std::string& arguments,
                                  const LaunchIdentity* identity) {
  YLaunchClient& client = *owner_;
  ExecPlan plan;
  Fd outRead, errRead;
  std::vector<Fd> keep;

  if (!client.should_detach()) {
    YLOG(LOG_VERBOSE, "YProcessLauncherImpl::Launch should detach = false");
    if (!PrepareBaseLaunch(client, command, arguments, &plan, &outRead, &errRead, &keep)) {
      return -1;
    }
    if (identity) ApplyIdentity(*identity, &plan);
    pid_t pid = ForkBlocked([&plan] { ExecChild(plan); });
    if (pid < 0) {
      YLOG(LOG_NORMAL, "YProcessLauncherImpl::BaseLaunch: fork failed: errno=(%d) %s", errno,
           ErrnoText(errno).c_str());
      return -1;
    }
    keep.clear();  // the parent's copies of the child's ends, so end of file can arrive

    YLOG(LOG_VERBOSE, "YLaunchClientImpl::ProcessResults");
    Capture captures[2] = {{std::move(outRead), &client.stdout_buffer_, "stdout"},
                           {std::move(errRead), &client.stderr_buffer_, "stderr"}};
    if (captures[0].fd.valid()) {
      YLOG(LOG_NORMAL, "YProcessLauncherImpl::launchClient: About to ReadStdPipe stdout");
    }
    if (captures[1].fd.valid()) {
      YLOG(LOG_NORMAL, "YProcessLauncherImpl::launchClient: About to ReadStdPipe stderr");
    }
    DrainPipes(captures, 2);
    return WaitForChild(pid, &client.exit_code_);
  }

  YLOG(LOG_VERBOSE, "YProcessLauncherImpl::Launch should detach = true");
  // Redirection is off here (front checks), so this prepares a launch onto /dev/null.
  if (!PrepareBaseLaunch(client, command, arguments, &plan, &outRead, &errRead, &keep)) {
    return -1;
  }
  if (identity) ApplyIdentity(*identity, &plan);
  Fd reportRead, reportWrite;
  if (!MakePipe(&reportRead, &reportWrite)) {
    YLOG(LOG_NORMAL, "YLaunchClientImpl::Launch: cannot create a report pipe: errno=(%d) %s", errno,
         ErrnoText(errno).c_str());
    return -1;
  }
  fcntl(reportRead.get(), F_SETFL, O_NONBLOCK);
  const int reportFd = reportWrite.get();
  pid_t pid = ForkBlocked([&plan, reportFd] {
    // The intermediate child: a new session, then the real child, then gone at once, so the
    // real child is adopted by init and outlives the agent.
    umask(022);
    if (setsid() < 0) {
      DetachReport report = {1, errno};
      ssize_t ignored = write(reportFd, &report, sizeof report);
      (void)ignored;
      _exit(0);
    }
    pid_t child = fork();
    if (child == 0) ExecChild(plan);
    if (child < 0) {
      DetachReport report = {2, errno};
      ssize_t ignored = write(reportFd, &report, sizeof report);
      (void)ignored;
    }
    _exit(0);
  });
  if (pid < 0) {
    int error = errno;
    YLOG(LOG_NORMAL, "YLaunchClientImpl::Launch: fork failed?");
    return error;
  }
  keep.clear();
  reportWrite.reset();

  YLOG(LOG_VERBOSE, "YLaunchClientImpl::ProcessResults");
  int32_t result = WaitForChild(pid, &client.exit_code_);
  DetachReport report;
  if (read(reportRead.get(), &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
    if (report.step == 1) {
      YLOG(LOG_NORMAL, "YLaunchClientImpl::Launch  setsid failed, error = %d", report.error);
    } else {
      YLOG(LOG_NORMAL, "YLaunchClientImpl::Launch: fork of the detached child failed, error = %d",
           report.error);
    }
    return -1;  // nothing was started
  }
  return result;
}
