#include "yrun.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "handles.h"
#include "ylog.h"
#include "ystring.h"

extern char** environ;

namespace {

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// posix_spawn file actions with RAII, so every exit path destroys them.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

}  // namespace

bool RunCommandArgv(const std::vector<std::string>& argv, int* exitStatus, std::string* output,
                    int timeoutSeconds) {
  if (exitStatus) *exitStatus = -1;
  if (output) output->clear();
  if (argv.empty() || argv[0].empty()) {
    YLOG(LOG_NORMAL, "RunCommandArgv: empty command");
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    YLOG(LOG_NORMAL, "RunCommandArgv: pipe failed (%s)", ErrnoText(errno).c_str());
    return false;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  // Everything the child needs is built here: posix_spawn runs no code of ours in the child,
  // which is what a multithreaded parent needs between fork and exec.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  FileActions actions;
  if (!actions.ok() ||
      posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2) != 0) {
    YLOG(LOG_NORMAL, "RunCommandArgv: cannot prepare %s", argv[0].c_str());
    return false;
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  writeEnd.reset();
  if (rc != 0) {
    YLOG(LOG_NORMAL, "RunCommandArgv: cannot run %s (%s)", argv[0].c_str(), ErrnoText(rc).c_str());
    return false;
  }

  const int64_t deadline = timeoutSeconds > 0 ? NowMs() + int64_t{timeoutSeconds} * 1000 : 0;
  bool killed = false;
  char buffer[4096];
  for (;;) {
    int wait = -1;
    if (deadline) {
      int64_t left = deadline - NowMs();
      if (left <= 0) {
        if (!killed) {
          YLOG(LOG_NORMAL, "RunCommandArgv: %s did not end within %d seconds, killed", argv[0].c_str(),
               timeoutSeconds);
          kill(pid, SIGKILL);
          killed = true;
        }
        // A grandchild may still hold the pipe; stop reading it.
        break;
      }
      wait = static_cast<int>(left);
    }
    struct pollfd p = {readEnd.get(), POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    ssize_t got = read(readEnd.get(), buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) break;
    if (output && output->size() < kRunOutputMax) {
      size_t keep = std::min(static_cast<size_t>(got), kRunOutputMax - output->size());
      output->append(buffer, keep);
    }
  }
  readEnd.reset();

  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) {
    YLOG(LOG_NORMAL, "RunCommandArgv: waitpid for %s failed (%s)", argv[0].c_str(),
         ErrnoText(errno).c_str());
    return false;
  }
  if (exitStatus) {
    if (WIFEXITED(status))
      *exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      *exitStatus = 128 + WTERMSIG(status);
  }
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
