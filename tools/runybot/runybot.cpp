// runybot: carries out one cached script document. The scheduler starts it from the program
// directory as
//
//   runybot <id> <version> [-noLogUpload] [-event=BOOTUP|LOGON]
//
// It reads "<cache dir><id>-<version>.xml", runs the steps of the document's <steps> element in
// order through the table of step kinds (scripts/ybotsteps.h) and writes each step's status and
// output to a log of this run in the user data directory. The grammar is
// in docs/runybot.md. Exit status: 0 every step succeeded, 1 a step failed, 2 bad command line,
// 3 no usable document.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/handles.h"
#include "base/ystring.h"
#include "files/dirs.h"
#include "files/safefile.h"
#include "log/ylog.h"
#include "scripts/ybotscommon.h"
#include "scripts/ybotsteps.h"

namespace {

// The log of this run, "<id>-<version>-<time>-<pid>.log" in ybotlogs/ of the user data folder.
// The folder is shared with local users, so ybotlogs/ is used only when it is root's own folder
// (anything else there is put away and made anew) and the file is made once, never through a
// link, and kept open for the run. A run whose log cannot be made still runs, unrecorded.
class RunLog {
 public:
  RunLog(const std::string& userDir, const YbotStepContext& o) {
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

bool ParseArguments(int argc, char** argv, YbotStepContext* script) {
  if (argc < 3) return false;
  char* end = nullptr;
  long id = strtol(argv[1], &end, 10);
  if (*end || id <= 0 || id > INT32_MAX) return false;
  script->id = static_cast<int>(id);
  script->version = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-noLogUpload") continue;
    if (arg.rfind("-event=", 0) == 0) {
      script->event = arg.substr(7);
      if (script->event != "BOOTUP" && script->event != "LOGON") return false;
      continue;
    }
    return false;
  }
  return IsSafeYbotVersion(script->version.c_str());
}

std::string Now() {
  time_t t = time(nullptr);
  struct tm parts;
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", localtime_r(&t, &parts));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  YbotStepContext script;
  if (!ParseArguments(argc, argv, &script)) {
    fprintf(stderr, "usage: runybot <id> <version> [-noLogUpload] [-event=BOOTUP|LOGON]\n");
    return 2;
  }
  std::string userDir = UserDataDir();
  LogInitEx(&g_ls, (userDir + "runybot.log").c_str(), "runybot", 0, 0);
  RunLog log(userDir, script);
  log.Add(StringPrintf("runybot %d %s%s%s started %s\n", script.id, script.version.c_str(),
                       script.event.empty() ? "" : " event ", script.event.c_str(), Now().c_str()));

  char path[1024];
  XmlDocHandle doc;
  if (GetYbotLocalPath(script.id, script.version.c_str(), path, sizeof path))
    doc = ReadXmlDocument(path, nullptr);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  xmlNode* ybot = FindConfigElement(root) ? FirstElementChild(root, "ybot") : nullptr;
  if (!ybot) {
    log.Add(StringPrintf("no usable script document %s\nfinished: status 3\n", path));
    return 3;
  }
  script.log = [&log](const std::string& text) { log.Add(text); };
  int status = RunYbotSteps(FirstElementChild(ybot, "steps"), script);
  log.Add(StringPrintf("finished %s: status %d\n", Now().c_str(), status));
  return status;
}
