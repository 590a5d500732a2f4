#include "files/util.h"

#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fs.h"
#include "base/handles.h"
#include "base/loadtesting.h"
#include "log/ylog.h"
#include "process/yrun.h"
#include "base/ystring.h"

namespace {

constexpr size_t kPathSize = 1024;
// Copying a configuration file takes milliseconds; a copy stuck on a broken disk is given up.
constexpr int kCopyTimeoutSeconds = 60;

char* Duplicate(const std::string& s) { return strdup(s.c_str()); }

// A path longer than the agent's path buffers is not used: creating a cut path would act on
// another directory.
bool FitsPathBuffer(const std::string& path) { return path.size() < kPathSize; }

// Copies one configuration file into a new load-testing directory, as the ordinary directory
// holds it: `cp -p` keeps the file's mode (veq.conf is private to root) and times. The paths
// reach cp as arguments of their own, never through a shell.
void CopyConfigInto(const std::string& from, const std::string& to, const char* file) {
  std::string source = from + file;
  std::string command = StringPrintf("/bin/cp -p \"%s\" \"%s\"", source.c_str(), to.c_str());
  YLOG(LOG_NORMAL, "Copying %s with: %s", file, command.c_str());
  int status = -1;
  std::string output;
  if (!RunCommandArgv({"/bin/cp", "-p", source, to + file}, &status, &output, kCopyTimeoutSeconds) ||
      status != 0) {
    YLOG(LOG_NORMAL, "Error running command: %s", command.c_str());
    if (!output.empty()) YLOG(LOG_NORMAL, "cp: %s", output.c_str());
  }
}

}  // namespace

std::string RootedPath(const char* absolutePath) {
  const char* root = getenv("VEQ_ROOT");
  std::string path = root ? root : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + absolutePath;
}

std::string SupportRoot() { return RootedPath("/Library/Application Support"); }

std::string InstalledDir() { return SupportRoot() + "/Marn/YELK/bin/"; }

std::string AppDataDir() {
  std::string ordinary = SupportRoot() + "/Marn/YELK/data/";
  std::string dir = ordinary;
  int instance = 0;
  if (LoadTestingInstance(&instance)) {
    dir = StringPrintf("%s-LTX-%d/", ordinary.substr(0, ordinary.size() - 1).c_str(), instance);
    if (FitsPathBuffer(dir) && !IsDirectory(dir)) {
      if (mkdir(dir.c_str(), 0777) != 0) {
        int error = errno;
        YLOG(LOG_NORMAL, "[%s] Failed to create new app data dir %s: %s", __func__, dir.c_str(),
             ErrnoText(error).c_str());
      } else {
        CopyConfigInto(ordinary, dir, "veq.conf");
        CopyConfigInto(ordinary, dir, "veq_auto.conf");
      }
    }
  }
  if (FitsPathBuffer(dir) && !IsDirectory(dir)) CreateDirAndFullPath(dir.c_str(), nullptr);
  return dir;
}

std::string UserDataDir() {
  std::string dir = AppDataDir() + "user/";
  if (FitsPathBuffer(dir) && !IsDirectory(dir)) CreateDirAndFullPath(dir.c_str(), nullptr);
  return dir;
}

bool MakeUserDataDirShared() {
  std::string dir = UserDataDir();
  if (!FitsPathBuffer(dir)) return false;
  dir.pop_back();  // the trailing "/"
  // Opened without following a link, so the mode lands on the directory itself.
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || fchmod(fd.get(), kUserDataDirMode) != 0) {
    int error = errno;
    YLOG(LOG_NORMAL, "Cannot make %s writable for the alert application: %s", dir.c_str(),
         ErrnoText(error).c_str());
    return false;
  }
  return true;
}

bool PrepareUserDataDir() {
  std::string dir = UserDataDir();
  if (!FitsPathBuffer(dir)) return false;
  dir.pop_back();  // the trailing "/"
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR)) {
    // Only root writes the data folder, but a link there would send every file elsewhere.
    YLOG(LOG_NORMAL, "User data folder %s is no folder: removed and made anew", dir.c_str());
    if (unlink(dir.c_str()) == 0 && mkdir(dir.c_str(), 0755) == 0)
      fd.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    int error = errno;
    YLOG(LOG_NORMAL, "Cannot check the user data folder %s: %s", dir.c_str(),
         ErrnoText(error).c_str());
    return false;
  }
  const mode_t mode = st.st_mode & 07777;
  const bool shared = (mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool owned = st.st_uid == 0 && st.st_gid == 0;
  if (owned && (!shared || mode == kUserDataDirMode)) return true;
  const mode_t wanted = shared ? kUserDataDirMode : mode;
  bool repaired = geteuid() == 0 && fchown(fd.get(), 0, 0) == 0 && fchmod(fd.get(), wanted) == 0;
  YLOG(LOG_NORMAL, "User data folder %s was owned by uid %u, group %u, with mode %04o: %s", dir.c_str(),
       st.st_uid, st.st_gid, mode,
       repaired ? StringPrintf("repaired (owner root, mode %04o)", wanted).c_str()
                : "not repaired, only root can");
  return repaired;
}

char* GetInstalledPath(bool change) {
  std::string dir = InstalledDir();
  if (change) ChangeWorkingDir(dir.c_str());
  return Duplicate(dir);
}

char* GetAppDataPath() { return Duplicate(AppDataDir()); }

char* GetUserDataPath() { return Duplicate(UserDataDir()); }

long EnvironmentNumber(const char* name, long min, long max, long fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return fallback;
  return value;
}
