// The configuration store's files: reading veq.conf and veq_auto.conf, the rewrite map, and
// atomic rewrites through a temporary file that is never a link.
#include "config/veqconfig.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ystring.h"
#include "config/veqconfig_internal.h"
#include "config/veqconfig_store.h"
#include "files/safefile.h"
#include "log/ylog.h"

namespace veqconfig {
namespace {

constexpr size_t kMaxLine = 1023;         // bytes of a file line, without its line end
constexpr size_t kMaxName = 62;           // bytes of a name in a file line
constexpr size_t kMaxFileSize = 1 << 20;  // far beyond every key at its longest

// Serialises every read-modify-write of veq.conf and veq_auto.conf and guards the rewrite map.
std::mutex s_fileMu;
std::map<std::string, std::string> s_veqconf_values;

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct FileLines {
  bool opened = false;
  int error = 0;
  Pairs pairs;  // name and untrimmed value, in file order
};

// Takes one line without its line end from the front of `rest` into `line`, keeping at most
// kMaxLine bytes; false when `rest` is used up.
bool ReadLine(std::string_view* rest, std::string* line, bool* overlong) {
  if (rest->empty()) return false;
  size_t end = rest->find('\n');
  bool newline = end != std::string_view::npos;
  std::string_view text = rest->substr(0, newline ? end : rest->size());
  rest->remove_prefix(newline ? end + 1 : rest->size());
  if (newline && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  *overlong = text.size() > kMaxLine;
  if (text.size() > kMaxLine) text = text.substr(0, kMaxLine);
  line->assign(text.substr(0, text.find('\0')));  // a NUL ends the text, as in a C buffer
  return true;
}

void StripByteOrderMark(std::string* line) {
  if (line->compare(0, 3, "\xEF\xBB\xBF") == 0) {
    line->erase(0, 3);
  } else if (line->compare(0, 2, "\xFF\xFE") == 0 || line->compare(0, 2, "\xFE\xFF") == 0) {
    line->erase(0, 2);
  }
}

FileLines ReadFileLines(const std::string& path, bool mainFile) {
  FileLines result;
  std::string data;
  bool read = !path.empty() && SafeReadFile(path.c_str(), kMaxFileSize, &data, "ConfigLoadFile");
  if (!read) {
    result.error = path.empty() ? ENAMETOOLONG : errno;
    uint32_t flags = mainFile ? LOG_NORMAL : LOG_FILE;
    LogMsgEx(&g_ls, flags, "ConfigLoadFile", "Error opening conf file: '%s' (%d): %s", path.c_str(),
             result.error, ErrnoText(result.error).c_str());
    return result;
  }
  result.opened = true;
  std::string line;
  bool overlong = false;
  bool contentSeen = false;
  int number = 0;
  std::string_view rest = data;
  while (ReadLine(&rest, &line, &overlong)) {
    ++number;
    if (!contentSeen) StripByteOrderMark(&line);
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
    contentSeen = true;
    // Its start alone would be another value: the line is left out as a whole.
    if (overlong) {
      LogMsgEx(&g_ls, LOG_NORMAL, "ConfigLoadFile",
               "Line %d of %s is longer than %zu bytes; ignored", number, path.c_str(), kMaxLine);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (eq > kMaxName) {
      LogMsgEx(&g_ls, LOG_FILE, "ConfigLoadFile",
               "Line %d of %s has a name longer than %zu characters; ignored", number, path.c_str(),
               kMaxName);
      continue;
    }
    result.pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return result;
}

// Applies the lines to `v`; the refusals go into `refused`, to be logged without the lock.
void ApplyLines(Values& v, const FileLines& lines, std::vector<std::string>* refused) {
  for (const auto& [name, value] : lines.pairs) {
    std::string why = ApplyNameValue(v, ("-" + name).c_str(), value.c_str());
    if (!why.empty()) refused->push_back(std::move(why));
  }
}

void LogRefused(const std::vector<std::string>& refused) {
  for (const std::string& why : refused)
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigLoadFile", "ConfigLoadFile: %s", why.c_str());
}

// The rewrite map of one file: the first line of a name wins. False only when the file exists
// but cannot be read (a rewrite would then lose its other lines).
bool ReadMap(const std::string& path, bool mainFile, std::map<std::string, std::string>* map) {
  map->clear();
  FileLines lines = ReadFileLines(path, mainFile);
  if (!lines.opened) return lines.error == ENOENT;
  for (auto& [name, value] : lines.pairs) map->emplace(std::move(name), std::move(value));
  return true;
}

bool IsEmptyValue(const char* value) {
  return !value || !*value || strcasecmp(value, "(null)") == 0;
}

const char* Shown(const std::string& name, const char* value) {
  const Key* k = FindKey(name.c_str());
  return k && (k->flags & kSecret) ? "(hidden)" : value;
}

// Writes `map` to `tmp` and renames it over `target`, so a crash leaves the old file or the new
// one; the file is private (0600) from its first byte.
bool WriteMapFile(const std::map<std::string, std::string>& map, const std::string& tmp,
                  const std::string& target, const char* label) {
  FileReplacer out;
  if (tmp.empty() || !out.OpenVia(target.c_str(), tmp.c_str(), 0600, "ConfigSaveAtomicNew")) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew",
             "Failed to open temp file %s to write the new values for %s into", tmp.c_str(), label);
    return false;
  }
  std::string text;
  int count = 0;
  for (const auto& [name, raw] : map) {
    std::string value;
    value.reserve(raw.size());
    for (char c : raw) {
      if (c == '\n')
        value += "\\n";
      else
        value += c;
    }
    if (value.size() >= 2 && value.compare(value.size() - 2, 2, "\\n") == 0)
      value.resize(value.size() - 2);
    std::string line = name + "=" + value;
    // A cut line would be read back as another value: the key is left out instead.
    if (line.size() > kMaxLine - 1) {
      LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew",
               "value for %s is longer than a line of %s takes, not written", name.c_str(), label);
      continue;
    }
    text += line;
    text += '\n';
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "Writing %s with value %s into %s",
             name.c_str(), Shown(name, value.c_str()), tmp.c_str());
    ++count;
  }
  if (!out.Write(text)) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew",
             "Failed to write the new values for %s into %s: %s", label, tmp.c_str(),
             ErrnoText(errno).c_str());
    return false;
  }
  LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "Wrote %d lines into %s", count,
           tmp.c_str());
  if (!out.Commit()) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew",
             "Failed to replace (%s) with the new one (%s)", target.c_str(), tmp.c_str());
    return false;
  }
  return true;
}

bool IsKeptInMain(const std::string& name) {
  const Key* k = FindKey(name.c_str());
  return k && (k->file == File::kMain || k->file == File::kMainKept);
}

// Puts the keys trimmed out of veq.conf into veq_auto.conf where that file has no line of the
// same name, so the settings a load produces stay the same (veq_auto.conf is applied last).
bool MoveToAuto(const Paths& paths, const Pairs& dropped) {
  std::map<std::string, std::string> autoMap;
  if (!ReadMap(paths.autoPath, false, &autoMap)) return false;
  bool added = false;
  for (const auto& [name, value] : dropped) {
    if (autoMap.emplace(name, value).second) {
      LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "moving %s from %s to %s",
               name.c_str(), kMainLabel, kAutoLabel);
      added = true;
    }
  }
  return !added || WriteMapFile(autoMap, paths.autoTmpPath, paths.autoPath, kAutoLabel);
}

// ConfigSaveAtomicNew with s_fileMu held.
bool SaveAtomicLocked(const Paths& paths, const char* name, const char* value, bool mainFile) {
  if (!name) return false;
  const std::string& target = mainFile ? paths.mainPath : paths.autoPath;
  const std::string& tmp = mainFile ? paths.mainTmpPath : paths.autoTmpPath;
  const char* label = mainFile ? kMainLabel : kAutoLabel;
  std::string key = name;

  std::map<std::string, std::string> map;
  if (!ReadMap(target, mainFile, &map)) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew", "Cannot read %s; not rewriting it",
             target.c_str());
    return false;
  }
  Pairs dropped;
  if (mainFile) {
    for (auto it = map.begin(); it != map.end();) {
      if (IsKeptInMain(it->first)) {
        ++it;
        continue;
      }
      LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "dropping %s from the new veq.conf",
               it->first.c_str());
      dropped.emplace_back(it->first, it->second);
      it = map.erase(it);
    }
  }
  bool cleanedUp = !dropped.empty();
  bool empty = IsEmptyValue(value);
  auto found = map.find(key);
  if (found == map.end()) {
    if (empty) {
      LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew",
               "value is empty for %s, no need to write into %s", name, label);
      return true;
    }
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew",
             "value for %s not found in %s, need to add to %s", name, label, label);
    map.emplace(key, value);
  } else if (found->second != (value ? value : "")) {
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew",
             "value for %s has changed from %s to %s, need to update %s", name,
             Shown(key, found->second.c_str()), Shown(key, value ? value : ""), label);
    map.erase(found);
    if (empty) {
      LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew",
               "deleting property %s from %s because the new value is empty", name, label);
    } else {
      map.emplace(key, value);
    }
  } else if (cleanedUp) {
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew",
             "initial clean up of legacy veq.conf, rewriting %s", label);
  } else {
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew",
             "value for %s has not changed, no update needed", name);
    return true;
  }
  // veq_auto.conf first: a crash in between leaves the keys in both files, never in neither.
  if (cleanedUp && !MoveToAuto(paths, dropped)) return false;
  return WriteMapFile(map, tmp, target, label);
}

// Writes every key that ConfigSave keeps, in the order of kKeys, up to the first failure.
bool SaveAll(const Values& v) {
  LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSave", "Saving config if changes are detected");
  Paths paths = PathsOf(v);
  std::lock_guard<std::mutex> lock(s_fileMu);
  for (const Key& k : kKeys) {
    if (k.file != File::kMain && k.file != File::kAuto) continue;
    if ((k.flags & kWithProxy) && v.proxy.empty()) continue;
    if (!SaveAtomicLocked(paths, k.key, SavedText(v, k).c_str(), k.file == File::kMain))
      return false;
  }
  return true;
}

}  // namespace

// The files are read before the values' mutex is taken; the saves that follow a load run after
// it.
void ResetAndLoad(const std::string& configFile, bool rescanPlugins, bool* mainOk, bool* autoOk) {
  Values fresh = MakeDefaults(configFile);
  FileLines mainLines = ReadFileLines(fresh.mainPath, true);
  FileLines autoLines = ReadFileLines(fresh.autoPath, false);
  std::string plugins = fresh.pl;
  Values snapshot;
  std::vector<std::string> refused;
  {
    std::lock_guard<std::mutex> lock(ValuesMutex());
    Values& live = LiveValues();
    KeepAcrossReset(fresh, live);
    ApplyLines(fresh, mainLines, &refused);
    ApplyLines(fresh, autoLines, &refused);
    // Only the command line may still set the plugin list at start.
    if (rescanPlugins) fresh.pl = plugins;
    live = std::move(fresh);
    snapshot = live;
  }
  LogRefused(refused);
  if (mainLines.opened || autoLines.opened) {
    std::lock_guard<std::mutex> lock(s_fileMu);
    SaveAtomicLocked(PathsOf(snapshot), "host", snapshot.host.c_str(), true);
  }
  // A missing veq_auto.conf is created with every value (also when the clean-up of a legacy
  // veq.conf just above has created it with the keys it moved).
  if (!autoLines.opened) SaveAll(snapshot);
  *mainOk = mainLines.opened;
  *autoOk = autoLines.opened;
}

}  // namespace veqconfig

using namespace veqconfig;

bool ConfigLoadFile(bool intoMap, bool mainFile) {
  Paths paths = SnapshotPaths();
  const std::string& path = mainFile ? paths.mainPath : paths.autoPath;
  if (intoMap) {
    std::lock_guard<std::mutex> lock(s_fileMu);
    s_veqconf_values.clear();
    FileLines lines = ReadFileLines(path, mainFile);
    for (auto& [name, value] : lines.pairs)
      s_veqconf_values.emplace(std::move(name), std::move(value));
    return lines.opened;
  }
  FileLines lines = ReadFileLines(path, mainFile);
  if (!lines.opened) {
    if (!mainFile) ConfigSave();
    return false;
  }
  std::vector<std::string> refused;
  std::string host = WithValues([&](Values& v) {
    ApplyLines(v, lines, &refused);
    return v.host;
  });
  LogRefused(refused);
  ConfigSaveAtomicNew("host", host.c_str(), true);
  return true;
}

bool ConfigSaveAtomicNew(const char* name, const char* value, bool mainFile) {
  Paths paths = SnapshotPaths();
  std::lock_guard<std::mutex> lock(s_fileMu);
  return SaveAtomicLocked(paths, name, value, mainFile);
}

bool ConfigSave() {
  return SaveAll(SnapshotValues());
}

void ConfigReload() {
  bool mainOk = false;
  bool autoOk = false;
  ResetAndLoad(kMainLabel, false, &mainOk, &autoOk);
}

void ConfigUnload() {}

// --- Test hooks ----------------------------------------------------------------------------

std::map<std::string, std::string> ConfigRewriteMapForTest() {
  std::lock_guard<std::mutex> lock(s_fileMu);
  return s_veqconf_values;
}
