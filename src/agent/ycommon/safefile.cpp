#include "safefile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handles.h"
#include "ylog.h"
#include "ystring.h"

namespace {

constexpr size_t kSuffixLength = 7;  // "." and six random characters

// `path` as the folder part shown in log lines (up to and with its last "/", or "") and the
// file's name inside it.
void Split(const char* path, std::string* prefix, std::string* name) {
  const char* slash = strrchr(path, '/');
  *prefix = slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string();
  *name = slash ? slash + 1 : path;
}

int OpenDir(const std::string& prefix) {
  return open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void LogFailure(const char* caller, const char* what, const std::string& path, int error) {
  if (error == ELOOP)
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s is a link, refused", caller, path.c_str());
  else
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s %s failed (%s)", caller, what, path.c_str(),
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

// A name "<name>.<infix>XXXXXX" inside a folder entry's length, with six random characters.
std::string RandomName(const std::string& name, const char* infix) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string candidate = name.substr(0, NAME_MAX - kSuffixLength - strlen(infix)) + "." + infix;
  uint32_t r = arc4random();
  for (int i = 0; i < 6; ++i, r /= 62) candidate += kChars[r % 62];
  return candidate;
}

// Creates a new file "<name>.XXXXXX" inside `dir` (the name cut so that the whole fits in a
// folder entry), opened with `access` (O_WRONLY, O_RDWR, O_APPEND), and returns its descriptor,
// with its name in `chosen`; -1 with errno on failure.
int CreateUniqueAt(int dir, const std::string& name, mode_t mode, std::string* chosen,
                   int access = O_WRONLY) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = RandomName(name, "");
    int fd = openat(dir, candidate.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
    if (fd >= 0) {
      *chosen = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// How often the agent makes its own file anew against someone who keeps planting things at its
// name: each round is a few system calls, and a local user racing them wins rarely.
constexpr int kOwnAttempts = 8;

// Puts away what `st` describes at `name` inside `dir`: removed, or a folder that is not empty
// renamed aside (never replacing anything). Appends what was done to `note`.
bool PutAway(int dir, const char* name, const struct stat& st, std::string* note) {
  if (!note->empty()) *note += "; ";
  *note += DescribeForeign(st);
  if (unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT)
    return true;
  if (!S_ISDIR(st.st_mode) || (errno != ENOTEMPTY && errno != EEXIST)) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string aside = RandomName(name, "refused.");
    if (renameat2(dir, name, dir, aside.c_str(), RENAME_NOREPLACE) == 0) {
      *note += " (moved aside to " + aside + ")";
      return true;
    }
    if (errno != EEXIST) return errno == ENOENT;
  }
  return false;
}

// Opens `name`, which a look just found to be the agent's own file, and checks the file it got:
// -1 with EEXIST when that is something else after all (swapped meanwhile).
int OpenOwnAt(int dir, const char* name, int flags) {
  Fd fd(openat(dir, name, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC |
                              O_NONBLOCK));
  struct stat st;
  if (!fd.valid()) return -1;
  if (fstat(fd.get(), &st) != 0 || !IsOwnFile(st)) {
    errno = EEXIST;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

// Makes the agent's file anew over whatever stands at `name`: a fresh temporary file renamed
// over it, so that nobody can slip in between; a folder, which a rename cannot replace, is put
// away first.
int ReplaceWithOwn(int dir, const char* name, int flags, mode_t mode, std::string* note) {
  std::string temp;
  Fd fd(CreateUniqueAt(dir, name, mode, &temp, flags & (O_ACCMODE | O_APPEND)));
  if (!fd.valid()) return -1;
  for (int attempt = 0; attempt < kOwnAttempts; ++attempt) {
    if (renameat(dir, temp.c_str(), dir, name) == 0) return fd.release();
    struct stat st;
    if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) ||
        fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !PutAway(dir, name, st, note))
      break;
  }
  int e = errno;
  unlinkat(dir, temp.c_str(), 0);
  errno = e;
  return -1;
}

}  // namespace

int SafeOpen(const char* path, int flags, mode_t mode, const char* caller) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  std::string prefix, name;
  Split(path, &prefix, &name);
  Fd dfd(OpenDir(prefix));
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
  Split(path, &prefix, &name);
  Fd dfd(OpenDir(prefix));
  std::string chosen;
  int fd = dfd.valid() ? CreateUniqueAt(dfd.get(), name, mode, &chosen) : -1;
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

// --- Files in folders others can write to ----------------------------------------------------

bool PutAwayAt(int dirFd, const char* name, std::string* putAway) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return PutAway(dirFd, name, st, putAway);
}

bool IsOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string DescribeForeign(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (S_ISDIR(st.st_mode)) return StringPrintf("a folder of uid %u", st.st_uid);
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISREG(st.st_mode)) return "a device";
  if (st.st_uid != geteuid()) return StringPrintf("a file of uid %u", st.st_uid);
  if (st.st_nlink != 1)
    return StringPrintf("a file with %lu names", static_cast<unsigned long>(st.st_nlink));
  return StringPrintf("a file others may write (mode %04o)", st.st_mode & 07777);
}

int OpenOwnFile(const char* path, int flags, mode_t mode, std::string* putAway) {
  // The common case, the agent's own file already in place, in two calls (the log opens its file
  // for every line). Opening what else may stand there has no effect: it is only looked at, and
  // O_NONBLOCK (meaningless for the regular files kept) keeps a FIFO from blocking.
  if (path && !(flags & O_TRUNC)) {
    Fd fd(open(path, (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) == 0 && IsOwnFile(st)) {
      if (putAway) putAway->clear();
      return fd.release();
    }
  }
  std::string prefix, name, note;
  Split(path ? path : "", &prefix, &name);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  Fd dir(OpenDir(prefix));
  int fd = -1;
  const bool create = (flags & O_CREAT) != 0;
  const bool fresh = create && (flags & O_TRUNC);
  for (int attempt = 0; dir.valid() && attempt < kOwnAttempts; ++attempt) {
    struct stat st;
    const bool present = fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) break;
    const bool own = present && IsOwnFile(st);
    if (present && !own && (S_ISDIR(st.st_mode) || !create)) {
      // A rename cannot replace a folder, and a reader makes nothing anew: away with it.
      if (!PutAway(dir.get(), name.c_str(), st, &note)) break;
      errno = ENOENT;
      if (!create) break;
      continue;
    }
    const size_t noted = note.size();
    if (present && !own) note += (note.empty() ? "" : "; ") + DescribeForeign(st);
    if (fresh || (present && !own)) {
      fd = ReplaceWithOwn(dir.get(), name.c_str(), flags, mode, &note);
      // Nothing was replaced (a folder this process may not write to): nothing went away.
      if (fd < 0) note.resize(noted);
      break;
    }
    if (own) {
      fd = OpenOwnAt(dir.get(), name.c_str(), flags);
    } else {
      if (!create) break;  // ENOENT
      fd = openat(dir.get(), name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    // Gone, swapped for a link or for something else between the look and the open: look again.
    if (fd >= 0 || (errno != ENOENT && errno != ELOOP && errno != EEXIST)) break;
  }
  int e = errno;
  if (putAway) *putAway = note;
  if (fd < 0 && e == 0) e = EEXIST;
  errno = e;
  return fd;
}

bool ClearForeign(const char* path, std::string* putAway) {
  std::string prefix, name;
  Split(path ? path : "", &prefix, &name);
  Fd dir(OpenDir(prefix));
  struct stat st;
  if (!dir.valid()) return false;
  for (int attempt = 0; attempt < kOwnAttempts; ++attempt) {
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (IsOwnFile(st)) return true;
    if (!PutAway(dir.get(), name.c_str(), st, putAway)) return false;
  }
  return false;
}

int SafeOpenOwn(const char* path, int flags, mode_t mode, const char* caller) {
  std::string note;
  int fd = OpenOwnFile(path, flags, mode, &note);
  int e = errno;
  if (!note.empty())
    LogMsgEx(&g_ls, LOG_NORMAL, caller, "%s: %s was %s, not the agent's own: removed", caller,
             path, note.c_str());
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
  Split(trimmed.c_str(), &prefix, &name);
  Fd dir(OpenDir(prefix));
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
  Split(target ? target : "", &prefix, &name);
  return Begin(OpenDir(prefix), prefix, name.c_str(), mode, caller) && CreateFresh();
}

bool FileReplacer::OpenShared(const char* target, mode_t mode, const char* caller) {
  std::string prefix, name;
  Split(target ? target : "", &prefix, &name);
  return Begin(OpenDir(prefix), prefix, name.c_str(), mode, caller, true) && CreateFresh();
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
  Split(target ? target : "", &prefix, &name);
  Split(tempPath ? tempPath : "", &tempPrefix, tempName);
  if (!Begin(OpenDir(prefix), prefix, name.c_str(), mode, caller)) return false;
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
  fd_ = CreateUniqueAt(dir_, target_, 0600, &temp_);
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
