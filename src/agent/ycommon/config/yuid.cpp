#include "config/yuid.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <string>

#include "files/fs.h"
#include "files/safefile.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "base/ystring.h"

namespace {

constexpr char kYuidFile[] = "yuid.txt";
constexpr size_t kYuidFileCap = 4096;

// A plain token: letters, digits and "-", 1 to kYuidSize - 1 characters. Anything else (a line
// of some other file, control characters) is never sent to the appliance as our identity.
bool IsPlainToken(const std::string& id) {
  if (id.empty() || id.size() >= static_cast<size_t>(kYuidSize)) return false;
  for (char c : id)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Reads the identifier from `path` (never through a link). An identifier that is not a plain
// token is logged, without its content, and treated as missing.
bool ReadYuidFile(const std::string& path, char* buffer) {
  std::string data;
  if (!SafeReadFile(path.c_str(), kYuidFileCap, &data, "GetYuid")) return false;
  std::string id = data.substr(0, data.find_first_of("\r\n"));
  id.erase(id.find_last_not_of(" \t") + 1);
  if (!IsPlainToken(id)) {
    YLOG(LOG_NORMAL, "%s does not hold a plain machine identifier; ignoring it", path.c_str());
    return false;
  }
  CopyCut(buffer, kYuidSize, id.c_str());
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

// Written to yuid.txt.tmp and renamed over yuid.txt, so a crash never leaves an empty identifier
// behind (the machine would silently take a new identity); a link at either name is never
// written through.
bool SaveYuid(const char* id) {
  if (!id) return false;
  std::string dir = AppDataDir();
  mkdir_p(dir.c_str());
  std::string target = dir + kYuidFile;
  std::string temp = target + ".tmp";
  if (!IsPlainToken(id) || !SafeReplaceFileVia(target.c_str(), temp.c_str(), id, 0644, __func__)) {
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
