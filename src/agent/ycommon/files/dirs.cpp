#include "files/dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/handles.h"
#include "base/writeall.h"
#include "base/ystring.h"
#include "files/fs.h"
#include "log/ylog.h"

namespace {

constexpr size_t kPathSize = 1024;

char* Duplicate(const std::string& s) {
  return strdup(s.c_str());
}

// A path longer than the agent's path buffers is not used: creating a cut path would act on
// another directory.
bool FitsPathBuffer(const std::string& path) {
  return path.size() < kPathSize;
}

bool CopyContent(int in, int out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (!WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) return false;
  }
}

// Copies one configuration file into a new load-testing data folder as the ordinary folder
// holds it: its mode (veq.conf is private to root), owner and times. A file that is already
// there is the instance's own and is kept.
void CopyConfigInto(const std::string& from, const std::string& to, const char* file) {
  std::string source = from + file, target = to + file;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) return;
  Fd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  YLOG(LOG_NORMAL, "Copying %s into %s", file, to.c_str());
  Fd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              st.st_mode & 07777));
  if (!out.valid()) {
    if (errno != EEXIST) YLOG(LOG_NORMAL, "Error copying %s: %s", file, ErrnoText(errno).c_str());
    return;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (!CopyContent(in.get(), out.get()) || fchmod(out.get(), st.st_mode & 07777) != 0 ||
      futimens(out.get(), times) != 0) {
    YLOG(LOG_NORMAL, "Error copying %s: %s", file, ErrnoText(errno).c_str());
    unlink(target.c_str());
    return;
  }
  if (fchown(out.get(), st.st_uid, st.st_gid) != 0 && geteuid() == 0)
    YLOG(LOG_NORMAL, "Error copying the owner of %s: %s", file, ErrnoText(errno).c_str());
}

}  // namespace

std::string AppDataDir() {
  const std::string ordinary = OrdinaryAppDataDirName();
  const std::string dir = AppDataDirName();
  // The log may have made a new instance's folder first (log/ylog.h): the configuration files
  // it lacks are copied in whenever it lacks them.
  if (dir != ordinary && FitsPathBuffer(dir)) {
    if (!IsDirectory(dir) && mkdir(dir.c_str(), 0777) != 0) {
      int error = errno;
      YLOG(LOG_NORMAL, "[%s] Failed to create new app data dir %s: %s", __func__, dir.c_str(),
           ErrnoText(error).c_str());
    } else {
      CopyConfigInto(ordinary, dir, "veq.conf");
      CopyConfigInto(ordinary, dir, "veq_auto.conf");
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
  YLOG(LOG_NORMAL, "User data folder %s was owned by uid %u, group %u, with mode %04o: %s",
       dir.c_str(), st.st_uid, st.st_gid, mode,
       repaired ? StringPrintf("repaired (owner root, mode %04o)", wanted).c_str()
                : "not repaired, only root can");
  return repaired;
}

char* GetInstalledPath(bool change) {
  std::string dir = InstalledDir();
  if (change) ChangeWorkingDir(dir.c_str());
  return Duplicate(dir);
}

char* GetAppDataPath() {
  return Duplicate(AppDataDir());
}

char* GetUserDataPath() {
  return Duplicate(UserDataDir());
}
