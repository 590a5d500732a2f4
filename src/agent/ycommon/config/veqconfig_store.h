// The configuration record shared by the parts of the configuration store: keys and values
// (veqconfig_values.cpp), the files (veqconfig_files.cpp) and the command line
// (veqconfig_cmdline.cpp). Not for other modules: they use veqconfig.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include "base/version.h"
#include "config/veqconfig.h"

namespace veqconfig {

constexpr size_t kPathSize = 1024;
constexpr size_t kPluginListSize = 32768;
constexpr const char* kMainLabel = "veq.conf";
constexpr const char* kAutoLabel = "veq_auto.conf";
constexpr const char* kSecretKey = "aespassphrase";
constexpr int32_t kDefaultProxyPort = 3128;

struct Values {
  std::string host = "yhub";
  std::string lasthost, serverversion, appliance, companyname, splashtext, processtimeout,
      filetimeout, vequrl, weburl, hideapps, pl, proxy;
  std::string aespassphrase = "4 6 8 9 10 12 14";
  int32_t veqport = kDefaultVeqPort;
  int32_t webport = 443;
  int32_t proxyPort = kDefaultProxyPort;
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

struct Paths {
  std::string configFile, mainPath, mainTmpPath, autoPath, autoTmpPath;
};

// The live settings and their mutex. Every access holds the mutex; nothing that logs, touches a
// file or computes a directory runs while it is held.
std::mutex& ValuesMutex();
Values& LiveValues();

template <typename Fn>
auto WithValues(Fn fn) {
  std::lock_guard<std::mutex> lock(ValuesMutex());
  return fn(LiveValues());
}

Paths PathsOf(const Values& v);
Paths SnapshotPaths();
Values SnapshotValues();

// Applies one option ("-name") with its value, as a file line or the command line gives it. A
// text too long for its key is refused and changes nothing; the line returned then (empty
// otherwise) is for the caller to log once the values' mutex is released.
std::string ApplyNameValue(Values& v, const char* name, const char* rawValue);
// Fresh defaults with `configFile` as the main file. Touches the file system: never call it with
// the values' mutex held.
Values MakeDefaults(const std::string& configFile);
// Carries over into `fresh` the values a reset never touches.
void KeepAcrossReset(Values& fresh, const Values& current);

// Resets to the defaults (with `configFile` as the main file) and applies both files as one
// step; reports whether each file could be opened.
void ResetAndLoad(const std::string& configFile, bool rescanPlugins, bool* mainOk, bool* autoOk);

}  // namespace veqconfig
