#include "safefile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ylog.h"
#include "ystring.h"

namespace {

// A descriptor closed at scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void Split(const char* path, std::string* dir, std::string* name) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    *dir = ".";
    *name = path;
  } else {
    *dir = slash == path ? "/" : std::string(path, slash - path);
    *name = slash + 1;
  }
}

int OpenDir(const std::string& dir) { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

void LogFailure(const char* caller, const char* what, const char* path, int error) {
  if (error == ELOOP)
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s is a link, refused", caller, path);
  else
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s %s failed (%s)", caller, what, path,
             ErrnoText(error).c_str());
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int SafeOpen(const char* path, int flags, mode_t mode, const char* caller) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  std::string dir, name;
  Split(path, &dir, &name);
  Fd dfd(OpenDir(dir));
  if (dfd.fd < 0) {
    int e = errno;
    if (e != ENOENT || (flags & O_CREAT)) LogFailure(caller, "open of the folder of", path, e);
    errno = e;
    return -1;
  }
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared again below.
  Fd fd(openat(dfd.fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (fd.fd < 0) {
    int e = errno;
    if (e != ENOENT || (flags & O_CREAT)) LogFailure(caller, "open of", path, e);
    errno = e;
    return -1;
  }
  struct stat st;
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s is not a regular file, refused", caller, path);
    errno = EINVAL;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) fcntl(fd.fd, F_SETFL, fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

bool SafeReadFile(const char* path, size_t cap, std::string* out, const char* caller) {
  Fd fd(SafeOpen(path, O_RDONLY, 0, caller));
  if (fd.fd < 0) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      LogFailure(caller, "read of", path, e);
      errno = e;
      return false;
    }
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > cap) {
      LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s is larger than %zu bytes, refused", caller, path,
               cap);
      errno = EFBIG;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

int SafeCreateTemp(const char* path, mode_t mode, std::string* tempPath, const char* caller) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = std::string(path) + ".";
    uint32_t r = arc4random();
    for (int i = 0; i < 6; ++i, r /= 62) candidate += kChars[r % 62];
    int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *tempPath = candidate;
      return fd;
    }
    if (errno != EEXIST) {
      int e = errno;
      LogFailure(caller, "create of a temporary file for", path, e);
      errno = e;
      return -1;
    }
  }
  LogFailure(caller, "create of a temporary file for", path, EEXIST);
  errno = EEXIST;
  return -1;
}

namespace {

// Writes `data` into the open temporary file `fd` (named `temp`), syncs it and renames it over
// `path`; the temporary file is removed on failure.
bool FillAndRename(Fd& fd, const std::string& temp, const char* path, std::string_view data,
                   mode_t mode, const char* caller) {
  // The mode of a new file is cut by the umask; the target keeps exactly what was asked.
  bool ok = fchmod(fd.fd, mode) == 0 && WriteAll(fd.fd, data) && fsync(fd.fd) == 0;
  int e = errno;
  if (close(fd.release()) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(temp.c_str(), path) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    LogFailure(caller, "rewrite of", path, e);
    errno = e;
    return false;
  }
  std::string dir, name;
  Split(path, &dir, &name);
  Fd dfd(OpenDir(dir));
  if (dfd.fd >= 0) fsync(dfd.fd);
  return true;
}

}  // namespace

bool SafeReplaceFile(const char* path, std::string_view data, mode_t mode, const char* caller) {
  std::string temp;
  Fd fd(SafeCreateTemp(path, mode, &temp, caller));
  if (fd.fd < 0) return false;
  return FillAndRename(fd, temp, path, data, mode, caller);
}

int SafeCreateTempAt(const char* tempPath, mode_t mode, const char* caller) {
  if (!tempPath || !*tempPath) {
    errno = EINVAL;
    return -1;
  }
  // A leftover of a crashed write is removed; a link there is removed too (never followed) and
  // reported, so that whoever planted it shows in the log.
  struct stat st;
  if (lstat(tempPath, &st) == 0 && S_ISLNK(st.st_mode))
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s is a link, refused and removed", caller, tempPath);
  if (!SafeRemove(tempPath, caller)) return -1;
  std::string dir, name;
  Split(tempPath, &dir, &name);
  Fd dfd(OpenDir(dir));
  int fd = dfd.fd < 0 ? -1
                      : openat(dfd.fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    LogFailure(caller, "create of", tempPath, e);
    errno = e;
  }
  return fd;
}

bool SafeReplaceFileVia(const char* path, const char* tempPath, std::string_view data,
                        mode_t mode, const char* caller) {
  if (!path || !*path) {
    errno = EINVAL;
    return false;
  }
  Fd fd(SafeCreateTempAt(tempPath, mode, caller));
  if (fd.fd < 0) return false;
  return FillAndRename(fd, tempPath, path, data, mode, caller);
}

bool SafeAppendFile(const char* path, std::string_view data, mode_t mode, const char* caller) {
  Fd fd(SafeOpen(path, O_WRONLY | O_APPEND | O_CREAT, mode, caller));
  if (fd.fd < 0) return false;
  ssize_t n = write(fd.fd, data.data(), data.size());
  if (n != static_cast<ssize_t>(data.size())) {
    int e = n < 0 ? errno : EIO;
    LogFailure(caller, "append to", path, e);
    errno = e;
    return false;
  }
  return true;
}

bool SafeRemove(const char* path, const char* caller) {
  if (unlink(path) == 0 || errno == ENOENT) return true;
  int e = errno;
  LogFailure(caller, "removal of", path, e);
  errno = e;
  return false;
}
