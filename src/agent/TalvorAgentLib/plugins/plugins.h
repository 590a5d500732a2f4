// The plugins folder: the plugin host: loading the plugin libraries, routing payloads by plugin id
// and passing notifications on. Plugin zero, the built-in commands, is in the commands folder; the
// interface both speak is in the api folder.
//
// The plugin host: loads the plugin libraries named by the plugin list (plugin zero, the
// built-in command handler, always first), hands each the host function table, routes payloads
// by plugin id, passes the link's notifications on and lists the loaded ids for the connect
// message.
//
// Loading, routing, notifying and releasing run on the main thread (the event loop's thread);
// the host entries of the table may be called by plugins from any thread.
#pragma once

#include <stdint.h>

#include "AGArray.h"
#include "api/plugin_api.h"

constexpr size_t kPluginIdListSize = 2048;

// Message-done statuses the link answers for payloads no plugin took.
constexpr uint32_t STATUS_NOT_ROUTED = 666;
constexpr uint32_t STATUS_PLUGIN_FAILED = 667;
constexpr uint32_t STATUS_NO_PLUGINS = 668;

// The loaded plugins (PluginRecord pointers, load order); null when the plugin list names no
// plugin. Set by LoadPlugins and cleared by PluginsRelease, on the main thread; read on it.
extern AGArray* g_Plugins;
// The host function table of the current pass (heap, released with free() at the pass's end).
// Written on the main thread before plugins load and after they are released; read by any
// thread in between.
extern HostCallbacks* g_YMsgrCallbacks;

// Initialises plugin zero, then loads each listed plugin in order. Null when the configured list
// ("pl") names none; otherwise a list of what loaded, possibly empty.
AGArray* PluginsLoad(const HostCallbacks* callbacks, const char* machineId);
// Loads "./<name>.so", checks its four entry points and initialises it; null on any failure.
PluginRecord* PluginLoad(const char* name, const HostCallbacks* callbacks, const char* machineId);
void PluginRelease(PluginRecord* record);
// Releases plugin zero, then the listed plugins from last to first, then the list (a null list
// releases plugin zero only). Clears g_Plugins when it was that list.
void PluginsRelease(AGArray* list);

// Plugin id 0 goes to plugin zero and always counts as handled and accepted. Otherwise the first
// plugin in load order with the id gets it: `handled` is 1 and `accepted` its answer (1 or 0).
// With no list or no such plugin both are 0.
void PluginsRouteMessage(AGArray* list, uint16_t pluginId, uint32_t length, const char* payload,
                         uint32_t msgId, void* connection, uint32_t* handled, uint32_t* accepted);
// Plugin zero first, then every plugin in load order.
void PluginsNotify(AGArray* list, int code);
// "0", then ",<id>" for each loaded plugin, into a buffer of kPluginIdListSize bytes. Returns 1.
int PluginsGetIdList(AGArray* list, char* buffer);

// Host entries of the table owned here.
int ypiYmsgrLog(int number, const char* text);
int ypiWorkerThreadEnqueue(ypiWorkFunction function, void* argument, ypiWorkCompletion completion);
// The table's sendPayload and msgDone entries are the link's, which builds the table
// (LoadPlugins, link/TalvorAgentLink.h): they need its current-client check.
