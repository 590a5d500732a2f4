#include "yua_marker_mgr.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fs.h"
#include "safefile.h"
#include "util.h"
#include "ylog.h"
#include "ystring.h"

namespace {

constexpr const char* kBaseNames[kYUA_MarkerCount] = {
    "",
    "YUSERALERT_MESG.",
    "YUSERALERT_APND.",
    "YUSERALERT_SHOWOK.",
    "YUSERALERT_PROGON.",
    "YUSERALERT_PROGOFF.",
    "YUSERALERT_SETTIMEOUT.",
    "YUSERALERT_EXIT.",
    "YUSERALERT_SNOOZE.",
    "YUSERALERT_YES.",
    "YUSERALERT_CANCEL.",
    "YUSERALERT_CONTINUE.",
    "YUSERALERT_FINISH.",
    "YBCLIENT_DEBUG",
};

// Markers hold a few short lines; anything bigger is not one of ours.
constexpr size_t kMarkerCap = 64 * 1024;
constexpr mode_t kMarkerMode = 0644;

bool ValidType(YUA_MarkerType type) { return type > kNONE_FILE && type < kYUA_MarkerCount; }
bool IsAnswer(YUA_MarkerType type) { return type >= kSNOOZE_FILE && type <= kCONTINUE_FILE; }

}  // namespace

YUAMarkerMgr::YUAMarkerMgr() { BuildPaths(); }

YUAMarkerMgr::YUAMarkerMgr(const char* suffix) {
  BuildPaths();
  if (suffix) SetSuffix(suffix);
}

YUAMarkerMgr::YUAMarkerMgr(const std::string& suffix) {
  BuildPaths();
  SetSuffix(suffix);
}

void YUAMarkerMgr::BuildPaths() {
  std::string dir = UserDataDir();
  for (int i = 1; i < kYUA_MarkerCount; ++i) paths_[i] = dir + kBaseNames[i];
}

void YUAMarkerMgr::SetSuffix(const std::string& suffix) {
  if (suffix.empty()) return;
  suffix_ = suffix;
  for (char& c : suffix_) {
    if (!isalnum(static_cast<unsigned char>(c))) c = 'X';
  }
}

std::string YUAMarkerMgr::GetFilePath(YUA_MarkerType type) const {
  if (!ValidType(type)) return "";
  return paths_[type] + suffix_;
}

bool YUAMarkerMgr::Exists(YUA_MarkerType type) const {
  if (!ValidType(type)) return false;
  const std::string path = GetFilePath(type);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!IsAnswer(type)) return true;
  // One link only: a hard link to some other file of that user's is no answer either.
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      (st.st_uid == answer_owner_ || st.st_uid == 0)) {
    return true;
  }
  YLOG(LOG_NORMAL,
       "YUAMarkerMgr: %s is a %s of uid %u, not an answer of the alert's user (uid %u): "
       "ignored and removed",
       path.c_str(), FileKindName(st.st_mode), static_cast<unsigned>(st.st_uid),
       static_cast<unsigned>(answer_owner_));
  SafeClear(path.c_str(), "YUAMarkerMgr");
  return false;
}

bool YUAMarkerMgr::Read(YUA_MarkerType type, std::vector<std::string>* lines) const {
  std::string data;
  if (!ValidType(type) || !lines ||
      !SafeReadFile(GetFilePath(type).c_str(), kMarkerCap, &data, "YUAMarkerMgr::Read")) {
    return false;
  }
  lines->clear();
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    lines->push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool YUAMarkerMgr::Read(YUA_MarkerType type, std::string* text) const {
  std::vector<std::string> lines;
  if (!text || !Read(type, &lines)) return false;
  for (const std::string& line : lines) *text += line;
  return true;
}

bool YUAMarkerMgr::Write(YUA_MarkerType type) { return Write(type, std::string()); }

bool YUAMarkerMgr::Write(YUA_MarkerType type, const std::string& text) {
  if (!ValidType(type)) return false;
  std::string data = text;
  if (!data.empty() && data.back() != '\n') data += '\n';
  return SafeAppendFile(GetFilePath(type).c_str(), data, kMarkerMode, "YUAMarkerMgr::Write");
}

void YUAMarkerMgr::Delete(YUA_MarkerType type) const {
  if (ValidType(type)) SafeClear(GetFilePath(type).c_str(), "YUAMarkerMgr::Delete");
}

void YUAMarkerMgr::DeleteAll() {
  for (int t = kMESG_FILE; t <= kFINISH_FILE; ++t) Delete(static_cast<YUA_MarkerType>(t));
}

void YUAMarkerMgr::DeleteEarlierAlerts() const {
  const std::string dir = UserDataDir();
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      for (int t = kMESG_FILE; t <= kFINISH_FILE; ++t) {
        if (strncmp(e->d_name, kBaseNames[t], strlen(kBaseNames[t])) == 0)
          names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  for (const std::string& name : names) SafeClear((dir + name).c_str(), "YUAMarkerMgr::Delete");
}
