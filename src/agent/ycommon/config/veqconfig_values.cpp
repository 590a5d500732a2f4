// The configuration store's values: the value rules, the defaults, the getters and the start-up
// log lines, each walking the key table (veqconfig_keys.h), and the run-time state kept with the
// settings.
#include "config/veqconfig.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/handles.h"
#include "base/ystring.h"
#include "config/veqconfig_store.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "log/ylog.h"

namespace veqconfig {
namespace {

// What plugins get for a key that is no number setting.
constexpr int kPluginUnknownInt = 1122334455;

constexpr const char* kAgentVersion = "YELK Agent version " VEQ_AGENT_VERSION " Jun 17 2015";

std::mutex s_mu;
Values s_values = KeyDefaults();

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

// The presence switches (noreboot, nodeploy, nostdio, allowdual) are turned on by their line or
// option whatever its value, except a value an administrator wrote to mean off: an old veq.conf
// with "noreboot=false" keeps the machine rebooting as asked, also once the line has been moved
// into veq_auto.conf.
bool IsWrittenFalse(const std::string& value) {
  std::string lowered = Lower(value);
  return lowered == "false" || lowered == "no" || lowered == "0";
}

template <typename T>
T& FieldOf(Values& v, const Key& k) {
  return v.*std::get<T Values::*>(k.field);
}

template <typename T>
const T& FieldOf(const Values& v, const Key& k) {
  return v.*std::get<T Values::*>(k.field);
}

void ApplyDebug(Values& v, const std::string& value) {
  std::string lowered = Lower(value);
  if (!isConfigTrue(lowered.c_str())) return;
  v.debug = true;
  v.debugFlags |= LOG_DEBUG;
  if (Contains(lowered, "detail")) v.debugFlags |= LOG_DETAIL;
  if (Contains(lowered, "events")) v.debugFlags |= LOG_EVENTS;
  if (Contains(lowered, "payload")) v.debugFlags |= LOG_PAYLOAD;
  if (Contains(lowered, "all")) v.debugFlags |= LOG_DETAIL | LOG_EVENTS | LOG_PAYLOAD;
}

// The rules of the switches; `on` is the key's own switch.
void ApplySwitch(Values& v, const Key& k, bool& on, const std::string& value) {
  switch (k.kind) {
    case Kind::kDebug:
      ApplyDebug(v, value);
      break;
    case Kind::kYesOrTrue:
      on = IsYesOrTrue(Lower(value));
      break;
    case Kind::kSslRequired:
      if (IsYesOrTrue(Lower(value))) {
        on = true;
      } else if (!v.verifyssl) {
        on = false;
      }
      break;
    case Kind::kVerifySsl:
      on = IsYesOrTrue(Lower(value));
      if (on) v.sslrequired = true;
      break;
    case Kind::kAnyValue:
      if (!IsWrittenFalse(value)) on = true;
      break;
    case Kind::kOffForNo:
      on = !(value == "no" || value == "false" || value == "0");
      break;
    case Kind::kFixed:
    case Kind::kText:
    case Kind::kNumber:
    case Kind::kPort:
      break;
  }
}

}  // namespace

const Key* FindKey(const char* key) {
  if (!key) return nullptr;
  for (const Key& k : kKeys)
    if (strcmp(key, k.key) == 0) return &k;
  return nullptr;
}

const Key* FindOption(const char* option) {
  if (!option) return nullptr;
  for (const Key& k : kKeys)
    if (OptionSets(option, k)) return &k;
  return nullptr;
}

std::string ApplyNameValue(Values& v, const char* name, const char* rawValue) {
  const Key* k = FindOption(name);
  if (!k) return std::string();
  std::string value = Trimmed(rawValue);
  if (k->kind == Kind::kText) {
    // A cut value would be a different host, URL or list: keep the one there is.
    if (value.size() >= k->size)
      return StringPrintf("value of %s longer than %zu characters refused", name, k->size - 1);
    FieldOf<std::string>(v, *k) = value;
  } else if (k->kind == Kind::kNumber || k->kind == Kind::kPort) {
    int32_t n = ParseNumber(value);
    FieldOf<int32_t>(v, *k) =
        k->kind == Kind::kPort ? static_cast<int32_t>(static_cast<uint16_t>(n)) : n;
  } else {
    ApplySwitch(v, *k, FieldOf<bool>(v, *k), value);
  }
  return std::string();
}

Values KeyDefaults() {
  Values v;
  for (const Key& k : kKeys) {
    if (auto text = std::get_if<std::string Values::*>(&k.field)) {
      v.*(*text) = k.byDefault.text;
    } else if (auto number = std::get_if<int32_t Values::*>(&k.field)) {
      v.*(*number) = k.byDefault.number;
    } else if (auto word = std::get_if<uint32_t Values::*>(&k.field)) {
      v.*(*word) = static_cast<uint32_t>(k.byDefault.number);
    } else {
      FieldOf<bool>(v, k) = k.byDefault.number != 0;
    }
  }
  return v;
}

std::string SavedText(const Values& v, const Key& k) {
  if (auto text = std::get_if<std::string Values::*>(&k.field)) return v.*(*text);
  if (auto number = std::get_if<int32_t Values::*>(&k.field))
    return StringPrintf("%u", static_cast<unsigned>(v.*(*number)));
  if (auto word = std::get_if<uint32_t Values::*>(&k.field))
    return StringPrintf("%u", static_cast<unsigned>(v.*(*word)));
  return FieldOf<bool>(v, k) ? "true" : "";
}

std::string LoggedText(const Values& v, const Key& k) {
  if (k.flags & kSecret) return "(hidden)";
  if (auto on = std::get_if<bool Values::*>(&k.field)) {
    if (k.flags & kLogWhenOn) return "TRUE";
    return v.*(*on) ? "true" : "false";
  }
  if (k.flags & kLogSpeed) {
    int32_t speed = FieldOf<int32_t>(v, k);
    if (speed == 0) return "unlimited";
    return StringPrintf("%u KB/s", static_cast<unsigned>(speed));
  }
  return SavedText(v, k);
}

namespace {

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

}  // namespace

Values MakeDefaults(const std::string& configFile) {
  Values v = KeyDefaults();
  v.configFile = configFile;
  for (const Key& k : kKeys)
    if (k.flags & kScannedDefault) ConfigScanPlugins(&FieldOf<std::string>(v, k));
  v.caCertFile = AppDataDir() + "cacert.pem";
  ComputePaths(v);
  return v;
}

void KeepAcrossReset(Values& fresh, const Values& current) {
  for (const Key& k : kKeys) {
    if (k.flags & kKeptOnReset)
      std::visit([&](auto field) { fresh.*field = current.*field; }, k.field);
  }
}

namespace {

bool LookupText(const Values& v, const char* key, std::string* out) {
  const Key* k = FindKey(key);
  if (!k || (k->flags & kNoGetter) || !std::holds_alternative<std::string Values::*>(k->field))
    return false;
  *out = FieldOf<std::string>(v, *k);
  return !((k->flags & kNullWhenEmpty) && out->empty());
}

}  // namespace

std::mutex& ValuesMutex() {
  return s_mu;
}
Values& LiveValues() {
  return s_values;
}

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

}  // namespace veqconfig

using namespace veqconfig;

bool isConfigTrue(const char* text) {
  if (!text || !*text) return false;
  std::string lowered = Lower(text);
  return !Contains(lowered, "no") && !Contains(lowered, "false");
}

int SetNameValue(const char* name, const char* value) {
  std::string refused;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    refused = ApplyNameValue(s_values, name, value);
  }
  if (!refused.empty()) YLOG(LOG_NORMAL, "SetNameValue: %s", refused.c_str());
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

void ConfigLogAll() {
  Values v = SnapshotValues();
  YLOG(LOG_NORMAL, "%s", kAgentVersion);
  for (const Key& k : kKeys) {
    if (!k.log || (k.flags & kLogWhenOn) || ((k.flags & kWithProxy) && v.proxy.empty())) continue;
    YLOG(LOG_NORMAL, "%s%s", k.log, LoggedText(v, k).c_str());
  }
  for (const Key& k : kKeys) {
    if ((k.flags & kLogWhenOn) && FieldOf<bool>(v, k))
      YLOG(LOG_NORMAL, "%s%s", k.log, LoggedText(v, k).c_str());
  }
}

const char* ConfigGetValueStr(const char* key) {
  if (!key) return nullptr;
  std::string value;
  bool found = WithValues([&](Values& v) { return LookupText(v, key, &value); });
  if (!found) return nullptr;
  // One slot per key and thread: the pointer outlives later reloads and other keys' lookups.
  thread_local std::unordered_map<std::string, std::string> t_slots;
  std::string& slot = t_slots[key];
  slot = std::move(value);
  return slot.c_str();
}

int ConfigGetInt(const char* key, int fallback) {
  const Key* k = FindKey(key);
  if (!k) return fallback;
  return WithValues([&](Values& v) -> int {
    if (auto number = std::get_if<int32_t Values::*>(&k->field)) return v.*(*number);
    if (auto word = std::get_if<uint32_t Values::*>(&k->field)) return static_cast<int>(v.*(*word));
    return fallback;
  });
}

int ConfigGetValueInt(const char* key) {
  return ConfigGetInt(key, kPluginUnknownInt);
}

int ConfigGetValueBool(const char* key) {
  const Key* k = FindKey(key);
  if (!k || !std::holds_alternative<bool Values::*>(k->field)) return 0;
  return WithValues([&](Values& v) { return FieldOf<bool>(v, *k) ? 1 : 0; });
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
