// The configuration keys: the settings record and kKeys, the one table that says for every key
// where its value lives, which options set it and by which rule, its default, the file that
// keeps it and its line in the start-up log. Reading a file or the command line, the defaults,
// the getters, ConfigSave and ConfigLogAll all walk this table, so a new key is a field of
// Values and a row of kKeys; the checks at the end refuse a row that does not fit its field.
// Not for other modules: they use veqconfig.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <variant>

#include "config/veqconfig.h"

namespace veqconfig {

constexpr size_t kPathSize = 1024;
constexpr size_t kPluginListSize = 32768;
constexpr const char* kMainLabel = "veq.conf";
constexpr const char* kAutoLabel = "veq_auto.conf";

// Every setting, and the state kept with them. A default-constructed record holds empty texts,
// zeros and switches off; the keys' defaults are in kKeys (KeyDefaults, MakeDefaults).
struct Values {
  std::string configFile, host, lasthost, serverversion, appliance, companyname, splashtext,
      processtimeout, filetimeout, vequrl, weburl, hideapps, pl, proxy, aespassphrase;
  int32_t veqport = 0, webport = 0, proxyPort = 0;
  int32_t rto = 0, wto = 0, cto = 0, crto = 0;
  int32_t maxDownloadSpeed = 0, meterDbMaxRows = 0;
  uint32_t debugFlags = 0;
  bool debug = false, sslrequired = false, verifyssl = false, ssl = false;
  bool noreboot = false, nodeploy = false, nostdio = false, allowdual = false;
  bool servercompress = false, yrash = false;

  // Not keys: paths derived from the file names, and run-time state.
  std::string caCertFile;
  std::string mainPath, mainTmpPath, autoPath, autoTmpPath;
  bool webValidated = false;
};

// How the value of an option ("-" then the key, or an alias) or a file line sets a key.
enum class Kind : uint8_t {
  kFixed,        // no option sets it
  kText,         // the trimmed value; one that does not fit `size` is refused
  kNumber,       // atoi of the value, clamped to 32 bits
  kPort,         // atoi of the value, low 16 bits
  kDebug,        // on when isConfigTrue; categories named in the value add to debugFlags
  kYesOrTrue,    // on for "yes" or "true" in any case, off for anything else
  kSslRequired,  // as kYesOrTrue, but stays on while verifyssl is on
  kVerifySsl,    // as kYesOrTrue; on turns sslrequired on too
  kAnyValue,     // on for any value but one written as false ("false", "no", "0")
  kOffForNo,     // off for exactly "no", "false" or "0", on for anything else
};

// The file that keeps a key.
enum class File : uint8_t {
  kNone,         // never written
  kMain,         // veq.conf, written by ConfigSave
  kMainKept,     // veq.conf: kept when that file is trimmed, never written by the agent
  kAuto,         // veq_auto.conf, written by ConfigSave
  kAutoLearned,  // veq_auto.conf, written by the code that learns it, not by ConfigSave
};

enum KeyFlag : unsigned {
  kNoGetter = 1u << 0,        // the getters do not answer it
  kNullWhenEmpty = 1u << 1,   // the text getter answers null while it is empty
  kKeptOnReset = 1u << 2,     // a reset to the defaults (and a reload) keeps its value
  kWithProxy = 1u << 3,       // saved and logged only while a proxy is set
  kSecret = 1u << 4,          // "(hidden)" in log lines; refused on the command line
  kScannedDefault = 1u << 5,  // the default is the plugin scan of the program directory
  kLogWhenOn = 1u << 6,       // logged as "TRUE" only when on, after the other lines
  kLogSpeed = 1u << 7,        // logged as "%u KB/s", or "unlimited" for 0
};

using Field =
    std::variant<std::string Values::*, int32_t Values::*, uint32_t Values::*, bool Values::*>;

// A text default, or a number (a switch's default is 0 or 1). Implicit, so that a row gives its
// default as a plain literal.
struct Default {
  constexpr Default(const char* t) : text(t) {}
  constexpr Default(int32_t n) : number(n) {}
  constexpr Default(bool on) : number(on ? 1 : 0) {}
  const char* text = "";
  int32_t number = 0;
};

struct Key {
  const char* key;      // its name in the files and for the getters; "-" + key is its option
  const char* aliases;  // other options that set it, separated by spaces
  Kind kind;
  Field field;
  size_t size;  // texts: the buffer a value must fit, its terminating NUL included
  Default byDefault;
  File file;
  const char* log;  // its line in ConfigLogAll up to the value; null: not logged
  unsigned flags;   // KeyFlag bits
};

// One row per key: key, aliases, kind, field, size, default, file, log line, flags. The rows
// stand in the order of ConfigSave's writes; ConfigLogAll logs in this order too, the kLogWhenOn
// rows after the others.
inline constexpr Key kKeys[] = {
    {"debug", "-d", Kind::kDebug, &Values::debug, 0, false, File::kMainKept,
     "Config: debug:          ", 0},
    {"debugflags", "", Kind::kFixed, &Values::debugFlags, 0, 0, File::kNone, nullptr, 0},
    {"sslrequired", "", Kind::kSslRequired, &Values::sslrequired, 0, false, File::kMainKept,
     nullptr, 0},
    {"verifyssl", "", Kind::kVerifySsl, &Values::verifyssl, 0, false, File::kMainKept, nullptr, 0},
    {"ssl", "", Kind::kYesOrTrue, &Values::ssl, 0, false, File::kNone, nullptr, 0},
    {"config", "", Kind::kFixed, &Values::configFile, kPathSize, kMainLabel, File::kNone,
     "Config: config:         ", 0},
    {"host", "-h", Kind::kText, &Values::host, 256, "yhub", File::kMain,
     "Config: host:           ", 0},
    {"noreboot", "", Kind::kAnyValue, &Values::noreboot, 0, false, File::kAuto,
     "Config: noreboot: ", kLogWhenOn},
    {"nodeploy", "", Kind::kAnyValue, &Values::nodeploy, 0, false, File::kAuto,
     "Config: nodeploy: ", kLogWhenOn},
    {"nostdio", "", Kind::kAnyValue, &Values::nostdio, 0, false, File::kAuto,
     "Config: nostdio: ", kLogWhenOn},
    {"allowdual", "", Kind::kAnyValue, &Values::allowdual, 0, false, File::kAuto,
     "Config: allowdual: ", kLogWhenOn},
    {"servercompress", "", Kind::kOffForNo, &Values::servercompress, 0, true, File::kAuto,
     "Config: servercompress: ", kLogWhenOn},
    {"lasthost", "", Kind::kText, &Values::lasthost, 256, "", File::kAuto,
     "Config: lasthost:       ", 0},
    {"serverversion", "", Kind::kText, &Values::serverversion, 256, "", File::kAuto,
     "Config: serverversion:  ", 0},
    {"appliance", "", Kind::kText, &Values::appliance, 256, "", File::kAuto,
     "Config: appliance:      ", 0},
    {"companyname", "", Kind::kText, &Values::companyname, 256, "", File::kAutoLearned, nullptr, 0},
    {"splashtext", "", Kind::kText, &Values::splashtext, 1024, "", File::kAutoLearned, nullptr, 0},
    {"processtimeout", "", Kind::kText, &Values::processtimeout, 256, "", File::kAuto, nullptr, 0},
    {"filetimeout", "", Kind::kText, &Values::filetimeout, 256, "", File::kAuto, nullptr, 0},
    {"veqport", "-p -port", Kind::kPort, &Values::veqport, 0, kDefaultVeqPort, File::kAuto,
     "Config: veqport:        ", 0},
    {"vequrl", "", Kind::kText, &Values::vequrl, 256, "", File::kAuto,
     "Config: vequrl:         ", kKeptOnReset},
    {"webport", "", Kind::kPort, &Values::webport, 0, 443, File::kAuto,
     "Config: webport:        ", 0},
    {"weburl", "", Kind::kText, &Values::weburl, 256, "", File::kAuto,
     "Config: weburl:         ", kKeptOnReset},
    {"hideapps", "", Kind::kText, &Values::hideapps, 1024, "", File::kAuto,
     "Config: hideapps:       ", kKeptOnReset | kNoGetter},
    {"rto", "-read-timeout", Kind::kNumber, &Values::rto, 0, 20, File::kAuto,
     "Config: rto:            ", 0},
    {"wto", "-write-timeout", Kind::kNumber, &Values::wto, 0, 20, File::kAuto,
     "Config: wto:            ", 0},
    {"cto", "-connect-timeout", Kind::kNumber, &Values::cto, 0, 10, File::kAuto,
     "Config: cto:            ", 0},
    {"crto", "-connect-retry-timeout", Kind::kNumber, &Values::crto, 0, 30, File::kAuto,
     "Config: crto:           ", 0},
    {"maxDownloadSpeed", "", Kind::kNumber, &Values::maxDownloadSpeed, 0, 0, File::kAuto,
     "Config: max download speed: ", kLogSpeed},
    {"YSWMeterSvcDbMaxRows", "", Kind::kNumber, &Values::meterDbMaxRows, 0, 5000, File::kNone,
     "Config: YSWMeterSvc max db rows: ", 0},
    {"yrash", "", Kind::kFixed, &Values::yrash, 0, false, File::kNone,
     "Config: yrash:          ", 0},
    {"pl", "-plugins", Kind::kText, &Values::pl, kPluginListSize, "", File::kAuto,
     "Config: pl:             ", kScannedDefault},
    {"proxy", "", Kind::kText, &Values::proxy, 256, "", File::kAuto,
     "Config: proxy:          ", kWithProxy | kNullWhenEmpty},
    {"proxy-port", "", Kind::kPort, &Values::proxyPort, 0, 3128, File::kAuto,
     "Config: proxy-port:     ", kWithProxy},
    {"aespassphrase", "", Kind::kText, &Values::aespassphrase, 256, "4 6 8 9 10 12 14", File::kNone,
     nullptr, kSecret},
};

// Calls `fn` with each alias of `k` until it returns true; returns whether one did.
template <typename Fn>
constexpr bool AnyAlias(const Key& k, Fn fn) {
  std::string_view rest = k.aliases;
  while (!rest.empty()) {
    size_t space = rest.find(' ');
    if (fn(rest.substr(0, space))) return true;
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  return false;
}

// Whether `option` ("-" then the key, or an alias) sets `k`.
constexpr bool OptionSets(std::string_view option, const Key& k) {
  if (k.kind == Kind::kFixed) return false;
  if (option.size() > 1 && option[0] == '-' && option.substr(1) == k.key) return true;
  return AnyAlias(k, [&](std::string_view alias) { return alias == option; });
}

// The row of a key (files, getters), or of an option; null for none.
const Key* FindKey(const char* key);
const Key* FindOption(const char* option);

// The defaults of every key, without the plugin scan and the paths (see MakeDefaults).
Values KeyDefaults();
// A key's value as ConfigSave writes it: a text as it is, a number as "%u", a switch as "true"
// when on and empty when off (an empty value removes the line).
std::string SavedText(const Values& v, const Key& k);
// A key's value as its ConfigLogAll line shows it.
std::string LoggedText(const Values& v, const Key& k);

// --- Checks of the table -------------------------------------------------------------------

constexpr bool FieldFitsKind(const Key& k) {
  switch (k.kind) {
    case Kind::kFixed:
      return true;
    case Kind::kText:
      return std::holds_alternative<std::string Values::*>(k.field);
    case Kind::kNumber:
    case Kind::kPort:
      return std::holds_alternative<int32_t Values::*>(k.field);
    case Kind::kDebug:
    case Kind::kYesOrTrue:
    case Kind::kSslRequired:
    case Kind::kVerifySsl:
    case Kind::kAnyValue:
    case Kind::kOffForNo:
      return std::holds_alternative<bool Values::*>(k.field);
  }
  return false;
}

constexpr bool FlagsFitField(const Key& k) {
  bool text = std::holds_alternative<std::string Values::*>(k.field);
  if ((k.flags & (kNoGetter | kNullWhenEmpty | kScannedDefault)) && !text) return false;
  if ((k.flags & kLogWhenOn) && !std::holds_alternative<bool Values::*>(k.field)) return false;
  if ((k.flags & kLogSpeed) && !std::holds_alternative<int32_t Values::*>(k.field)) return false;
  if ((k.flags & (kLogWhenOn | kLogSpeed)) && !k.log) return false;
  // A text's default must fit its buffer, as every value set later must.
  return !text || (k.size > 0 && std::string_view(k.byDefault.text).size() < k.size);
}

// Every key and every option names one row only; every alias is an option ("-" and a name).
constexpr bool NamesAreUnique() {
  for (const Key& a : kKeys) {
    auto malformed = [](std::string_view alias) { return alias.size() < 2 || alias[0] != '-'; };
    if (AnyAlias(a, malformed)) return false;
    for (const Key& b : kKeys) {
      if (&a == &b) continue;
      if (std::string_view(a.key) == b.key) return false;
      if (AnyAlias(a, [&](std::string_view alias) { return OptionSets(alias, b); })) return false;
    }
  }
  return true;
}

constexpr bool KeysAreSound() {
  for (const Key& k : kKeys)
    if (!FieldFitsKind(k) || !FlagsFitField(k)) return false;
  return NamesAreUnique();
}

static_assert(KeysAreSound(), "a row of kKeys does not fit its field, or repeats a name");

}  // namespace veqconfig
