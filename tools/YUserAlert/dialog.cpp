#include "dialog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr size_t kOutputMax = 4096;
constexpr int kPollMilliseconds = 200;

struct Running {
  pid_t pid = -1;
  int out = -1;
};

bool Start(const DialogContent& dialog, Running* run) {
  std::vector<std::string> args = ZenityArguments(dialog);
  args.insert(args.begin(), "zenity");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(null, 2);
    execvp("zenity", argv.data());
    _exit(127);
  }
  close(fds[1]);
  run->pid = pid;
  run->out = fds[0];
  return true;
}

// Waits for the dialog to end on its own or be stopped; returns its exit status (-1: killed).
int Wait(Running* run, DialogWatcher* watcher, DialogEnd* stopped, std::string* newText,
         std::string* output) {
  for (;;) {
    struct pollfd p = {run->out, POLLIN, 0};
    int ready = poll(&p, run->out >= 0 ? 1 : 0, kPollMilliseconds);
    if (ready > 0) {
      char chunk[256];
      ssize_t n = read(run->out, chunk, sizeof chunk);
      if (n > 0 && output->size() < kOutputMax) output->append(chunk, static_cast<size_t>(n));
      if (n == 0) {
        close(run->out);
        run->out = -1;
      }
    }
    int status = 0;
    pid_t done = waitpid(run->pid, &status, WNOHANG);
    if (done == run->pid) {
      if (run->out >= 0) {
        char chunk[256];
        ssize_t n;
        while ((n = read(run->out, chunk, sizeof chunk)) > 0 && output->size() < kOutputMax) {
          output->append(chunk, static_cast<size_t>(n));
        }
        close(run->out);
        run->out = -1;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (watcher && watcher->Poll(stopped, newText)) {
      kill(run->pid, SIGTERM);
      waitpid(run->pid, &status, 0);
      if (run->out >= 0) close(run->out);
      run->out = -1;
      return -2;
    }
    if (!newText->empty()) {
      kill(run->pid, SIGTERM);
      waitpid(run->pid, &status, 0);
      if (run->out >= 0) close(run->out);
      run->out = -1;
      return -3;
    }
  }
}

}  // namespace

std::vector<std::string> ZenityArguments(const DialogContent& dialog) {
  std::vector<std::string> args = {dialog.question ? "--question" : "--info",
                                   "--title=" + dialog.title, "--text=" + dialog.text, "--no-markup",
                                   "--width=420"};
  if (dialog.question) {
    args.push_back("--ok-label=Yes");
    args.push_back("--cancel-label=No");
    if (dialog.defaultNo) args.push_back("--default-cancel");
  } else {
    args.push_back("--ok-label=OK");
  }
  if (dialog.snooze) args.push_back("--extra-button=Snooze");
  if (dialog.cancel) args.push_back("--extra-button=Cancel");
  return args;
}

DialogEnd RunDialog(DialogContent dialog, DialogWatcher* watcher) {
  for (;;) {
    Running run;
    if (!Start(dialog, &run)) return DialogEnd::kFailed;
    DialogEnd stopped = DialogEnd::kClosedByAgent;
    std::string newText, output;
    int status = Wait(&run, watcher, &stopped, &newText, &output);
    if (status == -3) {
      dialog.text = newText;
      continue;
    }
    if (status == -2) return stopped;
    if (status == 0) return DialogEnd::kAccepted;
    if (status == 1) {
      // An extra button prints its label.
      if (output.rfind("Snooze", 0) == 0) return DialogEnd::kSnooze;
      if (output.rfind("Cancel", 0) == 0) return DialogEnd::kCancel;
      return DialogEnd::kRefused;
    }
    if (status == 5) return DialogEnd::kTimedOut;
    return DialogEnd::kFailed;
  }
}
