#include "yua_marker_mgr.h"

#include <ctype.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "safefile.h"
#include "util.h"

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
  struct stat st;
  return lstat(GetFilePath(type).c_str(), &st) == 0;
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

void YUAMarkerMgr::Delete(YUA_MarkerType type) {
  if (Exists(type)) SafeRemove(GetFilePath(type).c_str(), "YUAMarkerMgr::Delete");
}

void YUAMarkerMgr::DeleteAll() {
  for (int t = kMESG_FILE; t <= kFINISH_FILE; ++t) Delete(static_cast<YUA_MarkerType>(t));
}
