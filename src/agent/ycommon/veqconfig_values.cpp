// The configuration store's keys and values: the key tables, the value rules, defaults, the
// getters and the run-time state kept with the settings.
#include "veqconfig.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "fs.h"
#include "handles.h"
#include "util.h"
#include "veqconfig_store.h"
#include "ylog.h"
#include "ystring.h"

namespace veqconfig {
namespace {

constexpr const char* kAgentVersion = "YELK Agent version " VEQ_AGENT_VERSION " Jun 17 2015";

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

std::mutex s_mu;
Values s_values;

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

bool NameIs(const char* name, const char* const* names, size_t count) {
  for (size_t i = 0; i < count && names[i]; ++i)
    if (strcmp(name, names[i]) == 0) return true;
  return false;
}

}  // namespace

std::string ApplyNameValue(Values& v, const char* name, const char* rawValue) {
  if (!name) return std::string();
  std::string value = Trimmed(rawValue);
  for (const TextKey& k : kTextKeys) {
    if (NameIs(name, k.names, 3)) {
      // A cut value would be a different host, URL or list: keep the one there is.
      if (value.size() >= k.size)
        return StringPrintf("value of %s longer than %zu characters refused", name, k.size - 1);
      v.*k.field = value;
      return std::string();
    }
  }
  for (const NumberKey& k : kNumberKeys) {
    if (NameIs(name, k.names, 4)) {
      int32_t n = ParseNumber(value);
      v.*k.field = k.port ? static_cast<int32_t>(static_cast<uint16_t>(n)) : n;
      return std::string();
    }
  }
  if (strcmp(name, "-d") == 0 || strcmp(name, "-debug") == 0) {
    std::string lowered = Lower(value);
    if (!isConfigTrue(lowered.c_str())) return std::string();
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
    if (!IsWrittenFalse(value)) v.noreboot = true;
  } else if (strcmp(name, "-nodeploy") == 0) {
    if (!IsWrittenFalse(value)) v.nodeploy = true;
  } else if (strcmp(name, "-nostdio") == 0) {
    if (!IsWrittenFalse(value)) v.nostdio = true;
  } else if (strcmp(name, "-allowdual") == 0) {
    if (!IsWrittenFalse(value)) v.allowdual = true;
  } else if (strcmp(name, "-servercompress") == 0) {
    v.servercompress = !(value == "no" || value == "false" || value == "0");
  }
  return std::string();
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
  Values v;
  v.configFile = configFile;
  ConfigScanPlugins(&v.pl);
  v.caCertFile = AppDataDir() + "cacert.pem";
  ComputePaths(v);
  return v;
}

void KeepAcrossReset(Values& fresh, const Values& current) {
  fresh.vequrl = current.vequrl;
  fresh.weburl = current.weburl;
  fresh.hideapps = current.hideapps;
}

namespace {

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
