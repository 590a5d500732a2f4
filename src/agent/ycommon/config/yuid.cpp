#include "config/yuid.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <mutex>
#include <string>

#include "base/handles.h"
#include "base/ystring.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "files/safefile.h"
#include "log/ylog.h"

namespace {

constexpr char kYuidFile[] = "yuid.txt";
// The identifier is all that the link and the script service's requests present for this machine:
// root's alone.
constexpr mode_t kYuidMode = 0600;
constexpr size_t kYuidFileCap = 4096;

// The identifier is opaque: whatever an installer or an older agent wrote (a braced GUID, upper
// case) is kept, since the appliance knows the machine by it. Refused is only what cannot be sent
// in a header line and a message field: control characters (a line end would start a header of
// its own) and more than kYuidSize - 1 bytes.
bool IsSendableId(const std::string& id) {
  if (id.empty() || id.size() >= static_cast<size_t>(kYuidSize)) return false;
  for (char c : id)
    if (iscntrl(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads the identifier from `path` (never through a link). One that cannot be sent is logged,
// without its content, and treated as missing.
bool ReadYuidFile(const std::string& path, char* buffer) {
  std::string data;
  if (!SafeReadFile(path.c_str(), kYuidFileCap, &data, "GetYuid")) return false;
  std::string id = data.substr(0, data.find_first_of("\r\n"));
  id.erase(id.find_last_not_of(" \t") + 1);
  if (!IsSendableId(id)) {
    YLOG(LOG_NORMAL,
         "%s holds no machine identifier that can be sent (control characters or over %d bytes); "
         "ignoring it",
         path.c_str(), kYuidSize - 1);
    return false;
  }
  CopyCut(buffer, kYuidSize, id.c_str());
  return true;
}

// Older agents left the file readable by everyone (0644): narrowed once per process and path.
void KeepYuidPrivate(const std::string& path) {
  static std::mutex s_mu;
  static std::string s_done;
  std::lock_guard<std::mutex> guard(s_mu);
  if (s_done == path) return;
  s_done = path;
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !IsOwnFile(st) || (st.st_mode & 077) == 0) return;
  if (fchmod(fd.get(), kYuidMode) == 0)
    YLOG(LOG_NORMAL, "%s made private (mode %04o, was %04o)", path.c_str(), kYuidMode,
         static_cast<unsigned>(st.st_mode & 07777));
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
  const std::string path = AppDataDir() + kYuidFile;
  if (ReadYuidFile(path, buffer)) {
    KeepYuidPrivate(path);
    return true;
  }
  if (!ReadYuidFile(RootedPath("/var/yelk/yagentd") + "/" + kYuidFile, buffer)) return false;
  SaveYuid(buffer);
  return true;
}

// Written to yuid.txt.tmp and renamed over yuid.txt, so a crash never leaves an empty identifier
// behind (the machine would silently take a new identity); a link at either name is never
// written through.
bool SaveYuid(const char* id) {
  if (!id) return false;
  std::string dir = AppDataDir();
  mkdir_p(dir.c_str());
  std::string target = dir + kYuidFile;
  std::string temp = target + ".tmp";
  if (!IsSendableId(id) ||
      !SafeReplaceFileVia(target.c_str(), temp.c_str(), id, kYuidMode, __func__)) {
    YLOG(LOG_NORMAL, "Failed to save the machine identifier in %s", target.c_str());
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
