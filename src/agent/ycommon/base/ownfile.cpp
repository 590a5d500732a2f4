#include "base/ownfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/handles.h"
#include "base/ystring.h"

namespace {

constexpr size_t kSuffixLength = 7;  // "." and six random characters

// A name "<name>.<infix>XXXXXX" inside a folder entry's length, with six random characters.
std::string RandomName(const std::string& name, const char* infix) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string candidate = name.substr(0, NAME_MAX - kSuffixLength - strlen(infix)) + "." + infix;
  uint32_t r = arc4random();
  for (int i = 0; i < 6; ++i, r /= 62) candidate += kChars[r % 62];
  return candidate;
}

}  // namespace

void SplitFolderAndName(const char* path, std::string* prefix, std::string* name) {
  const char* slash = strrchr(path, '/');
  *prefix = slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string();
  *name = slash ? slash + 1 : path;
}

int OpenFolder(const std::string& prefix) {
  return open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Creates a new file "<name>.XXXXXX" inside `dir` (the name cut so that the whole fits in a
// folder entry), opened with `access` (O_WRONLY, O_RDWR, O_APPEND), and returns its descriptor,
// with its name in `chosen`; -1 with errno on failure.
int CreateUniqueAt(int dir, const std::string& name, mode_t mode, std::string* chosen, int access) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = RandomName(name, "");
    int fd =
        openat(dir, candidate.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *chosen = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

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

namespace {

// Opens `name`, which a look just found to be the agent's own file, and checks the file it got:
// -1 with EEXIST when that is something else after all (swapped meanwhile).
int OpenOwnAt(int dir, const char* name, int flags) {
  Fd fd(openat(dir, name,
               (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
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
  SplitFolderAndName(path ? path : "", &prefix, &name);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  Fd dir(OpenFolder(prefix));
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
  SplitFolderAndName(path ? path : "", &prefix, &name);
  Fd dir(OpenFolder(prefix));
  struct stat st;
  if (!dir.valid()) return false;
  for (int attempt = 0; attempt < kOwnAttempts; ++attempt) {
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (IsOwnFile(st)) return true;
    if (!PutAway(dir.get(), name.c_str(), st, putAway)) return false;
  }
  return false;
}
