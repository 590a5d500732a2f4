#include "base/paths.h"

#include <errno.h>
#include <stdlib.h>

#include "base/loadtesting.h"
#include "base/ystring.h"

std::string RootedPath(const char* absolutePath) {
  const char* root = getenv("VEQ_ROOT");
  std::string path = root ? root : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + absolutePath;
}

std::string SupportRoot() {
  return RootedPath("/Library/Application Support");
}

std::string InstalledDir() {
  return SupportRoot() + "/Marn/YELK/bin/";
}

std::string OrdinaryAppDataDirName() {
  return SupportRoot() + "/Marn/YELK/data/";
}

std::string AppDataDirName() {
  std::string ordinary = OrdinaryAppDataDirName();
  int instance = 0;
  if (!LoadTestingInstance(&instance)) return ordinary;
  return StringPrintf("%s-LTX-%d/", ordinary.substr(0, ordinary.size() - 1).c_str(), instance);
}

long EnvironmentNumber(const char* name, long min, long max, long fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return fallback;
  return value;
}
