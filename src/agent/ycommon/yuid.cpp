#include "yuid.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <string>

#include "fs.h"
#include "safefile.h"
#include "util.h"
#include "ylog.h"
#include "ystring.h"

namespace {

constexpr char kYuidFile[] = "yuid.txt";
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
  if (!IsSendableId(id) || !SafeReplaceFileVia(target.c_str(), temp.c_str(), id, 0644, __func__)) {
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
