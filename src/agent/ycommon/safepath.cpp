#include "safepath.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <deque>

#include "handles.h"
#include "ystring.h"

namespace {

// As the kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;
constexpr size_t kLinkCap = 4096;

bool OthersWrite(const struct stat& st) {
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

// Puts the components of `path` in front of `todo`, in order ("" and "." dropped).
void PushFront(const std::string& path, std::deque<std::string>* todo) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  todo->insert(todo->begin(), parts.begin(), parts.end());
}

std::string Join(const std::string& shown, const std::string& name) {
  if (name == "..") {
    size_t slash = shown.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : shown.substr(0, slash);
  }
  return shown == "/" ? "/" + name : shown + "/" + name;
}

// A link root made in a folder where nobody else can put another in its place.
bool TrustedLink(const struct stat& link, const struct stat& folder) {
  return link.st_uid == 0 && folder.st_uid == 0 &&
         (!OthersWrite(folder) || (folder.st_mode & S_ISVTX));
}

std::string WritableText(const std::string& shown, const struct stat& st) {
  return StringPrintf("%s is writable by others (mode %04o)", shown.c_str(),
                      static_cast<unsigned>(st.st_mode & 07777));
}

int Fail(int error, std::string* why, const std::string& text) {
  *why = text;
  errno = error;
  return -1;
}

}  // namespace

int OpenFolderWalked(const std::string& path, std::string* why, const FolderVisit& visit) {
  if (path.empty() || path[0] != '/') return Fail(EINVAL, why, path + " is not an absolute path");
  std::deque<std::string> todo;
  PushFront(path, &todo);
  Fd cur(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string shown = "/";
  struct stat st;
  if (!cur.valid() || fstat(cur.get(), &st) != 0) return Fail(errno, why, "/: " + ErrnoText(errno));
  if (visit && !visit(st, shown, todo.empty(), why)) return Fail(EPERM, why, *why);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    const std::string next = Join(shown, name);
    Fd fd(openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      int error = errno;
      struct stat link;
      if ((error != ELOOP && error != ENOTDIR) ||
          fstatat(cur.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(link.st_mode))
        return Fail(error, why, next + ": " + ErrnoText(error));
      if (!TrustedLink(link, st) || ++links > kMaxLinks)
        return Fail(ELOOP, why,
                    StringPrintf("%s is a link of uid %u, not followed", next.c_str(),
                                 static_cast<unsigned>(link.st_uid)));
      char target[kLinkCap];
      ssize_t n = readlinkat(cur.get(), name.c_str(), target, sizeof target - 1);
      if (n <= 0) return Fail(ELOOP, why, next + ": unreadable link");
      target[n] = '\0';
      PushFront(target, &todo);
      if (target[0] == '/') {
        cur.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        shown = "/";
        if (!cur.valid() || fstat(cur.get(), &st) != 0)
          return Fail(errno, why, "/: " + ErrnoText(errno));
      }
      continue;
    }
    if (fstat(fd.get(), &st) != 0) return Fail(errno, why, next + ": " + ErrnoText(errno));
    cur = std::move(fd);
    shown = next;
    if (visit && !visit(st, shown, todo.empty(), why)) return Fail(EPERM, why, *why);
  }
  return cur.release();
}

bool IsRootOnlyFolder(const std::string& path, std::string* why) {
  struct stat deepest = {};
  std::string deepestShown;
  FolderVisit visit = [&](const struct stat& st, const std::string& shown, bool,
                          std::string* reason) {
    if (st.st_uid != 0) {
      *reason =
          StringPrintf("%s belongs to uid %u", shown.c_str(), static_cast<unsigned>(st.st_uid));
      return false;
    }
    if (OthersWrite(st) && !(st.st_mode & S_ISVTX)) {
      *reason = WritableText(shown, st);
      return false;
    }
    deepest = st;
    deepestShown = shown;
    return true;
  };
  Fd fd(OpenFolderWalked(path, why, visit));
  if (!fd.valid() && (errno != ENOENT || deepestShown.empty())) return false;
  // Sticky does not help here: another user could make the file's name, or its part file, first.
  if (OthersWrite(deepest)) {
    *why = WritableText(deepestShown, deepest);
    return false;
  }
  return true;
}
