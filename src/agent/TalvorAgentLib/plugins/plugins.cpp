#include "plugins/plugins.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/handles.h"
#include "base/ystring.h"
#include "commands/TalvorPluginZero.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "plugins/plugins_internal.h"
#include "process/WorkerThread.h"
#include "process/sharedlib.h"

AGArray* g_Plugins = nullptr;
HostCallbacks* g_YMsgrCallbacks = nullptr;

namespace {

constexpr size_t kPluginPathSize = 1024;

template <typename Fn>
bool LookUp(void* library, const char* symbol, Fn* out) {
  void* address = GetSharedLibFunc(library, symbol);
  if (!address) {
    YLOG(LOG_NORMAL, "GetSharedLibFunc of '%s' failed", symbol);
    return false;
  }
  *out = reinterpret_cast<Fn>(address);
  return true;
}

// The plugin list split at ",", empty pieces skipped, in order (owned strings).
AGArray* SplitNames(const char* list) {
  AGArray* names = AGArrayNew(AGElementsOwnedStrings, 0);
  if (!names || !list) return names;
  const char* p = list;
  while (*p) {
    const char* end = strchr(p, ',');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length > 0) {
      char* name = strndup(p, length);
      if (!name || !AGArrayAppend(names, name)) free(name);
    }
    if (!end) break;
    p = end + 1;
  }
  return names;
}

}  // namespace

AGArray* PluginsLoad(const HostCallbacks* callbacks, const char* machineId) {
  // Copied at once: the getter's text is only valid until its next call on this thread.
  const char* configured = ConfigGetValueStr("pl");
  std::string list = configured ? configured : "";
  return PluginsLoadList(callbacks, machineId, list.c_str());
}

AGArray* PluginsLoadList(const HostCallbacks* callbacks, const char* machineId, const char* list) {
  AGArray* names = SplitNames(list);
  {
    CText installed(GetInstalledPath(false));
    CText appData(GetAppDataPath());
    CText userData(GetUserDataPath());
    PluginZeroInit(installed.get(), appData.get(), userData.get(), callbacks, machineId);
  }
  if (AGArrayCount(names) == 0) {
    AGArrayFree(names);
    return nullptr;
  }
  AGArray* plugins = AGArrayNew(AGElementsPointers, 0);
  if (!plugins) {
    YLOG(LOG_NORMAL, "PluginsLoad: out of memory");
    AGArrayFree(names);
    return nullptr;
  }
  for (int32_t i = 0; i < AGArrayCount(names); ++i) {
    const char* name = static_cast<const char*>(AGArrayElementAt(names, i));
    PluginRecord* record = PluginLoad(name, callbacks, machineId);
    if (!record) continue;
    YLOG(LOG_VERBOSE, "Plugin loaded: %s with id: %u", name, record->id);
    if (!AGArrayAppend(plugins, record)) {
      YLOG(LOG_NORMAL, "PluginsLoad: out of memory, unloading %s", name);
      PluginRelease(record);
    }
  }
  AGArrayFree(names);
  return plugins;
}

PluginRecord* PluginLoad(const char* name, const HostCallbacks* callbacks, const char* machineId) {
  if (!name) return nullptr;
  char path[kPluginPathSize];
  // A cut path would name another file: refuse it instead.
  if (!FormatCut(path, sizeof(path), ".%c%s%s", '/', name, ".so")) {
    YLOG(LOG_NORMAL, "PluginLoad: path of plugin '%s' is too long", name);
    return nullptr;
  }
  DlHandle library(LoadSharedLib(path));
  if (!library) {
    YLOG(LOG_NORMAL, "LoadSharedLib of '%s' failed", path);
    return nullptr;
  }
  PluginRecord entries{};
  if (!LookUp(library.get(), "ypiInit", &entries.init) ||
      !LookUp(library.get(), "ypiFree", &entries.free) ||
      !LookUp(library.get(), "ypiRecvPayload", &entries.recvPayload) ||
      !LookUp(library.get(), "ypiRecvNotification", &entries.recvNotification)) {
    return nullptr;
  }
  auto* record = static_cast<PluginRecord*>(calloc(1, sizeof(PluginRecord)));
  if (!record) {
    YLOG(LOG_NORMAL, "PluginLoad: out of memory");
    return nullptr;
  }
  *record = entries;
  // Asking for the installed directory with `change` makes it the working directory, so the
  // rest of the list is found there.
  CText installed(GetInstalledPath(true));
  CText appData(GetAppDataPath());
  CText userData(GetUserDataPath());
  if (!record->init(installed.get(), appData.get(), userData.get(), callbacks, machineId, record)) {
    YLOG(LOG_NORMAL, "Plugin init of '%s' failed", name);
    free(record);
    return nullptr;
  }
  record->library = library.release();
  return record;
}

void PluginRelease(PluginRecord* record) {
  if (!record) {
    YLOG(LOG_NORMAL, "PluginRelease passed NULL plugin.");
    return;
  }
  if (record->free && record->free() == 0) {
    YLOG(LOG_NORMAL, "PluginRelease failed on pFree for plugin: %d", record->id);
  }
  FreeSharedLib(record->library);
  free(record);
}

void PluginsRelease(AGArray* list) {
  PluginZeroRelease();
  if (!list) return;
  for (int32_t i = AGArrayCount(list) - 1; i >= 0; --i) {
    auto* record = static_cast<PluginRecord*>(AGArrayElementAt(list, i));
    AGArrayRemoveAt(list, i);
    YLOG(LOG_VERBOSE, "Plugin unloaded: %u", record ? record->id : 0u);
    PluginRelease(record);
  }
  if (list == g_Plugins) g_Plugins = nullptr;
  AGArrayFree(list);
}

void PluginsRouteMessage(AGArray* list, uint16_t pluginId, uint32_t length, const char* payload,
                         uint32_t msgId, void* connection, uint32_t* handled, uint32_t* accepted) {
  uint32_t wasHandled = 0;
  uint32_t wasAccepted = 0;
  if (pluginId == 0) {
    // Plugin zero answers (or deliberately stays silent) by itself.
    PluginZeroRecvPayload(length, payload, msgId, connection);
    wasHandled = wasAccepted = 1;
  } else if (!list) {
    YLOG(LOG_NORMAL, "Unable to handle message, no plugins registered");
  } else {
    for (int32_t i = 0; i < AGArrayCount(list); ++i) {
      auto* record = static_cast<PluginRecord*>(AGArrayElementAt(list, i));
      if (!record || record->id != pluginId) continue;
      wasHandled = 1;
      wasAccepted = record->recvPayload(length, payload, msgId, connection) != 0 ? 1 : 0;
      break;
    }
    if (!wasHandled) {
      YLOG(LOG_NORMAL, "Unable to handle message, no plugins registered for id: %u", pluginId);
    }
  }
  if (handled) *handled = wasHandled;
  if (accepted) *accepted = wasAccepted;
}

void PluginsNotify(AGArray* list, int code) {
  PluginZeroRecvNotification(code);
  for (int32_t i = 0; i < AGArrayCount(list); ++i) {
    auto* record = static_cast<PluginRecord*>(AGArrayElementAt(list, i));
    if (record && record->recvNotification) record->recvNotification(code);
  }
}

int PluginsGetIdList(AGArray* list, char* buffer) {
  if (!buffer) return 0;
  std::string ids = "0";
  for (int32_t i = 0; i < AGArrayCount(list); ++i) {
    auto* record = static_cast<PluginRecord*>(AGArrayElementAt(list, i));
    if (!record) continue;
    std::string next = StringPrintf(",%d", record->id);
    // Whole ids only: a cut number would announce a plugin that is not there.
    if (ids.size() + next.size() >= kPluginIdListSize) break;
    ids += next;
  }
  CopyCut(buffer, kPluginIdListSize, ids.c_str());
  return 1;
}

int ypiYmsgrLog(int number, const char* text) {
  YLOG(LOG_NORMAL, "[%d] %s", number, text ? text : "");
  return 1;
}

int ypiWorkerThreadEnqueue(ypiWorkFunction function, void* argument, ypiWorkCompletion completion) {
  return WorkerThreadEnqueue(function, argument, completion);
}
