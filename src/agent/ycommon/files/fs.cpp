#include "files/fs.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/ystring.h"
#include "files/dirs.h"
#include "log/ylog.h"

namespace {

constexpr size_t kShortPath = 1024;  // CreateDirAndFullPath
constexpr size_t kLongPath = 4096;   // deletion, dir_exists, mkdir_p, expansion

// A path that does not fit the buffer it is meant for is refused, never cut: acting on the cut
// path would create or delete something else.
bool Fits(const char* path, size_t size) {
  if (strnlen(path, size) < size) return true;
  errno = ENAMETOOLONG;
  return false;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level == 0) return 0;  // keep the starting folder itself
  if (remove(path) != 0) {
    perror(path);
    return -1;
  }
  return 0;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

bool FileSize(const char* path, int64_t* size) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return false;
  if (size) *size = st.st_size;
  return true;
}

bool IsAbsolutePath(const char* path) {
  return path && path[0] == '/';
}

bool dir_exists(const char* path) {
  if (!path || !Fits(path, kLongPath)) return false;
  std::string p(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  return stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool Dirname(char* destination, size_t size, const char* path) {
  if (!destination || !path) return false;
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) return false;
  size_t n = static_cast<size_t>(slash - path);
  if (n >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(destination, path, n);
  destination[n] = '\0';
  return true;
}

bool ChangeWorkingDir(const char* path) {
  return path && chdir(path) == 0;
}

bool Touch(const char* path) {
  if (!path) return false;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  return close(fd) == 0;
}

bool CreateDir(const char* path, int* error) {
  if (!path) return false;
  if (mkdir(path, 0775) == 0) return true;
  int e = errno;
  struct stat st;
  if (e == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  YLOG(LOG_NORMAL, "Error creating directory (%u) - %s", static_cast<unsigned>(e), path);
  if (error) *error = e;
  errno = e;
  return false;
}

bool CreateDirAndFullPath(const char* path, int* error) {
  if (!path) return false;
  if (!Fits(path, kShortPath)) {
    if (error) *error = ENAMETOOLONG;
    return false;
  }
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = p.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) != 0) CreateDirAndFullPath(parent.c_str(), nullptr);
  }
  return CreateDir(p.c_str(), error);
}

bool mkdir_p(const char* path) {
  if (!IsAbsolutePath(path) || !Fits(path, kLongPath)) return false;
  std::string p(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (IsDirectory(p)) return true;
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0 && !mkdir_p(p.substr(0, slash).c_str())) return false;
  if (mkdir(p.c_str(), 0775) == 0) return true;
  int e = errno;
  // Something else standing at the path (a regular file, say) is no directory.
  if (e == EEXIST && IsDirectory(p)) return true;
  if (e == EEXIST) e = ENOTDIR;
  LogMsgEx(&g_ls, LOG_VERBOSE, "mkdir_p", "mkdir ... (%s)", ErrnoText(e).c_str());
  errno = e;
  return false;
}

bool DeleteFileOrEmptyDir(const char* path) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return false;
  return (S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) == 0;
}

bool DeleteFolderContentsRecursive(const char* path) {
  if (!path || !Fits(path, kLongPath) || !FileExists(path)) return false;
  return nftw(path, RemoveEntry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

bool DeleteFolderRecursive(const char* path) {
  return DeleteFolderContentsRecursive(path) && DeleteFileOrEmptyDir(path);
}

void RecursiveDirDelete(const char* path) {
  if (!path || !Fits(path, kLongPath)) return;
  std::string p(path);
  while (!p.empty() && rmdir(p.c_str()) == 0) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return;
    p.resize(slash);
  }
}

bool DeleteFileAndFolders(const char* path) {
  return DeleteFileAndFoldersBelow(path, nullptr);
}

bool DeleteFileAndFoldersBelow(const char* path, const char* top) {
  if (!path) return false;
  if (!Fits(path, kLongPath)) return false;
  unlink(path);
  struct stat st;
  if (lstat(path, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  std::string dir(path);
  std::string stop = top ? top : "";
  while (!stop.empty() && stop.back() == '/') stop.pop_back();
  for (;;) {
    size_t slash = dir.rfind('/');
    // A folder directly under "/" (or the given top) is never removed.
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
    if (dir.rfind('/') == 0 || dir == stop || rmdir(dir.c_str()) != 0) break;
  }
  return true;
}

bool ExpandFilePathEx(char* buffer, size_t size, bool relativeToData) {
  if (!buffer || !*buffer) return true;
  if (IsAbsolutePath(buffer) || HasUrlScheme(buffer) || !relativeToData) return true;
  std::string expanded = AppDataDir() + buffer;
  if (expanded.size() >= size || expanded.size() >= kLongPath) {
    errno = ENAMETOOLONG;
    return false;
  }
  CopyCut(buffer, size, expanded.c_str());
  return true;
}

bool ExpandFilePath(char* buffer, size_t size) {
  return ExpandFilePathEx(buffer, size, true);
}

const char* FileKindName(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "FIFO";
  return "special file";
}

bool HasUrlScheme(const char* text) {
  if (!isalpha(static_cast<unsigned char>(*text))) return false;
  const char* p = text + 1;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  return strncmp(p, "://", 3) == 0;
}
