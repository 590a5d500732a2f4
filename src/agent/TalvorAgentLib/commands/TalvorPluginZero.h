// The commands folder: the agent's built-in commands, served as plugin zero (TalvorPluginZero*):
// one handler per command word, the file commands in TalvorPluginZero_files.cpp.
//
// Plugin zero: the built-in command handler for payloads addressed to plugin id 0. It is
// compiled into the agent; the plugin host initialises it before, releases it before and
// notifies it ahead of every loadable plugin.
//
// A payload is a command word, "\n", an argument, "\n" and, for REBOOT only, a reboot string.
// Each well-formed command is answered with one message-done from the worker thread; malformed
// payloads are logged and get none. While connected, the marker file VEQ_CONNECTED exists in the
// application data directory for other programs to see.
#pragma once

#include <stdint.h>

#include "api/message_done.h"
#include "api/plugin_api.h"

// Returns 1. The directories are copied; `userDataDir` and `machineId` are not kept.
int PluginZeroInit(const char* installDir, const char* appDataDir, const char* userDataDir,
                   const HostCallbacks* callbacks, const char* machineId);
void PluginZeroRelease();
// Main thread. 1 when the command's message-done was queued; 0 for a refused payload.
int PluginZeroRecvPayload(uint32_t payloadLength, const char* payload, uint32_t msgId,
                          void* connection);
// Main thread.
void PluginZeroRecvNotification(int code);
// Worker completion of plugin zero's MessageDoneItem: frees it and sends its message-done
// through the table's msgDone entry. Returns what msgDone returned (0 without a table).
int SendMessageDoneCallback(int result, void* item);
