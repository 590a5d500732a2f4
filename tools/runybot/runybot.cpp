// runybot: carries out one cached script document. The scheduler starts it from the program
// directory as
//
//   runybot <id> <version> [-noLogUpload] [-event=BOOTUP|LOGON]
//
// It reads "<cache dir><id>-<version>.xml", runs the steps of the document's <steps> element in
// order (a command with a time limit, a download through the agent's transfer code) and writes
// each step's status and output to a log of this run in the user data directory. The grammar is
// in docs/runybot.md. Exit status: 0 every step succeeded, 1 a step failed, 2 bad command line,
// 3 no usable document.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "fs.h"
#include "handles.h"
#include "safefile.h"
#include "util.h"
#include "web.h"
#include "ybotscommon.h"
#include "ylog.h"
#include "ystring.h"

extern char** environ;

namespace {

constexpr size_t kOutputMax = 64 * 1024;
constexpr long kDefaultTimeoutSeconds = 600;
constexpr long kMaxTimeoutSeconds = 86400;
constexpr int kStatusTimedOut = 124;

struct Options {
  int id = 0;
  std::string version;
  std::string event;  // empty: by schedule or NOW
};

class RunLog {
 public:
  explicit RunLog(std::string path) : path_(std::move(path)) {}
  void Add(const std::string& text) {
    SafeAppendFile(path_.c_str(), text, 0600, "runybot");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool ParseArguments(int argc, char** argv, Options* options) {
  if (argc < 3) return false;
  char* end = nullptr;
  long id = strtol(argv[1], &end, 10);
  if (*end || id <= 0 || id > INT32_MAX) return false;
  options->id = static_cast<int>(id);
  options->version = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-noLogUpload") continue;
    if (arg.rfind("-event=", 0) == 0) {
      options->event = arg.substr(7);
      if (options->event != "BOOTUP" && options->event != "LOGON") return false;
      continue;
    }
    return false;
  }
  return IsSafeYbotVersion(options->version.c_str());
}

std::string Now() {
  time_t t = time(nullptr);
  struct tm parts;
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", localtime_r(&t, &parts));
  return text;
}

std::string Attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string out = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return out;
}

// Reads the child's output until it ends or the deadline passes; kills its group at the
// deadline. Returns the exit status (kStatusTimedOut after a kill, 127 + signal otherwise).
int CollectChild(pid_t pid, int outFd, long timeoutSeconds, std::string* output, bool* timedOut) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char chunk[4096];
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    long leftMs = timeoutSeconds * 1000 - elapsedMs;
    if (leftMs <= 0) {
      *timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd p{outFd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(leftMs > 1000 ? 1000 : leftMs));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t got = read(outFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t room = kOutputMax > output->size() ? kOutputMax - output->size() : 0;
    output->append(chunk, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (*timedOut) return kStatusTimedOut;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int RunCommandStep(const std::string& command, long timeoutSeconds, const Options& o, RunLog* log) {
  log->Add(StringPrintf("run (limit %ld s): %s\n", timeoutSeconds, command.c_str()));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    log->Add("status 1: no pipe\n");
    return 1;
  }
  std::string workdir = AppDataDir();
  setenv("YBOT_ID", std::to_string(o.id).c_str(), 1);
  setenv("YBOT_VERSION", o.version.c_str(), 1);
  setenv("YBOT_EVENT", o.event.c_str(), 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so the time limit ends the whole command
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (chdir(workdir.c_str()) != 0) _exit(126);
    execve("/bin/sh", const_cast<char**>(argv), environ);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    log->Add("status 1: fork failed\n");
    return 1;
  }
  setpgid(pid, pid);
  std::string output;
  bool timedOut = false;
  int status = CollectChild(pid, fds[0], timeoutSeconds, &output, &timedOut);
  close(fds[0]);
  log->Add(StringPrintf("status %d%s\n", status, timedOut ? " (time limit reached)" : ""));
  if (!output.empty()) {
    log->Add("output:\n" + output + (output.back() == '\n' ? "" : "\n"));
  }
  return status;
}

int DownloadStep(const std::string& url, const std::string& file, RunLog* log) {
  log->Add(StringPrintf("download: %s -> %s\n", url.c_str(), file.c_str()));
  char target[1024];
  if (file.empty() || !CopyCut(target, sizeof target, file.c_str()) || !ExpandFilePath(target, sizeof target)) {
    log->Add("status 1: bad file name\n");
    return 1;
  }
  uint32_t code = 0;
  int ok = DownloadFile(url.c_str(), target, &code, 0);
  log->Add(StringPrintf("status %d (result code %u)\n", ok ? 0 : 1, code));
  return ok ? 0 : 1;
}

// Runs the steps in order; the first failure ends the run.
int RunSteps(xmlNode* steps, const Options& o, RunLog* log) {
  int index = 0;
  for (xmlNode* step = steps ? steps->children : nullptr; step; step = step->next) {
    if (step->type != XML_ELEMENT_NODE) continue;
    ++index;
    std::string name = reinterpret_cast<const char*>(step->name);
    log->Add(StringPrintf("step %d: ", index));
    int status;
    if (name == "run") {
      std::string limit = Attribute(step, "timeout");
      long seconds = limit.empty() ? kDefaultTimeoutSeconds : strtol(limit.c_str(), nullptr, 10);
      if (seconds <= 0 || seconds > kMaxTimeoutSeconds) seconds = kDefaultTimeoutSeconds;
      status = RunCommandStep(XmlNodeText(step), seconds, o, log);
    } else if (name == "download") {
      status = DownloadStep(Attribute(step, "url"), Attribute(step, "file"), log);
    } else {
      log->Add("unknown step <" + name + ">\nstatus 1\n");
      status = 1;
    }
    if (status != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, &options)) {
    fprintf(stderr, "usage: runybot <id> <version> [-noLogUpload] [-event=BOOTUP|LOGON]\n");
    return 2;
  }
  std::string userDir = UserDataDir();
  LogInitEx(&g_ls, (userDir + "runybot.log").c_str(), "runybot", 0, 0);
  std::string logDir = userDir + "ybotlogs/";
  if (!dir_exists(logDir.c_str())) mkdir_p(logDir.c_str());
  RunLog log(StringPrintf("%s%d-%s-%ld-%d.log", logDir.c_str(), options.id, options.version.c_str(),
                          static_cast<long>(time(nullptr)), static_cast<int>(getpid())));
  log.Add(StringPrintf("runybot %d %s%s%s started %s\n", options.id, options.version.c_str(),
                       options.event.empty() ? "" : " event ", options.event.c_str(), Now().c_str()));

  char path[1024];
  XmlDocHandle doc;
  if (GetYbotLocalPath(options.id, options.version.c_str(), path, sizeof path))
    doc = ReadXmlDocument(path, nullptr);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  xmlNode* ybot = FindConfigElement(root) ? FirstElementChild(root, "ybot") : nullptr;
  if (!ybot) {
    log.Add(StringPrintf("no usable script document %s\nfinished: status 3\n", path));
    return 3;
  }
  int status = RunSteps(FirstElementChild(ybot, "steps"), options, &log);
  log.Add(StringPrintf("finished %s: status %d\n", Now().c_str(), status));
  return status;
}
