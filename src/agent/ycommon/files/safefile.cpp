#include "files/safefile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/handles.h"
#include "base/ownfile.h"
#include "base/writeall.h"
#include "base/ystring.h"
#include "log/ylog.h"

namespace {

void LogFailure(const char* caller, const char* what, const std::string& path, int error) {
  if (error == ELOOP)
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s is a link, refused", caller, path.c_str());
  else
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s %s failed (%s)", caller, what, path.c_str(),
             ErrnoText(error).c_str());
}

// One write, so that a line is never split by another writer's.
bool AppendOnce(int fd, const char* path, std::string_view data, const char* caller) {
  ssize_t n = write(fd, data.data(), data.size());
  if (n == static_cast<ssize_t>(data.size())) return true;
  int e = n < 0 ? errno : EIO;
  LogFailure(caller, "append to", path, e);
  errno = e;
  return false;
}

// Opens `name` inside `dir` without following a link; anything but a regular file is refused
// (EINVAL). O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared again after.
int OpenRegularAt(int dir, const char* name, int flags, mode_t mode) {
  Fd fd(openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.valid()) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

}  // namespace

int SafeOpen(const char* path, int flags, mode_t mode, const char* caller) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  std::string prefix, name;
  SplitFolderAndName(path, &prefix, &name);
  Fd dfd(OpenFolder(prefix));
  int fd = dfd.valid() ? OpenRegularAt(dfd.get(), name.c_str(), flags, mode) : -1;
  if (fd < 0) {
    int e = errno;
    if (e == EINVAL)
      LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s is not a regular file, refused", caller, path);
    else if (e != ENOENT || (flags & O_CREAT))
      LogFailure(caller, dfd.valid() ? "open of" : "open of the folder of", path, e);
    errno = e;
  }
  return fd;
}

bool SafeReadFile(const char* path, size_t cap, std::string* out, const char* caller) {
  Fd fd(SafeOpen(path, O_RDONLY, 0, caller));
  if (!fd.valid()) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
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

bool SafeAppendFile(const char* path, std::string_view data, mode_t mode, const char* caller) {
  Fd fd(SafeOpen(path, O_WRONLY | O_APPEND | O_CREAT, mode, caller));
  return fd.valid() && AppendOnce(fd.get(), path, data, caller);
}

int SafeCreateTemp(const char* path, mode_t mode, std::string* tempPath, const char* caller) {
  std::string prefix, name;
  SplitFolderAndName(path, &prefix, &name);
  Fd dfd(OpenFolder(prefix));
  std::string chosen;
  int fd = dfd.valid() ? CreateUniqueAt(dfd.get(), name, mode, &chosen, O_WRONLY) : -1;
  if (fd < 0) {
    int e = errno;
    LogFailure(caller, "create of a temporary file for", path, e);
    errno = e;
    return -1;
  }
  *tempPath = prefix + chosen;
  return fd;
}

bool SafeRemove(const char* path, const char* caller) {
  if (unlink(path) == 0 || errno == ENOENT) return true;
  int e = errno;
  LogFailure(caller, "removal of", path, e);
  errno = e;
  return false;
}

int SafeOpenOwn(const char* path, int flags, mode_t mode, const char* caller) {
  std::string note;
  int fd = OpenOwnFile(path, flags, mode, &note);
  int e = errno;
  if (!note.empty())
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s was %s, not the agent's own: removed", caller, path,
             note.c_str());
  if (fd < 0 && (e != ENOENT || (flags & O_CREAT))) LogFailure(caller, "open of", path, e);
  errno = e;
  return fd;
}

bool SafeClear(const char* path, const char* caller) {
  std::string putAway;
  bool cleared = ClearForeign(path, &putAway);
  if (!putAway.empty())
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s was %s, not the agent's own: put away", caller,
             path, putAway.c_str());
  if (cleared && (unlink(path) == 0 || errno == ENOENT)) return true;
  int error = errno;
  LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s could not be removed: %s", caller, path,
           ErrnoText(error).c_str());
  return false;
}

bool SafeAppendOwnFile(const char* path, std::string_view data, mode_t mode, const char* caller) {
  Fd fd(SafeOpenOwn(path, O_WRONLY | O_APPEND | O_CREAT, mode, caller));
  return fd.valid() && AppendOnce(fd.get(), path, data, caller);
}

bool SafeOwnFolder(const char* path, mode_t mode, const char* caller) {
  std::string prefix, name, note;
  std::string trimmed = path ? path : "";
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  SplitFolderAndName(trimmed.c_str(), &prefix, &name);
  Fd dir(OpenFolder(prefix));
  for (int attempt = 0; dir.valid() && attempt < kOwnAttempts; ++attempt) {
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) break;
      if (mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) break;
      continue;
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
      if (!note.empty())
        LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s was %s, not the agent's own: removed", caller,
                 trimmed.c_str(), note.c_str());
      return true;
    }
    if (!PutAway(dir.get(), name.c_str(), st, &note)) break;
  }
  int e = errno;
  if (!note.empty())
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s was %s, not the agent's own", caller,
             trimmed.c_str(), note.c_str());
  LogFailure(caller, "making of the folder", trimmed, e ? e : EEXIST);
  errno = e;
  return false;
}

// --- FileReplacer ----------------------------------------------------------------------------

bool FileReplacer::Open(const char* target, mode_t mode, const char* caller) {
  std::string prefix, name;
  SplitFolderAndName(target ? target : "", &prefix, &name);
  return Begin(OpenFolder(prefix), prefix, name.c_str(), mode, caller) && CreateFresh();
}

bool FileReplacer::OpenShared(const char* target, mode_t mode, const char* caller) {
  std::string prefix, name;
  SplitFolderAndName(target ? target : "", &prefix, &name);
  return Begin(OpenFolder(prefix), prefix, name.c_str(), mode, caller, true) && CreateFresh();
}

bool FileReplacer::OpenAt(int dirFd, const char* name, mode_t mode, const char* caller) {
  return Begin(fcntl(dirFd, F_DUPFD_CLOEXEC, 0), "", name ? name : "", mode, caller) &&
         CreateFresh();
}

bool FileReplacer::OpenVia(const char* target, const char* tempPath, mode_t mode,
                           const char* caller) {
  std::string tempName;
  return BeginBeside(target, tempPath, mode, caller, &tempName) && CreateFixed(tempName.c_str());
}

bool FileReplacer::Continue(const char* target, const char* partPath, mode_t mode,
                            const char* caller) {
  std::string partName;
  return BeginBeside(target, partPath, mode, caller, &partName) && OpenKept(partName.c_str());
}

// Begin for a temporary file of a given name, which must lie in the target's own folder (a
// rename elsewhere would not be atomic).
bool FileReplacer::BeginBeside(const char* target, const char* tempPath, mode_t mode,
                               const char* caller, std::string* tempName) {
  std::string prefix, name, tempPrefix;
  SplitFolderAndName(target ? target : "", &prefix, &name);
  SplitFolderAndName(tempPath ? tempPath : "", &tempPrefix, tempName);
  if (!Begin(OpenFolder(prefix), prefix, name.c_str(), mode, caller)) return false;
  if (tempPrefix == prefix && !tempName->empty() && *tempName != name) return true;
  LogMsgEx(&g_ls, LOG_NORMAL, caller_, "%s: temporary file %s is not beside %s, refused", caller_,
           tempPath ? tempPath : "(null)", (prefix + name).c_str());
  Abandon();
  errno = EINVAL;
  return false;
}

// Takes ownership of `dirFd` (or its failure) and checks the target's name and kind.
bool FileReplacer::Begin(int dirFd, const std::string& shownDir, const char* name, mode_t mode,
                         const char* caller, bool shared) {
  int e = errno;
  Abandon();
  shared_ = shared;
  dir_ = dirFd;
  shownDir_ = shownDir;
  target_ = name;
  mode_ = mode;
  caller_ = caller ? caller : "";
  if (dir_ < 0) return Fail("open of the folder of", shownDir_ + target_, e);
  if (target_.empty() || target_ == "." || target_ == ".." ||
      target_.find('/') != std::string::npos)
    return Fail("replacement of", shownDir_ + target_, EINVAL);
  return TargetReplaceable();
}

// A rename would swap a folder or a device for the new file: only a regular file, a link (the
// link itself is replaced) or nothing is ever replaced. In a shared folder whatever is not the
// agent's own file goes (Commit puts it away).
bool FileReplacer::TargetReplaceable() {
  struct stat st;
  if (shared_ || fstatat(dir_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
    return true;
  LogMsgEx(&g_ls, LOG_NORMAL, caller_, "%s: %s%s is not a regular file, refused", caller_,
           shownDir_.c_str(), target_.c_str());
  Abandon();
  errno = EINVAL;
  return false;
}

// Temporary files are private until Commit gives them their mode.
bool FileReplacer::CreateFresh() {
  fd_ = CreateUniqueAt(dir_, target_, 0600, &temp_, O_WRONLY);
  if (fd_ < 0) return Fail("create of a temporary file for", shownDir_ + target_, errno);
  tempPath_ = shownDir_ + temp_;
  return true;
}

// A leftover of a crashed write is removed; so is a link or anything else that is not a regular
// file (never followed), reported so that whoever planted it shows in the log.
bool FileReplacer::CreateFixed(const char* tempName) {
  tempPath_ = shownDir_ + tempName;
  struct stat st;
  if (fstatat(dir_, tempName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    LogMsgEx(&g_ls, LOG_NORMAL, caller_, "%s: %s %s, refused and removed", caller_,
             tempPath_.c_str(), S_ISLNK(st.st_mode) ? "is a link" : "is not a regular file");
  if (unlinkat(dir_, tempName, 0) != 0 && errno != ENOENT)
    return Fail("removal of", tempPath_, errno);
  fd_ = openat(dir_, tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return Fail("create of", tempPath_, errno);
  temp_ = tempName;
  return true;
}

bool FileReplacer::OpenKept(const char* partName) {
  fd_ = OpenRegularAt(dir_, partName, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd_ >= 0) {
    temp_ = partName;
    tempPath_ = shownDir_ + partName;
    return true;
  }
  // A link (ELOOP), a folder (EISDIR), a FIFO without reader (ENXIO) or another non-file
  // (EINVAL) in its place is not our partial file: start over.
  if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EINVAL)
    return CreateFixed(partName);
  return Fail("open of", shownDir_ + partName, errno);
}

bool FileReplacer::Write(std::string_view data) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return WriteAll(fd_, data) || Fail("write of", tempPath_, errno);
}

bool FileReplacer::Commit(Sync sync) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!TargetReplaceable()) return false;
  const std::string shown = shownDir_ + target_;
  const bool each = sync == Sync::kEach;
  if (fchmod(fd_, mode_) != 0 || (each && fsync(fd_) != 0)) return Fail("rewrite of", shown, errno);
  int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) return Fail("rewrite of", shown, errno);
  if (!RenameOverTarget()) return Fail("rewrite of", shown, errno);
  temp_.clear();
  // A file system that cannot sync a folder (EINVAL) has nothing to make durable there.
  bool synced = !each || fsync(dir_) == 0 || errno == EINVAL;
  int e = errno;
  Close();
  if (!synced) {
    LogMsgEx(&g_ls, LOG_NORMAL, caller_,
             "%s: %s was replaced, but its folder could not be synced (%s)", caller_, shown.c_str(),
             ErrnoText(e).c_str());
    errno = e;
  }
  return synced;
}

// In a shared folder what stands at the target and is not the agent's own is logged, and a
// folder there (which a rename cannot replace) put away, as often as someone plants one anew.
bool FileReplacer::RenameOverTarget() {
  std::string note;
  bool renamed = false;
  for (int attempt = 0; !renamed && attempt < (shared_ ? kOwnAttempts : 1); ++attempt) {
    struct stat st;
    if (shared_ && fstatat(dir_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !IsOwnFile(st)) {
      if (S_ISDIR(st.st_mode)) {
        if (!PutAway(dir_, target_.c_str(), st, &note)) break;
      } else {
        note += (note.empty() ? "" : "; ") + DescribeForeign(st);
      }
    }
    renamed = renameat(dir_, temp_.c_str(), dir_, target_.c_str()) == 0;
  }
  int e = errno;
  if (!note.empty())
    LogMsgEx(&g_ls, LOG_NORMAL, caller_, "%s: %s%s was %s, not the agent's own: removed", caller_,
             shownDir_.c_str(), target_.c_str(), note.c_str());
  errno = e;
  return renamed;
}

bool FileReplacer::Fail(const char* what, const std::string& path, int error) {
  LogFailure(caller_, what, path, error);
  Abandon();
  errno = error;
  return false;
}

void FileReplacer::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty() && dir_ >= 0) unlinkat(dir_, temp_.c_str(), 0);
  temp_.clear();
  Close();
}

void FileReplacer::Keep() {
  temp_.clear();
  Abandon();
}

void FileReplacer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (dir_ >= 0) close(dir_);
  dir_ = -1;
}

bool SafeReplaceFile(const char* path, std::string_view data, mode_t mode, const char* caller) {
  FileReplacer out;
  return out.Open(path, mode, caller) && out.Write(data) && out.Commit();
}

bool SafeReplaceOwnFile(const char* path, std::string_view data, mode_t mode, const char* caller) {
  FileReplacer out;
  return out.OpenShared(path, mode, caller) && out.Write(data) && out.Commit();
}

bool SafeReplaceFileVia(const char* path, const char* tempPath, std::string_view data, mode_t mode,
                        const char* caller) {
  FileReplacer out;
  return out.OpenVia(path, tempPath, mode, caller) && out.Write(data) && out.Commit();
}
