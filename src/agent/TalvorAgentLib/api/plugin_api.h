/* The api folder: what the agent shares with its plugins, plugin zero included: this C interface
 * and the message-done that the link's router and plugin zero queue (message_done.h). It needs
 * nothing else of the agent.
 *
 * The interface between the agent and its plugins: the four entry points every plugin library
 * exports, the host function table handed to them, and the record whose id a plugin sets.
 *
 * Plugins are built separately, in C or C++, by other compilers and at other times, so this
 * header is plain C and every layout here is fixed and checked at compile time in both languages.
 * Nothing may be added, removed or reordered without raising HOST_CALLBACKS_VERSION. */
#ifndef VEQ_PLUGIN_API_H
#define VEQ_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Notification codes passed to ypiRecvNotification. */
enum {
  NotifyRedirected = 0,  /* the appliance redirected the agent; the link is about to close */
  NotifyStopping = 1,    /* the agent stops or restarts */
  NotifyConnected = 2,   /* a link was connected and the connect message queued */
  NotifyDisconnected = 3 /* the link was closed */
};

#define HOST_CALLBACKS_VERSION 2

/* A job for the agent's worker thread: `function` (may be null) runs with the argument, then
 * `completion` (may be null) runs with the function's result (0 without a function) and the
 * argument. Both run on the worker thread, one job at a time, in queue order. */
typedef int (*ypiWorkFunction)(void* argument);
typedef int (*ypiWorkCompletion)(int result, void* argument);

/* Host functions. `connection` is the opaque link connection a payload arrived on; a plugin
 * hands it back unchanged. Every entry may be called from any thread. */
typedef int (*ypiSendPayloadFn)(uint16_t pluginId, uint32_t length, const char* payload,
                                void* connection);
typedef int (*ypiLogFn)(int number, const char* text);
typedef int (*ypiWorkerEnqueueFn)(ypiWorkFunction function, void* argument,
                                  ypiWorkCompletion completion);
typedef int (*ypiGetBoolFn)(const char* key);
typedef const char* (*ypiGetStringFn)(const char* key);
typedef int (*ypiGetIntFn)(const char* key);
typedef int (*ypiMsgDoneFn)(uint32_t msgIdDone, uint32_t statusCode, void* connection);

/* 64 bytes, native byte order, 8-byte pointers. */
typedef struct HostCallbacks {
  uint16_t version; /* HOST_CALLBACKS_VERSION; six bytes of padding follow */
  ypiSendPayloadFn sendPayload;
  ypiLogFn log;
  ypiWorkerEnqueueFn workerEnqueue;
  ypiGetBoolFn getBool;
  ypiGetStringFn getString;
  ypiGetIntFn getInt;
  ypiMsgDoneFn msgDone;
} HostCallbacks;

struct PluginRecord;

/* The four entry points, looked up in this order. */
typedef int (*ypiInitFn)(const char* installedDir, const char* appDataDir, const char* userDataDir,
                         const HostCallbacks* callbacks, const char* machineId,
                         struct PluginRecord* record);
typedef int (*ypiFreeFn)(void);
/* Non-zero accepts the payload: the plugin then reports its message-done itself through
 * msgDone. `payload` holds `length` bytes and stays valid only during the call. */
typedef int (*ypiRecvPayloadFn)(uint32_t length, const char* payload, uint32_t msgId,
                                void* connection);
typedef void (*ypiRecvNotificationFn)(int code);

/* One loaded plugin. Only `id` is the plugin's: it sets it during ypiInit. The rest belongs to
 * the host. */
typedef struct PluginRecord {
  uint16_t id;
  void* library;
  ypiInitFn init;
  ypiFreeFn free;
  ypiRecvPayloadFn recvPayload;
  ypiRecvNotificationFn recvNotification;
} PluginRecord;

#ifdef __cplusplus
}  // extern "C"
#define VEQ_PLUGIN_API_ASSERT static_assert
#else
#define VEQ_PLUGIN_API_ASSERT _Static_assert
#endif

VEQ_PLUGIN_API_ASSERT(sizeof(void*) == 8, "the plugin interface is defined for 8-byte pointers");
VEQ_PLUGIN_API_ASSERT(sizeof(HostCallbacks) == 64, "HostCallbacks is 64 bytes");
VEQ_PLUGIN_API_ASSERT(offsetof(HostCallbacks, version) == 0, "version at 0");
VEQ_PLUGIN_API_ASSERT(offsetof(HostCallbacks, sendPayload) == 8, "sendPayload at 8");
VEQ_PLUGIN_API_ASSERT(offsetof(HostCallbacks, log) == 16, "log at 16");
VEQ_PLUGIN_API_ASSERT(offsetof(HostCallbacks, workerEnqueue) == 24, "workerEnqueue at 24");
VEQ_PLUGIN_API_ASSERT(offsetof(HostCallbacks, getBool) == 32, "getBool at 32");
VEQ_PLUGIN_API_ASSERT(offsetof(HostCallbacks, getString) == 40, "getString at 40");
VEQ_PLUGIN_API_ASSERT(offsetof(HostCallbacks, getInt) == 48, "getInt at 48");
VEQ_PLUGIN_API_ASSERT(offsetof(HostCallbacks, msgDone) == 56, "msgDone at 56");
VEQ_PLUGIN_API_ASSERT(offsetof(PluginRecord, id) == 0,
                      "a plugin writes its id at the record start");

#endif /* VEQ_PLUGIN_API_H */
