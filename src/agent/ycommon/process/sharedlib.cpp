#include "process/sharedlib.h"

#include <dlfcn.h>

#include "log/ylog.h"

namespace {

const char* LoaderError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

void* LoadSharedLib(const char* path) {
  if (!path) return nullptr;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) YLOG(LOG_NORMAL, "LoadSharedLib: dlopen of '%s' failed: %s", path, LoaderError());
  return library;
}

void* GetSharedLibFunc(void* library, const char* symbol) {
  if (!library || !symbol) return nullptr;
  dlerror();
  void* function = dlsym(library, symbol);
  if (!function) YLOG(LOG_NORMAL, "dlsym of '%s' failed: %s", symbol, LoaderError());
  return function;
}

int FreeSharedLib(void* library) {
  if (!library) return 0;
  if (dlclose(library) != 0) {
    YLOG(LOG_NORMAL, "FreeSharedLib: dlclose failed: %s", LoaderError());
    return 0;
  }
  return 1;
}
