// libFuzzer target for the configuration file reader and SetNameValue. The input is written as
// veq_auto.conf under a private VEQ_ROOT in /dev/shm, then
// - read into the rewrite map, which must equal what a reference reader written here from the
//   file syntax gives (line ends, 1023-byte lines, comments, byte order mark, first "=", names of
//   at most 62 characters, first line of a name wins);
// - applied to the settings, which must equal a reference model of the value rules applied to
//   the same lines in file order (trimmed values, cuts, ports, numbers, the debug word and the
//   TLS switches);
// - rewritten with one more key, after which every line read before must read back the same
//   (a rewrite must not lose or change the lines it does not touch).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "veqconfig.h"
#include "veqconfig_internal.h"
#include "ylog.h"
#include "fuzz_check.h"

// The target links only the store and the path helpers; log lines go nowhere.
LogStruct g_ls;
void LogMsgEx(LogStruct*, uint32_t, const char*, const char*, ...) {}

namespace {

// Names the failed check's line, so a finding reads without a debugger.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a file, as the file syntax describes them.
Pairs RefPairs(const std::string& file) {
  Pairs pairs;
  bool contentSeen = false;
  size_t start = 0;
  while (start < file.size()) {
    size_t newline = file.find('\n', start);
    bool ended = newline != std::string::npos;
    std::string line = file.substr(start, ended ? newline - start : std::string::npos);
    start = ended ? newline + 1 : file.size();
    if (ended && !line.empty() && line.back() == '\r' && line.size() <= 1024) line.pop_back();
    if (line.size() > 1023) line.resize(1023);
    line = line.c_str();  // a NUL ends the text
    if (!contentSeen) {
      if (line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.erase(0, 3);
      else if (line.compare(0, 2, "\xFF\xFE") == 0 || line.compare(0, 2, "\xFE\xFF") == 0)
        line.erase(0, 2);
    }
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
    contentSeen = true;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq > 62) continue;
    pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return pairs;
}

bool Space(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && Space(text[b])) ++b;
  while (e > b && Space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

bool Has(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// A number as atoi reads it; values beyond 32 bits are clamped (atoi has no defined result).
int32_t Number(const std::string& text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The part of the settings the model follows, at its defaults.
struct Model {
  std::string host = "yhub", lasthost, splashtext, proxy;
  int32_t veqport = 52230, webport = 443, rto = 20, crto = 30;
  bool debug = false, sslrequired = false, verifyssl = false, ssl = false, noreboot = false;
  bool servercompress = true;
  uint32_t debugFlags = 0;

  void Apply(const std::string& name, const std::string& raw) {
    std::string v = Trim(raw);
    auto cut = [&v](size_t size) { return v.size() < size ? v : v.substr(0, size - 1); };
    std::string low = Lower(v);
    bool yes = low == "yes" || low == "true";
    if (name == "h" || name == "host") host = cut(256);
    if (name == "lasthost") lasthost = cut(256);
    if (name == "splashtext") splashtext = cut(1024);
    if (name == "proxy") proxy = cut(256);
    if (name == "p" || name == "port" || name == "veqport") veqport = Number(v) & 0xFFFF;
    if (name == "webport") webport = Number(v) & 0xFFFF;
    if (name == "rto" || name == "read-timeout") rto = Number(v);
    if (name == "crto" || name == "connect-retry-timeout") crto = Number(v);
    if ((name == "d" || name == "debug") && !low.empty() && !Has(low, "no") && !Has(low, "false")) {
      debug = true;
      debugFlags |= 0x04;
      if (Has(low, "detail")) debugFlags |= 0x10;
      if (Has(low, "events")) debugFlags |= 0x20;
      if (Has(low, "payload")) debugFlags |= 0x40;
      if (Has(low, "all")) debugFlags |= 0x70;
    }
    if (name == "sslrequired") {
      if (yes)
        sslrequired = true;
      else if (!verifyssl)
        sslrequired = false;
    }
    if (name == "verifyssl") {
      verifyssl = yes;
      if (yes) sslrequired = true;
    }
    if (name == "ssl") ssl = yes;
    // Any value turns it on but one written to mean off, which leaves it as it is.
    if (name == "noreboot" && low != "false" && low != "no" && low != "0") noreboot = true;
    if (name == "servercompress") servercompress = !(v == "no" || v == "false" || v == "0");
  }
};

std::string Text(const char* key) {
  const char* v = ConfigGetValueStr(key);
  return v ? v : "(null)";
}

void CheckSettings(const Model& m) {
  Check(Text("host") == m.host);
  Check(Text("lasthost") == m.lasthost);
  Check(Text("splashtext") == m.splashtext);
  Check(Text("proxy") == (m.proxy.empty() ? "(null)" : m.proxy));
  Check(ConfigGetValueInt("veqport") == m.veqport);
  Check(ConfigGetValueInt("webport") == m.webport);
  Check(ConfigGetValueInt("rto") == m.rto);
  Check(ConfigGetValueInt("crto") == m.crto);
  Check(ConfigGetValueBool("debug") == m.debug);
  Check(static_cast<uint32_t>(ConfigGetValueInt("debugflags")) == m.debugFlags);
  Check(ConfigGetValueBool("sslrequired") == m.sslrequired);
  Check(ConfigGetValueBool("verifyssl") == m.verifyssl);
  Check(ConfigGetValueBool("ssl") == m.ssl);
  Check(ConfigGetValueBool("noreboot") == m.noreboot);
  Check(ConfigGetValueBool("servercompress") == m.servercompress);
}

bool WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wbe");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// A value the writer gives back unchanged: no "\n" text at its end (the writer drops that), no
// carriage return at its end (read back as part of the line end; trimmed away when applied
// anyway) and a line short enough not to be cut.
bool SurvivesRewrite(const std::string& name, const std::string& value) {
  if (!value.empty() && value.back() == '\r') return false;
  if (value.size() >= 2 && value.compare(value.size() - 2, 2, "\\n") == 0) return false;
  return name.size() + 1 + value.size() <= 1022;
}

// The private VEQ_ROOT, removed when the run ends normally.
char s_root[] = "/dev/shm/veqconfig_fuzzXXXXXX";

void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(s_root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(s_root)) abort();
  atexit(RemoveRoot);
  setenv("VEQ_ROOT", s_root, 1);
  ConfigSetDefaults();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string autoPath = ConfigAutoPath();
  const std::string mainPath = ConfigMainPath();
  Check(!autoPath.empty() && !mainPath.empty());
  unlink(mainPath.c_str());
  if (!WriteWhole(autoPath, data, size)) abort();
  const std::string file(reinterpret_cast<const char*>(data), size);
  const Pairs pairs = RefPairs(file);

  // Read into the rewrite map: the first line of a name wins.
  Check(ConfigLoadFile(true, false));
  std::map<std::string, std::string> expected;
  for (const auto& p : pairs) expected.emplace(p.first, p.second);
  const std::map<std::string, std::string> map = ConfigRewriteMapForTest();
  Check(map == expected);

  // Applied to the settings: later lines win.
  ConfigSetDefaults();
  Check(ConfigLoadFile(false, false));
  Model model;
  for (const auto& p : pairs) model.Apply(p.first, p.second);
  CheckSettings(model);

  // A rewrite that adds one key keeps every other line as it was read.
  const char* added = "zz_fuzz_added";
  if (map.count(added) == 0) {
    Check(ConfigSaveAtomicNew(added, "1", false));
    Check(ConfigLoadFile(true, false));
    std::map<std::string, std::string> after = ConfigRewriteMapForTest();
    Check(after.count(added) == 1 && after[added] == "1");
    for (const auto& [name, value] : map) {
      if (!SurvivesRewrite(name, value)) continue;
      auto it = after.find(name);
      Check(it != after.end() && it->second == value);
    }
  }
  unlink(autoPath.c_str());
  unlink(mainPath.c_str());
  ConfigSetDefaults();
  return 0;
}
