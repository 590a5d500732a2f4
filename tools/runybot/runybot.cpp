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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fs.h"
#include "handles.h"
#include "location.h"
#include "safefile.h"
#include "safepath.h"
#include "util.h"
#include "web.h"
#include "ybotscommon.h"
#include "ybotsteps.h"
#include "ylog.h"
#include "yrun.h"
#include "ystring.h"

namespace {

constexpr size_t kOutputMax = 64 * 1024;
constexpr int kStatusTimedOut = 124;

struct Options {
  int id = 0;
  std::string version;
  std::string event;  // empty: by schedule or NOW
};

// The log of this run, "<id>-<version>-<time>-<pid>.log" in ybotlogs/ of the user data folder.
// The folder is shared with local users, so ybotlogs/ is used only when it is root's own folder
// (anything else there is put away and made anew) and the file is made once, never through a
// link, and kept open for the run. A run whose log cannot be made still runs, unrecorded.
class RunLog {
 public:
  RunLog(const std::string& userDir, const Options& o) {
    std::string dir = userDir + "ybotlogs/";
    if (!SafeOwnFolder(dir.c_str(), 0755, "runybot")) return;
    path_ = StringPrintf("%s%d-%s-%ld-%d.log", dir.c_str(), o.id, o.version.c_str(),
                         static_cast<long>(time(nullptr)), static_cast<int>(getpid()));
    fd_.reset(SafeOpenOwn(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600, "runybot"));
  }
  void Add(const std::string& text) {
    if (fd_.valid() && write(fd_.get(), text.data(), text.size()) < 0) {
      YLOG(LOG_NORMAL, "runybot: write to %s failed (%s)", path_.c_str(), ErrnoText(errno).c_str());
      fd_.reset();
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd fd_;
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

int RunCommandStep(const std::string& command, long timeoutSeconds, const Options& o, RunLog* log) {
  log->Add(StringPrintf("run (limit %ld s): %s\n", timeoutSeconds, command.c_str()));
  setenv("YBOT_ID", std::to_string(o.id).c_str(), 1);
  setenv("YBOT_VERSION", o.version.c_str(), 1);
  setenv("YBOT_EVENT", o.event.c_str(), 1);
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", command};
  request.workdir = AppDataDir();
  request.out = ChildStream::kCapture;
  request.err = ChildStream::kWithStdout;
  request.captureMax = kOutputMax;
  request.timeoutMs = static_cast<int>(timeoutSeconds * 1000);
  request.failStatus = 126;
  ProcessResult r;
  if (!RunProcess(request, &r)) {
    log->Add("status 1: " + RunFailureText(r) + "\n");
    return 1;
  }
  int status = r.timedOut ? kStatusTimedOut : ExitStatus(r);
  log->Add(StringPrintf("status %d%s\n", status, r.timedOut ? " (time limit reached)" : ""));
  if (!r.out.empty()) {
    log->Add("output:\n" + r.out + (r.out.back() == '\n' ? "" : "\n"));
  }
  return status;
}

int DownloadStep(const std::string& url, const std::string& file, RunLog* log) {
  // The run log is no log facility line: it gets the URL without its password itself.
  log->Add(StringPrintf("download: %s -> %s\n", UrlForLog(url.c_str()).c_str(), file.c_str()));
  char target[1024];
  if (file.empty() || !CopyCut(target, sizeof target, file.c_str()) || !ExpandFilePath(target, sizeof target)) {
    log->Add("status 1: bad file name\n");
    return 1;
  }
  // A later step may run what lands here: only a folder that no one but root can change will do.
  const std::string path = target;
  const size_t slash = path.rfind('/');
  std::string folder =
      slash == std::string::npos ? path : path.substr(0, std::max<size_t>(slash, 1));
  std::string why;
  if (SchemeOf(target) == LocationScheme::kLocal && !IsRootOnlyFolder(folder, &why)) {
    YLOG(LOG_NORMAL, "runybot: download to %s refused: %s", target, why.c_str());
    log->Add("status 1: destination refused: " + why + "\n");
    return 1;
  }
  uint32_t code = 0;
  TransferOptions options;
  options.maxSeconds = kYbotDownloadSeconds;
  int ok = DownloadFile(url.c_str(), target, &code, options);
  log->Add(StringPrintf("status %d (result code %u)\n", ok ? 0 : 1, code));
  return ok ? 0 : 1;
}

// Runs the steps in order; the first failure ends the run.
int RunSteps(xmlNode* steps, const Options& o, RunLog* log) {
  int index = 0;
  for (xmlNode* step = steps ? steps->children : nullptr; step; step = step->next) {
    if (step->type != XML_ELEMENT_NODE) continue;
    ++index;
    log->Add(StringPrintf("step %d: ", index));
    YbotStep parsed;
    std::string error;
    int status;
    if (!ParseYbotStep(step, &parsed, &error)) {
      log->Add("<" + parsed.name + "> " + error + "\nstatus 1\n");
      status = 1;
    } else if (parsed.kind == YbotStepKind::kRun) {
      status = RunCommandStep(parsed.command, parsed.timeoutSeconds, o, log);
    } else if (parsed.kind == YbotStepKind::kDownload) {
      status = DownloadStep(parsed.url, parsed.file, log);
    } else {
      log->Add("unknown step <" + parsed.name + ">\nstatus 1\n");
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
  RunLog log(userDir, options);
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
