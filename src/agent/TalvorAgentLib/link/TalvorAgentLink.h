// The link folder: the binary link to the appliance: its message format (yarrier.h), finding an
// endpoint, connecting, reading and dispatching (TalvorAgentLink*), and the local listener that
// holds the port (net.h). The link builds the plugins' host table and routes payloads to the plugin
// host.
//
// The link to the appliance: finding a reachable endpoint (link and web searches), opening the
// connect-only libcurl connection, the back-off, and driving the open link on the event loop
// (heartbeats, acknowledgements, routing, message-dones, disconnects, redirects, duplicate
// identifiers).
//
// Threads: everything runs on the event-loop (main) thread except the two host entries
// ypiYmsgrCallback and ypiYmsgrMsgDoneCallback, which any thread may call. They check that their
// connection is still the current client and pack under one lock that Cleanup also takes, so a
// close on the event loop can never free a client that another thread is packing into; then they
// wake the loop through a pipe so the bytes leave within milliseconds.
//
// The link knows the daemon only through LinkHost (its event loop and stop hooks, handed over at
// the start of each pass). Every connect is bounded by "cto"; retries are timers, never sleeps.
#pragma once

#include <curl/curl.h>
#include <event2/util.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "api/message_done.h"
#include "base/handles.h"
#include "link/yarrier.h"

struct Lock;
struct event;
struct event_base;

constexpr uint32_t kLinkPayloadMax = 2048;

// One connection attempt and, once connected, the open link.
struct LinkClient {
  // Numbers the clients of the process from 1: a client's identity towards plugins and the
  // worker, which outlive it (its address may come back with the next client).
  uint64_t generation;
  int socket;           // 0 until connected, -1 once known closed
  struct event* event;  // the one read/write wait of this client
  char machineId[40];
  YarrierBuffer* readBuffer;
  YarrierBuffer* sendBuffer;
  Lock* sendLock;  // "SendBufferLock-<id>": guards sendBuffer
  bool writeWait;  // the event waits to retry a write (main thread)
};

// The single link state record: the connection, and what the link keeps between connections.
struct LinkState {
  CurlHandle curl;
  LinkClient* client;  // read by other threads only under the current-client lock
  int lastResult;
  int socket;
  int verbose;
  char url[256];
  CurlList headers;

  // A configuration save is pending; a web validation is due.
  bool saveConfig = false;
  bool validateWeb = false;
  // VEQ_IS_ASYNC was present at the last connect.
  bool asyncSmurf = false;
  // What the appliance set at run time. Kept apart from the configuration record, so that a
  // reload (a download's ConfigReload, for one) between a redirect and the reconnect keeps it.
  // The delay the appliance asked for with its last disconnect (0: none).
  int disconnectSecondsUntilReconnect = 0;
  // The host of the last redirect, tried first by the next search and then forgotten.
  std::string configRedirectedHost;
  // The last redirect changed TLS on or off: the next search tries https on the configured host.
  bool configSSLRedirected = false;
  // Set by the first back-off delay after a connection and cleared by the next connection, so
  // the first delay is drawn at random only once even when the back-off itself comes to 30
  // seconds.
  bool reconnectBackingOff = false;
};

// Main thread only, except `client` (see above).
extern LinkState myself;
extern LinkState* const me;

// What the link needs from the daemon for one pass: the pass's event loop, a stop request
// (restart non-zero: end only this pass), whether a stop is under way, and a call that handles
// the signals that arrived meanwhile. The searches call the last one between two connects, so a
// stop or the debug toggle waits at most one connect time-out ("cto") while nothing answers.
struct LinkHost {
  event_base* base = nullptr;
  void (*stop)(uint8_t restart) = nullptr;
  bool (*stopping)() = nullptr;
  void (*handleSignals)() = nullptr;
};
// Main thread, at the start of a pass, before CreateConn.
void LinkPassBegin(const LinkHost& host);

// Names logged for plugin ids 0 to 6.
extern const char* const PluginNames[7];

// Link establishment.
LinkClient* CreateConn(const char* machineId);
void ValidateConn(int onlyIfNeeded);
void ValidateWeb(int saveAlways);
size_t parseHeaders(void* line, size_t size, size_t count, void* context);
void LogCurlError(const char* url, int code, const char* errorText);
int CalculateReconnectTime();
void ReconnectToServer(const char* machineId);
void ReconnectCB(evutil_socket_t fd, short events, void* machineId);
CURL* GetCurlConnectData(LinkClient* client);

// Link I/O.
void ConnectionSetEvents(LinkClient* client);
void ClientWriteCB(evutil_socket_t fd, short events, void* client);
void ClientReadCB(evutil_socket_t fd, short events, void* client);
// Writes the whole send buffer; false when the send lock could not be had or the write failed.
// The client is then closed (Cleanup), unless closeOnError is false: the unsent rest then stays
// in the buffer.
bool ClientSendBuffer(LinkClient* client, bool closeOnError = true);
void Cleanup(LinkClient* client);
void SaveInventoryFrequencyForWatchDog();

// Host entries (any thread): they pack under the current-client lock and wake the event loop,
// which writes the bytes at once. The router's statuses and MessageDoneItem live with the plugin
// host (plugins.h); the link queues its own message-dones on the worker and they come straight
// back here.
int ypiYmsgrMsgDoneCallback(uint32_t msgIdDone, uint32_t statusCode, void* connection);

// Builds the host function table (the link's entries and the plugin host's) and loads plugin zero
// and the listed plugins; sets g_YMsgrCallbacks and g_Plugins (plugins/plugins.h).
void LoadPlugins(const char* machineId);
// Worker completion for a MessageDoneItem (api/message_done.h) queued by the link's router: frees
// the item and sends its message-done (without an item: message 0, status 666, no connection).
// Returns 1.
int PluginsRouteDoneCallback(int result, void* item);
int ypiYmsgrCallback(uint16_t pluginId, uint32_t length, const char* payload, void* connection);

// Pass lifecycle (main thread). LinkReleaseHandle is the stop sequence's release of the link's
// curl handle and header list; it first writes what is still packed for the appliance (bounded
// by a short deadline; message-dones that cannot go are logged with their ids), takes the
// client's event off the loop, so that nothing waits on a socket that is about to close, and
// drops a pending reconnect. LinkPassEnd, after the event loop has ended and before it is freed,
// frees what is left of the link.
void LinkReleaseHandle();
void LinkPassEnd();
