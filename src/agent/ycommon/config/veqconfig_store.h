// The configuration record shared by the parts of the configuration store: its keys
// (veqconfig_keys.h), the values (veqconfig_values.cpp), the files (veqconfig_files.cpp) and the
// command line (veqconfig_cmdline.cpp). Not for other modules: they use veqconfig.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include "base/version.h"
#include "config/veqconfig.h"
#include "config/veqconfig_keys.h"

namespace veqconfig {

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
