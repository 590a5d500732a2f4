#include "process/ylaunch_runner.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/ystring.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "process/ylaunch_client.h"
#include "process/ylaunch_runner_internal.h"
#include "process/yrun.h"

namespace {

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

// The run of a base launch: the command line through the shell, the working directory, and the
// child's streams as the client's redirect flags say.
ProcessRequest BaseLaunchRequest(const YLaunchClient& client, const std::string& command,
                                 const std::string& arguments) {
  YLOG(LOG_VERBOSE, "YProcessLauncherImpl::BaseLaunch");
  ProcessRequest request;
  request.workdir = ChildWorkdir(client.working_directory());
  if (!request.workdir.empty()) {
    struct stat st;
    if (stat(request.workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      YLOG(LOG_NORMAL,
           "YProcessLauncherImpl::BaseLaunch: working directory %s cannot be used, the child "
           "will exit with status 1",
           request.workdir.c_str());
    }
  }
  std::string resolved = ResolveLaunchCommand(command, request.workdir);
  request.argv = {kSHELL_PATH, kSHELL_PARAM, BuildShellCommandText(resolved, arguments)};
  request.failStatus = 1;
  request.captureMax = kLaunchCaptureLimit;
  request.cutReadsAtNul = true;  // the buffers are texts
  if (client.redirect_stdout() || client.redirect_stderr()) {
    YLOG(LOG_VERBOSE, "YProcessLauncherImpl::LaunchRedirect");
    request.in = ChildStream::kInherit;
    request.out = client.redirect_stdout() ? ChildStream::kCapture : ChildStream::kInherit;
    // Without its own pipe, standard error joins standard output's.
    request.err = client.redirect_stderr() ? ChildStream::kCapture : ChildStream::kWithStdout;
  } else {
    YLOG(LOG_VERBOSE, "YProcessLauncherImpl::LaunchNoRedirect");
  }
  return request;
}

// Logs why a launch could not start a child.
void LogStartFailure(const ProcessResult& r) {
  switch (r.failedStep) {
    case RunStep::kStdoutPipe:
      YLOG(LOG_VERBOSE, "YProcessLauncherImpl::LaunchRedirect - Failed to create stdout pipe");
      break;
    case RunStep::kStderrPipe:
      YLOG(LOG_VERBOSE, "YProcessLauncherImpl::LaunchRedirect - Failed to create stderr pipe");
      break;
    default:
      YLOG(LOG_NORMAL, "YProcessLauncherImpl::BaseLaunch: %s", RunFailureText(r).c_str());
  }
}

int32_t WaitResult(const ProcessResult& r, int32_t* exitCode) {
  int status = r.waitStatus;
  if (r.waitFailed || status < 0) {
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
    if (WCOREDUMP(status))
      YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: child dumped core");
    return -1;
  }
  if (WIFSTOPPED(status) && WSTOPSIG(status) == 19) {
    YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: what happened to the child?  %d",
         status);
    return -1;
  }
  if (WIFSTOPPED(status)) {
    YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: child stopped by signal: %d",
         WSTOPSIG(status));
    return -1;
  }
  YLOG(LOG_NORMAL, "YProcessLauncherImpl::ProcessResults: execv Failed.");
  return -1;
}

// Moves a captured stream into the client's buffer, with its log lines.
void TakeCapture(std::string* from, bool cut, const char* name, std::string* buffer) {
  if (cut) {
    YLOG(LOG_NORMAL, "YLaunchClientImpl::ReadStdPipe: %s beyond %zu bytes is discarded", name,
         kLaunchCaptureLimit);
  }
  *buffer = std::move(*from);
  YLOG(LOG_VERBOSE, "YLaunchClientImpl::ReadStdPipe   End of ReadStdPipe method");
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
  const bool detach = client.should_detach();
  YLOG(LOG_VERBOSE, "YProcessLauncherImpl::Launch should detach = %s", detach ? "true" : "false");
  // Redirection is off when detaching (front checks), so a detached child runs on /dev/null.
  ProcessRequest request = BaseLaunchRequest(client, command, arguments);
  request.identity = identity;
  request.detach = detach;
  if (!detach && client.timeout() > 0) request.timeoutMs = client.timeout();
  if (!detach) request.cancel = client.cancel();
  if (client.redirect_stdout()) {
    YLOG(LOG_NORMAL, "YProcessLauncherImpl::launchClient: About to ReadStdPipe stdout");
  }
  if (client.redirect_stderr()) {
    YLOG(LOG_NORMAL, "YProcessLauncherImpl::launchClient: About to ReadStdPipe stderr");
  }

  ProcessResult r;
  bool started = RunProcess(request, &r);
  if (r.nullError != 0) {
    // The child keeps the agent's own streams.
    std::string text = ErrnoText(r.nullError);
    YLOG(LOG_NORMAL, "freopen failed, //dev//null r stdin: errno=(%d) %s", r.nullError,
         text.c_str());
    YLOG(LOG_NORMAL, "freopen failed, //dev//null w stdout: errno=(%d) %s", r.nullError,
         text.c_str());
    YLOG(LOG_NORMAL, "freopen failed, //dev//null w stderr: errno=(%d) %s", r.nullError,
         text.c_str());
  }
  if (!started) {
    if (detach && r.failedStep == RunStep::kFork) {
      YLOG(LOG_NORMAL, "YLaunchClientImpl::Launch: fork failed?");
      return r.error;
    }
    LogStartFailure(r);
    return -1;
  }
  YLOG(LOG_VERBOSE, "YLaunchClientImpl::ProcessResults");
  if (detach) {
    if (r.failedStep == RunStep::kSetsid) {
      YLOG(LOG_NORMAL, "YLaunchClientImpl::Launch  setsid failed, error = %d", r.error);
      return -1;
    }
    if (r.failedStep == RunStep::kDetachFork) {
      YLOG(LOG_NORMAL, "YLaunchClientImpl::Launch: fork of the detached child failed, error = %d",
           r.error);
      return -1;
    }
    return WaitResult(r, &client.exit_code_);
  }
  if (client.redirect_stdout()) TakeCapture(&r.out, r.outCut, "stdout", &client.stdout_buffer_);
  if (client.redirect_stderr()) TakeCapture(&r.err, r.errCut, "stderr", &client.stderr_buffer_);
  if (r.cancelled) {
    YLOG(LOG_NORMAL,
         "YProcessLauncherImpl::ProcessResults: child cancelled, its process group was killed");
    return kLaunchCancelled;
  }
  if (r.timedOut) {
    YLOG(LOG_NORMAL,
         "YProcessLauncherImpl::ProcessResults: child did not end within its timeout of %d ms, "
         "its process group was killed",
         client.timeout());
    return kLaunchTimedOut;
  }
  return WaitResult(r, &client.exit_code_);
}
