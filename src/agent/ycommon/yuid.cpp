#include "yuid.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <string>

#include "fs.h"
#include "handles.h"
#include "util.h"
#include "ystring.h"

namespace {

constexpr char kYuidFile[] = "yuid.txt";

bool ReadYuidFile(const std::string& path, char* buffer) {
  FileHandle file(fopen(path.c_str(), "re"));
  if (!file) return false;
  char line[kYuidSize] = {0};
  if (!fgets(line, sizeof line, file.get())) return false;
  rtrim(line);
  if (!*line) return false;
  CopyCut(buffer, kYuidSize, line);
  return true;
}

}  // namespace

bool CreateYuid(char* buffer) {
  uuid_t id;
  uuid_generate(id);
  memset(buffer, 0, kYuidSize);
  uuid_unparse(id, buffer);
  return true;
}

bool GetYuid(char* buffer) {
  if (ReadYuidFile(AppDataDir() + kYuidFile, buffer)) return true;
  if (!ReadYuidFile(RootedPath("/var/yelk/yagentd") + "/" + kYuidFile, buffer)) return false;
  SaveYuid(buffer);
  return true;
}

// Written to a temporary file and renamed over yuid.txt, so a crash never leaves an empty
// identifier behind (the machine would silently take a new identity).
bool SaveYuid(const char* id) {
  if (!id) return false;
  std::string dir = AppDataDir();
  mkdir_p(dir.c_str());
  std::string target = dir + kYuidFile;
  std::string temp = target + ".tmp";
  Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  size_t length = strlen(id);
  bool ok = write(fd.get(), id, length) == static_cast<ssize_t>(length) && fsync(fd.get()) == 0;
  ok = close(fd.release()) == 0 && ok;
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool GetYuidHeader(char* buffer) {
  char id[kYuidSize] = {0};
  if (!GetYuid(id)) return false;
  return FormatCut(buffer, kYuidHeaderSize, "%s %s", "YUID:", id);
}

char* GetOsName() {
  struct utsname name;
  if (uname(&name) != 0) return strdup("");
  return strdup(name.sysname);
}

char* GetOsVersion() {
  struct utsname name;
  if (uname(&name) != 0) return strdup("");
  return strdup(name.release);
}
