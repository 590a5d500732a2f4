// What the link's source files (and its unit tests) share among themselves and nobody else uses:
// the current-client lock, the link handle's error text, the daemon's hooks, the wake-up, and small
// helpers of more than one of them.
//
// The files: TalvorAgentLink.cpp (link state, client release, pass begin and end), _search (both
// endpoint searches), _connect (connect, back-off, reconnect), _io (socket reads and writes, the
// client's event, the wake-up, the flush at a stop), _dispatch (parsing and handling what the
// appliance sends, the link's own message-dones), _host (the host entries and the exit-code
// list), _inventory (the inventory frequency).
#pragma once

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

struct event_base;

#include "link/TalvorAgentLink.h"

namespace agentlink {

// A connect whose socket cannot be had is tried again this many times, then given up.
constexpr int kNoSocketRetries = 3;
// What is still packed at a stop gets this long to reach the appliance.
constexpr int kStopFlushSeconds = 2;
constexpr size_t kCandidateMax = 275;

// Guards `me->client` against the host entries on other threads: they check "is this still the
// current client" and pack while holding it, and a client is unhooked under it before it is
// freed. Order: this mutex, then a client's send lock.
extern std::mutex g_ClientMutex;
// libcurl's error text of the link handle (main thread only).
extern char g_LinkError[CURL_ERROR_SIZE];
// The daemon's event loop and stop hooks of the current pass (main thread only).
extern LinkHost g_Host;
// A stop of the agent is under way: nothing reconnects.
bool Stopping();
// Handles the signals that arrived; true when a stop is then under way (searches give up).
bool StopRequestedMeanwhile();

// The wake-up of the event loop: any thread that packs bytes into the current client's send
// buffer calls LinkWakeLoop, and the loop writes them at once. WakeBegin/WakeEnd (main thread)
// register and free the wake event of a pass.
void LinkWakeLoop();
void WakeBegin(event_base* base);
void WakeEnd();
// At a stop: writes what is packed for the appliance within a short deadline; message-dones that
// cannot be written are logged with their ids and the buffer emptied.
void FlushAtStop(LinkClient* client);
// Logs every message-done among the packed messages in `data` as dropped.
void LogDroppedMessageDones(const uint8_t* data, size_t size, const char* why);
// Queues the message-done of a payload no plugin took; the worker sends it after the work queued
// before it.
void QueueMessageDone(uint32_t msgId, uint32_t status, void* connection);

bool BeginsWithNoCase(const std::string& text, const char* prefix);
// The link handle's error text, or libcurl's text of `code` when the handle left none.
std::string LinkErrorText(CURLcode code);
void SetConfigNumber(const char* name, long value);
// The machine identifier header list, or null when no identifier can be read.
CurlList YuidHeaderList();

// A new client with its buffers, send lock and the next generation; null (logged) when any
// of them cannot be had.
LinkClient* NewClient(const char* machineId);
// Makes `client` the current client of the link.
void SetCurrentClient(LinkClient* client);
// The opaque connection handed to plugins and queued with message-dones: the client's
// generation, never its address, so that a connection outliving its client matches no other.
void* ConnectionOf(const LinkClient* client);
// Unhooks a client from the link state and frees it with everything it owns; returns its
// identifier. Callers ensure its event is not pending (it belongs to this client's own callbacks).
std::string ReleaseClient(LinkClient* client);
// Frees the pending reconnect timer, if any.
void DropPendingReconnect();

enum class Next { kContinue, kIncomplete, kEnded };
// Parses every complete message in the read buffer. kIncomplete: a message is cut by the end
// of the data read so far; its bytes stay in the buffer for the next read.
Next ProcessMessages(LinkClient* client);

}  // namespace agentlink
