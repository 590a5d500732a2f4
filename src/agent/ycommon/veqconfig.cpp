#include "veqconfig.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs.h"
#include "handles.h"
#include "util.h"
#include "veqconfig_internal.h"
#include "ylog.h"
#include "ystring.h"

void (*g_ConfigDaemonizeHook)() = nullptr;

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kMaxLine = 1023;  // bytes of a file line, without its line end
constexpr size_t kMaxName = 62;    // bytes of a name in a file line
constexpr size_t kPluginListSize = 32768;
constexpr const char* kMainLabel = "veq.conf";
constexpr const char* kAutoLabel = "veq_auto.conf";
constexpr const char* kSecretKey = "aespassphrase";
constexpr const char* kAgentVersion = "YELK Agent version 6.4.180 Jun 17 2015";

struct Values {
  std::string host = "yhub";
  std::string lasthost, serverversion, appliance, companyname, splashtext, processtimeout,
      filetimeout, vequrl, weburl, hideapps, pl, proxy;
  std::string aespassphrase = "4 6 8 9 10 12 14";
  int32_t veqport = kDefaultVeqPort;
  int32_t webport = 443;
  int32_t proxyPort = 3128;
  int32_t rto = 20, wto = 20, cto = 10, crto = 30;
  int32_t maxDownloadSpeed = 0;
  int32_t meterDbMaxRows = 5000;
  bool debug = false;
  uint32_t debugFlags = 0;
  bool sslrequired = false, verifyssl = false, ssl = false;
  bool noreboot = false, nodeploy = false, nostdio = false, allowdual = false;
  bool servercompress = true;
  bool yrash = false;

  std::string configFile = kMainLabel;
  std::string caCertFile;
  std::string mainPath, mainTmpPath, autoPath, autoTmpPath;

  bool webValidated = false;
};

struct TextKey {
  const char* key;  // getter key and file name; null getter flag below
  const char* names[3];
  std::string Values::*field;
  size_t size;
  bool hasGetter;
};

const TextKey kTextKeys[] = {
    {"host", {"-h", "-host", nullptr}, &Values::host, 256, true},
    {"lasthost", {"-lasthost", nullptr, nullptr}, &Values::lasthost, 256, true},
    {"serverversion", {"-serverversion", nullptr, nullptr}, &Values::serverversion, 256, true},
    {"appliance", {"-appliance", nullptr, nullptr}, &Values::appliance, 256, true},
    {"companyname", {"-companyname", nullptr, nullptr}, &Values::companyname, 256, true},
    {"splashtext", {"-splashtext", nullptr, nullptr}, &Values::splashtext, 1024, true},
    {"processtimeout", {"-processtimeout", nullptr, nullptr}, &Values::processtimeout, 256, true},
    {"filetimeout", {"-filetimeout", nullptr, nullptr}, &Values::filetimeout, 256, true},
    {"vequrl", {"-vequrl", nullptr, nullptr}, &Values::vequrl, 256, true},
    {"weburl", {"-weburl", nullptr, nullptr}, &Values::weburl, 256, true},
    {"hideapps", {"-hideapps", nullptr, nullptr}, &Values::hideapps, 1024, false},
    {"pl", {"-pl", "-plugins", nullptr}, &Values::pl, kPluginListSize, true},
    {"proxy", {"-proxy", nullptr, nullptr}, &Values::proxy, 256, true},
    {kSecretKey, {"-aespassphrase", nullptr, nullptr}, &Values::aespassphrase, 256, true},
};

struct NumberKey {
  const char* key;
  const char* names[4];
  int32_t Values::*field;
  bool port;  // keeps the low 16 bits
};

const NumberKey kNumberKeys[] = {
    {"veqport", {"-p", "-port", "-veqport", nullptr}, &Values::veqport, true},
    {"webport", {"-webport", nullptr, nullptr, nullptr}, &Values::webport, true},
    {"rto", {"-rto", "-read-timeout", nullptr, nullptr}, &Values::rto, false},
    {"wto", {"-wto", "-write-timeout", nullptr, nullptr}, &Values::wto, false},
    {"cto", {"-cto", "-connect-timeout", nullptr, nullptr}, &Values::cto, false},
    {"crto", {"-crto", "-connect-retry-timeout", nullptr, nullptr}, &Values::crto, false},
    {"maxDownloadSpeed",
     {"-maxDownloadSpeed", nullptr, nullptr, nullptr},
     &Values::maxDownloadSpeed,
     false},
    {"YSWMeterSvcDbMaxRows",
     {"-YSWMeterSvcDbMaxRows", nullptr, nullptr, nullptr},
     &Values::meterDbMaxRows,
     false},
    {"proxy-port", {"-proxy-port", nullptr, nullptr, nullptr}, &Values::proxyPort, true},
};

struct SwitchKey {
  const char* key;
  bool Values::*field;
};

const SwitchKey kSwitchKeys[] = {
    {"debug", &Values::debug},         {"sslrequired", &Values::sslrequired},
    {"verifyssl", &Values::verifyssl}, {"ssl", &Values::ssl},
    {"noreboot", &Values::noreboot},   {"nodeploy", &Values::nodeploy},
    {"nostdio", &Values::nostdio},     {"allowdual", &Values::allowdual},
    {"yrash", &Values::yrash},         {"servercompress", &Values::servercompress},
};

// The live settings. Every access holds s_mu; nothing that logs, touches a file or computes a
// directory runs while it is held.
std::mutex s_mu;
Values s_values;

// Serialises every read-modify-write of veq.conf and veq_auto.conf and guards the rewrite map.
std::mutex s_fileMu;
std::map<std::string, std::string> s_veqconf_values;

struct Paths {
  std::string configFile, mainPath, mainTmpPath, autoPath, autoTmpPath;
};

Paths PathsOf(const Values& v) {
  return Paths{v.configFile, v.mainPath, v.mainTmpPath, v.autoPath, v.autoTmpPath};
}

Paths SnapshotPaths() {
  std::lock_guard<std::mutex> lock(s_mu);
  return PathsOf(s_values);
}

Values SnapshotValues() {
  std::lock_guard<std::mutex> lock(s_mu);
  return s_values;
}

std::string Cut(const std::string& text, size_t size) {
  return text.size() < size ? text : text.substr(0, size - 1);
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool IsTrimSpace(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

std::string Trimmed(const char* text) {
  if (!text) return std::string();
  std::string s(text);
  size_t begin = 0;
  while (begin < s.size() && IsTrimSpace(s[begin])) ++begin;
  size_t end = s.size();
  while (end > begin && IsTrimSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// atoi without its undefined behaviour on overflow: out-of-range values are clamped.
int32_t ParseNumber(const std::string& text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool Contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

bool IsYesOrTrue(const std::string& lowered) {
  return lowered == "yes" || lowered == "true";
}

bool NameIs(const char* name, const char* const* names, size_t count) {
  for (size_t i = 0; i < count && names[i]; ++i)
    if (strcmp(name, names[i]) == 0) return true;
  return false;
}

void ApplyNameValue(Values& v, const char* name, const char* rawValue) {
  if (!name) return;
  std::string value = Trimmed(rawValue);
  for (const TextKey& k : kTextKeys) {
    if (NameIs(name, k.names, 3)) {
      v.*k.field = Cut(value, k.size);
      return;
    }
  }
  for (const NumberKey& k : kNumberKeys) {
    if (NameIs(name, k.names, 4)) {
      int32_t n = ParseNumber(value);
      v.*k.field = k.port ? static_cast<int32_t>(static_cast<uint16_t>(n)) : n;
      return;
    }
  }
  if (strcmp(name, "-d") == 0 || strcmp(name, "-debug") == 0) {
    std::string lowered = Lower(value);
    if (!isConfigTrue(lowered.c_str())) return;
    v.debug = true;
    v.debugFlags |= LOG_DEBUG;
    if (Contains(lowered, "detail")) v.debugFlags |= LOG_DETAIL;
    if (Contains(lowered, "events")) v.debugFlags |= LOG_EVENTS;
    if (Contains(lowered, "payload")) v.debugFlags |= LOG_PAYLOAD;
    if (Contains(lowered, "all")) v.debugFlags |= LOG_DETAIL | LOG_EVENTS | LOG_PAYLOAD;
  } else if (strcmp(name, "-sslrequired") == 0) {
    if (IsYesOrTrue(Lower(value))) {
      v.sslrequired = true;
    } else if (!v.verifyssl) {
      v.sslrequired = false;
    }
  } else if (strcmp(name, "-verifyssl") == 0) {
    if (IsYesOrTrue(Lower(value))) {
      v.verifyssl = true;
      v.sslrequired = true;
    } else {
      v.verifyssl = false;
    }
  } else if (strcmp(name, "-ssl") == 0) {
    v.ssl = IsYesOrTrue(Lower(value));
  } else if (strcmp(name, "-noreboot") == 0) {
    v.noreboot = true;
  } else if (strcmp(name, "-nodeploy") == 0) {
    v.nodeploy = true;
  } else if (strcmp(name, "-nostdio") == 0) {
    v.nostdio = true;
  } else if (strcmp(name, "-allowdual") == 0) {
    v.allowdual = true;
  } else if (strcmp(name, "-servercompress") == 0) {
    v.servercompress = !(value == "no" || value == "false" || value == "0");
  }
}

// An expanded path, or "" when it does not fit a path buffer: a cut path names another file.
std::string ExpandedPath(const std::string& name) {
  if (name.empty() || name.size() >= kPathSize) return std::string();
  char buffer[kPathSize];
  CopyCut(buffer, sizeof(buffer), name.c_str());
  if (!ExpandFilePath(buffer, sizeof(buffer)) || buffer[0] != '/') return std::string();
  return buffer;
}

std::string TempPathFor(const std::string& path) {
  if (path.empty() || path.size() + 4 >= kPathSize) return std::string();
  return path + ".tmp";
}

// Computes the derived paths of `v` from its file names. Touches the file system (the data
// directory is created on demand), so never call it with s_mu held.
void ComputePaths(Values& v) {
  v.mainPath = ExpandedPath(v.configFile);
  v.autoPath = ExpandedPath(kAutoLabel);
  v.mainTmpPath = TempPathFor(v.mainPath);
  v.autoTmpPath = TempPathFor(v.autoPath);
}

// Fresh defaults that keep the three values a reset never touches.
Values MakeDefaults(const std::string& configFile) {
  Values v;
  v.configFile = Cut(configFile, kPathSize);
  std::string plugins;
  ConfigScanPlugins(&plugins);
  v.pl = Cut(plugins, kPluginListSize);
  v.caCertFile = AppDataDir() + "cacert.pem";
  ComputePaths(v);
  return v;
}

void KeepAcrossReset(Values& fresh, const Values& current) {
  fresh.vequrl = current.vequrl;
  fresh.weburl = current.weburl;
  fresh.hideapps = current.hideapps;
}

// --- Files -------------------------------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct FileLines {
  bool opened = false;
  int error = 0;
  Pairs pairs;  // name and untrimmed value, in file order
};

// Reads one line without its line end into `line`, keeping at most kMaxLine bytes; false at the
// end of the file.
bool ReadLine(FILE* f, std::string* line, bool* overlong) {
  line->clear();
  *overlong = false;
  bool any = false;
  bool newline = false;
  int c;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') {
      newline = true;
      break;
    }
    if (line->size() <= kMaxLine)
      line->push_back(static_cast<char>(c));
    else
      *overlong = true;
  }
  if (newline && !line->empty() && line->back() == '\r') line->pop_back();
  if (line->size() > kMaxLine) {
    line->resize(kMaxLine);
    *overlong = true;
  }
  line->resize(strlen(line->c_str()));  // a NUL ends the text, as it would in a C buffer
  return any;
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
  FileHandle f(path.empty() ? nullptr : fopen(path.c_str(), "rbe"));
  if (!f) {
    result.error = path.empty() ? ENAMETOOLONG : errno;
    uint32_t flags = mainFile ? 3 : 1;
    LogMsgEx(&g_ls, flags, "ConfigLoadFile", "Error opening conf file: '%s' (%d): %s", path.c_str(),
             result.error, ErrnoText(result.error).c_str());
    return result;
  }
  result.opened = true;
  std::string line;
  bool overlong = false;
  bool contentSeen = false;
  int number = 0;
  while (ReadLine(f.get(), &line, &overlong)) {
    ++number;
    if (overlong)
      LogMsgEx(&g_ls, LOG_FILE, "ConfigLoadFile",
               "Line %d of %s is longer than %zu bytes; the rest is ignored", number, path.c_str(),
               kMaxLine);
    if (!contentSeen) StripByteOrderMark(&line);
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
    contentSeen = true;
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

void ApplyLines(Values& v, const FileLines& lines) {
  for (const auto& [name, value] : lines.pairs)
    ApplyNameValue(v, ("-" + name).c_str(), value.c_str());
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
  return name == kSecretKey ? "(hidden)" : value;
}

// Writes `map` to `tmp` (created 0600 before any byte is written) and renames it over `target`,
// so a crash leaves the old file or the new one.
bool WriteMapFile(const std::map<std::string, std::string>& map, const std::string& tmp,
                  const std::string& target, const char* label) {
  Fd fd;
  if (!tmp.empty()) {
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      int error = errno;
      LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew", "Could not remove the old temp file %s: %s",
               tmp.c_str(), ErrnoText(error).c_str());
    }
    fd.reset(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  FileHandle f(fd.valid() ? fdopen(fd.get(), "wbe") : nullptr);
  if (!f) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew",
             "Failed to open temp file %s to write the new values for %s into", tmp.c_str(), label);
    return false;
  }
  fd.release();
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
    if (line.size() > kMaxLine - 1) line.resize(kMaxLine - 1);  // the reader's line limit
    line += '\n';
    fputs(line.c_str(), f.get());
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "Writing %s with value %s into %s", name.c_str(),
             Shown(name, value.c_str()), tmp.c_str());
    ++count;
  }
  bool ok = fflush(f.get()) == 0 && !ferror(f.get()) && fsync(fileno(f.get())) == 0;
  int error = errno;
  if (fclose(f.release()) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew", "Failed to write the new values for %s into %s: %s",
             label, tmp.c_str(), ErrnoText(error).c_str());
    unlink(tmp.c_str());
    return false;
  }
  LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "Wrote %d lines into %s", count, tmp.c_str());
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew", "Failed to replace (%s) with the new one (%s)",
             target.c_str(), tmp.c_str());
    return false;
  }
  return true;
}

bool IsKeptInMain(const std::string& name) {
  return name == "host" || name == "debug" || name == "sslrequired" || name == "verifyssl";
}

// Puts the keys trimmed out of veq.conf into veq_auto.conf where that file has no line of the
// same name, so the settings a load produces stay the same (veq_auto.conf is applied last).
bool MoveToAuto(const Paths& paths, const Pairs& dropped) {
  std::map<std::string, std::string> autoMap;
  if (!ReadMap(paths.autoPath, false, &autoMap)) return false;
  bool added = false;
  for (const auto& [name, value] : dropped) {
    if (autoMap.emplace(name, value).second) {
      LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "moving %s from %s to %s", name.c_str(), kMainLabel,
               kAutoLabel);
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
    LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSaveAtomicNew", "Cannot read %s; not rewriting it", target.c_str());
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
      LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "value is empty for %s, no need to write into %s",
               name, label);
      return true;
    }
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "value for %s not found in %s, need to add to %s",
             name, label, label);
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
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "initial clean up of legacy veq.conf, rewriting %s",
             label);
  } else {
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ConfigSaveAtomicNew", "value for %s has not changed, no update needed",
             name);
    return true;
  }
  // veq_auto.conf first: a crash in between leaves the keys in both files, never in neither.
  if (cleanedUp && !MoveToAuto(paths, dropped)) return false;
  return WriteMapFile(map, tmp, target, label);
}

std::string SwitchText(bool on) {
  return on ? "true" : "";
}

bool SaveAll(const Values& v) {
  LogMsgEx(&g_ls, LOG_NORMAL, "ConfigSave", "Saving config if changes are detected");
  Paths paths = PathsOf(v);
  auto number = [](int32_t n) { return StringPrintf("%u", static_cast<unsigned>(n)); };
  const std::pair<const char*, std::string> autoKeys[] = {
      {"noreboot", SwitchText(v.noreboot)},
      {"nodeploy", SwitchText(v.nodeploy)},
      {"nostdio", SwitchText(v.nostdio)},
      {"allowdual", SwitchText(v.allowdual)},
      {"servercompress", SwitchText(v.servercompress)},
      {"lasthost", v.lasthost},
      {"serverversion", v.serverversion},
      {"appliance", v.appliance},
      {"processtimeout", v.processtimeout},
      {"filetimeout", v.filetimeout},
      {"veqport", number(v.veqport)},
      {"vequrl", v.vequrl},
      {"webport", number(v.webport)},
      {"weburl", v.weburl},
      {"hideapps", v.hideapps},
      {"rto", number(v.rto)},
      {"wto", number(v.wto)},
      {"cto", number(v.cto)},
      {"crto", number(v.crto)},
      {"maxDownloadSpeed", number(v.maxDownloadSpeed)},
      {"pl", v.pl},
  };
  std::lock_guard<std::mutex> lock(s_fileMu);
  if (!SaveAtomicLocked(paths, "host", v.host.c_str(), true)) return false;
  for (const auto& [name, value] : autoKeys)
    if (!SaveAtomicLocked(paths, name, value.c_str(), false)) return false;
  if (v.proxy.empty()) return true;
  if (!SaveAtomicLocked(paths, "proxy", v.proxy.c_str(), false)) return false;
  return SaveAtomicLocked(paths, "proxy-port", number(v.proxyPort).c_str(), false);
}

// Resets to the defaults (with `configFile` as the main file) and applies both files as one
// step. The files are read before the lock is taken; the saves that follow a load run after it.
// Returns whether each file could be opened.
void ResetAndLoad(const std::string& configFile, bool rescanPlugins, bool* mainOk, bool* autoOk) {
  Values fresh = MakeDefaults(configFile);
  FileLines mainLines = ReadFileLines(fresh.mainPath, true);
  FileLines autoLines = ReadFileLines(fresh.autoPath, false);
  std::string plugins = fresh.pl;
  Values snapshot;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    KeepAcrossReset(fresh, s_values);
    ApplyLines(fresh, mainLines);
    ApplyLines(fresh, autoLines);
    // Only the command line may still set the plugin list at start.
    if (rescanPlugins) fresh.pl = plugins;
    s_values = std::move(fresh);
    snapshot = s_values;
  }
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

bool BeginsWith(const char* text, const char* literal) {
  return strncmp(text, literal, strlen(literal)) == 0;
}

template <typename Fn>
auto WithValues(Fn fn) {
  std::lock_guard<std::mutex> lock(s_mu);
  return fn(s_values);
}

bool LookupText(const Values& v, const char* key, std::string* out) {
  if (strcmp(key, "config") == 0) {
    *out = v.configFile;
    return true;
  }
  for (const TextKey& k : kTextKeys) {
    if (k.hasGetter && strcmp(key, k.key) == 0) {
      *out = v.*k.field;
      return !(k.field == &Values::proxy && out->empty());
    }
  }
  return false;
}

}  // namespace

// --- Public interface ----------------------------------------------------------------------

bool isConfigTrue(const char* text) {
  if (!text || !*text) return false;
  std::string lowered = Lower(text);
  return !Contains(lowered, "no") && !Contains(lowered, "false");
}

int SetNameValue(const char* name, const char* value) {
  std::lock_guard<std::mutex> lock(s_mu);
  ApplyNameValue(s_values, name, value);
  return 1;
}

void UpdateExpandedPaths() {
  Values paths;
  paths.configFile = WithValues([](Values& v) { return v.configFile; });
  ComputePaths(paths);
  std::lock_guard<std::mutex> lock(s_mu);
  if (s_values.configFile != paths.configFile) return;  // changed meanwhile; its setter updates
  s_values.mainPath = paths.mainPath;
  s_values.mainTmpPath = paths.mainTmpPath;
  s_values.autoPath = paths.autoPath;
  s_values.autoTmpPath = paths.autoTmpPath;
}

void ConfigSetDefaults() {
  Values fresh = MakeDefaults(kMainLabel);
  std::lock_guard<std::mutex> lock(s_mu);
  KeepAcrossReset(fresh, s_values);
  s_values = std::move(fresh);
}

void ConfigScanPlugins(std::string* list) {
  if (!list) return;
  std::string dir = InstalledDir();
  DirHandle d(opendir(dir.c_str()));
  if (!d) return;
  while (struct dirent* entry = readdir(d.get())) {
    const char* name = entry->d_name;
    if (strncasecmp(name, "plugin", 6) != 0) continue;
    const char* dot = strrchr(name, '.');
    if (!dot) continue;
    std::string item(name, static_cast<size_t>(dot - name));
    if (list->size() + item.size() + 1 >= kPluginListSize) {
      YLOG(LOG_NORMAL, "Plugin list is full; %s is left out", name);
      continue;
    }
    if (!list->empty()) *list += ",";
    *list += item;
  }
}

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
  std::string host = WithValues([&](Values& v) {
    ApplyLines(v, lines);
    return v.host;
  });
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

bool ConfigLoad2(int argc, char** argv, bool* showUsage) {
  std::string configFile = kMainLabel;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] && (strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-config") == 0)) {
      if (argv[i + 1]) configFile = Cut(argv[i + 1], kPathSize);
      break;
    }
  }
  bool mainOk = false;
  bool autoOk = false;
  ResetAndLoad(configFile, true, &mainOk, &autoOk);
  if (!mainOk) YLOG(LOG_NORMAL, "Error parsing conf file: %s", configFile.c_str());
  if (!autoOk) YLOG(LOG_FILE, "Error parsing config file: %s", kAutoLabel);
  return ParseCommandLine(argc, argv, showUsage);
}

bool ParseCommandLine(int argc, char** argv, bool* showUsage) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* arg = argv[i];
    if (BeginsWith(arg, "-c") || BeginsWith(arg, "-config")) {
      if (i + 1 >= argc) return false;  // a name without its value: show the usage
      ++i;
    } else if (BeginsWith(arg, "--help") || BeginsWith(arg, "-help") || BeginsWith(arg, "-?")) {
      return false;
    } else if (BeginsWith(arg, "-d")) {
      WithValues([](Values& v) { v.debug = true; });
    } else if (BeginsWith(arg, "-sslrequired")) {
      WithValues([](Values& v) { v.sslrequired = true; });
    } else if (BeginsWith(arg, "-verifyssl")) {
      WithValues([](Values& v) { v.verifyssl = v.sslrequired = true; });
    } else if (BeginsWith(arg, "-write")) {
      std::string file = WithValues([](Values& v) { return v.configFile; });
      if (ConfigSave())
        YLOG(LOG_NORMAL, "Wrote file %s", file.c_str());
      else
        YLOG(LOG_NORMAL, "Error writing file %s", file.c_str());
      if (showUsage) *showUsage = false;
      return false;
    } else if (BeginsWith(arg, "-yrash")) {
      WithValues([](Values& v) { v.yrash = true; });
      return true;
    } else if (BeginsWith(arg, "--daemon")) {
      if (g_ConfigDaemonizeHook) g_ConfigDaemonizeHook();
      YLOG(LOG_NORMAL, "Daemonized, pid: %d", static_cast<int>(getpid()));
      return true;
    } else {
      if (i + 1 >= argc || !argv[i + 1]) return false;
      SetNameValue(arg, argv[i + 1]);
      ++i;
    }
  }
  return true;
}

std::string UsageText(const char* argv0) {
  if (!argv0) argv0 = "";
  return StringPrintf(
      "Usage: %s -h <hostname> [-p <port>] [-d]\n\n    -h|-host   : hostname of server\n    "
      "-p|-port   : port of server\n\n    -d|-debug  : include debug output in logs\n    "
      "-w|-write  : write a default veq.conf file\n\n  Example:\n    %s -h yhub\n"
      "YELK Agent VEQ client version 6.4.180 \n\n",
      argv0, argv0);
}

void ConfigReload() {
  bool mainOk = false;
  bool autoOk = false;
  ResetAndLoad(kMainLabel, false, &mainOk, &autoOk);
}

void ConfigUnload() {}

void ConfigLogAll() {
  Values v = SnapshotValues();
  auto tf = [](bool on) { return on ? "true" : "false"; };
  auto u = [](int32_t n) { return static_cast<unsigned>(n); };
  YLOG(LOG_NORMAL, "%s", kAgentVersion);
  YLOG(LOG_NORMAL, "Config: debug:          %s", tf(v.debug));
  YLOG(LOG_NORMAL, "Config: config:         %s", v.configFile.c_str());
  YLOG(LOG_NORMAL, "Config: host:           %s", v.host.c_str());
  YLOG(LOG_NORMAL, "Config: lasthost:       %s", v.lasthost.c_str());
  YLOG(LOG_NORMAL, "Config: serverversion:  %s", v.serverversion.c_str());
  YLOG(LOG_NORMAL, "Config: appliance:      %s", v.appliance.c_str());
  YLOG(LOG_NORMAL, "Config: veqport:        %u", u(v.veqport));
  YLOG(LOG_NORMAL, "Config: vequrl:         %s", v.vequrl.c_str());
  YLOG(LOG_NORMAL, "Config: webport:        %u", u(v.webport));
  YLOG(LOG_NORMAL, "Config: weburl:         %s", v.weburl.c_str());
  YLOG(LOG_NORMAL, "Config: hideapps:       %s", v.hideapps.c_str());
  YLOG(LOG_NORMAL, "Config: rto:            %u", u(v.rto));
  YLOG(LOG_NORMAL, "Config: wto:            %u", u(v.wto));
  YLOG(LOG_NORMAL, "Config: cto:            %u", u(v.cto));
  YLOG(LOG_NORMAL, "Config: crto:           %u", u(v.crto));
  if (v.maxDownloadSpeed == 0)
    YLOG(LOG_NORMAL, "Config: max download speed: unlimited");
  else
    YLOG(LOG_NORMAL, "Config: max download speed: %u KB/s", u(v.maxDownloadSpeed));
  YLOG(LOG_NORMAL, "Config: YSWMeterSvc max db rows: %u", u(v.meterDbMaxRows));
  YLOG(LOG_NORMAL, "Config: yrash:          %s", tf(v.yrash));
  YLOG(LOG_NORMAL, "Config: pl:             %s", v.pl.c_str());
  if (!v.proxy.empty()) {
    YLOG(LOG_NORMAL, "Config: proxy:          %s", v.proxy.c_str());
    YLOG(LOG_NORMAL, "Config: proxy-port:     %u", u(v.proxyPort));
  }
  if (v.noreboot) YLOG(LOG_NORMAL, "Config: noreboot: TRUE");
  if (v.nodeploy) YLOG(LOG_NORMAL, "Config: nodeploy: TRUE");
  if (v.nostdio) YLOG(LOG_NORMAL, "Config: nostdio: TRUE");
  if (v.allowdual) YLOG(LOG_NORMAL, "Config: allowdual: TRUE");
  if (v.servercompress) YLOG(LOG_NORMAL, "Config: servercompress: TRUE");
}

const char* ConfigGetValueStr(const char* key) {
  if (!key) return nullptr;
  std::string value;
  bool found = WithValues([&](Values& v) { return LookupText(v, key, &value); });
  if (!found) return nullptr;
  // One slot per key and thread: the pointer outlives later reloads and other keys' lookups.
  thread_local std::unordered_map<std::string, std::string> slots;
  std::string& slot = slots[key];
  slot = std::move(value);
  return slot.c_str();
}

int ConfigGetValueInt(const char* key) {
  if (!key) return kConfigUnknownInt;
  return WithValues([&](Values& v) -> int {
    if (strcmp(key, "debugflags") == 0) return static_cast<int>(v.debugFlags);
    for (const NumberKey& k : kNumberKeys)
      if (strcmp(key, k.key) == 0) return v.*k.field;
    return kConfigUnknownInt;
  });
}

int ConfigGetValueBool(const char* key) {
  if (!key) return 0;
  return WithValues([&](Values& v) -> int {
    for (const SwitchKey& k : kSwitchKeys)
      if (strcmp(key, k.key) == 0) return v.*k.field ? 1 : 0;
    return 0;
  });
}

std::string ConfigGetString(const char* key) {
  std::string value;
  if (!key) return value;
  WithValues([&](Values& v) { return LookupText(v, key, &value); });
  return value;
}

bool ConfigWebValidated() {
  return WithValues([](Values& v) { return v.webValidated; });
}

void ConfigSetWebValidated(bool on) {
  WithValues([&](Values& v) { v.webValidated = on; });
}

std::string ConfigCACertFile() {
  return WithValues([](Values& v) { return v.caCertFile; });
}

std::string ConfigMainPath() {
  return WithValues([](Values& v) { return v.mainPath; });
}

std::string ConfigAutoPath() {
  return WithValues([](Values& v) { return v.autoPath; });
}

void ConfigToggleDebug(bool* nowOn, uint32_t* flags) {
  std::lock_guard<std::mutex> lock(s_mu);
  if (!s_values.debug) {
    s_values.debug = true;
    s_values.debugFlags |= LOG_DEBUG | LOG_DETAIL | LOG_EVENTS | LOG_PAYLOAD;
  } else {
    s_values.debug = false;
    s_values.debugFlags ^= LOG_DEBUG;
  }
  if (nowOn) *nowOn = s_values.debug;
  if (flags) *flags = s_values.debugFlags;
}

// --- Test hooks ----------------------------------------------------------------------------

std::map<std::string, std::string> ConfigRewriteMapForTest() {
  std::lock_guard<std::mutex> lock(s_fileMu);
  return s_veqconf_values;
}
