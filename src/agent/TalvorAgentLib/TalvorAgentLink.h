// The link to the appliance: finding a reachable endpoint (link and web searches), opening the
// connect-only libcurl connection, the back-off, and driving the open link on the event loop
// (heartbeats, acknowledgements, routing, message-dones, disconnects, redirects, duplicate
// identifiers).
//
// Threads: everything runs on the event-loop (main) thread except the two host entries
// ypiYmsgrCallback and ypiYmsgrMsgDoneCallback, which any thread may call. They check that their
// connection is still the current client and pack under one lock that Cleanup also takes, so a
// close on the event loop can never free a client that another thread is packing into.
#pragma once

#include <curl/curl.h>
#include <event2/util.h>
#include <stddef.h>
#include <stdint.h>

#include "handles.h"
#include "yarrier.h"

struct Lock;
struct event;

constexpr uint32_t kLinkPayloadMax = 2048;
constexpr int kLinkDefaultPort = 52230;

// One connection attempt and, once connected, the open link.
struct LinkClient {
  int socket;           // 0 until connected, -1 once known closed
  struct event* event;  // the one read/write wait of this client
  char machineId[40];
  YarrierBuffer* readBuffer;
  YarrierBuffer* sendBuffer;
  Lock* sendLock;  // "SendBufferLock-<id>": guards sendBuffer
};

// The single link state record.
struct LinkState {
  CurlHandle curl;
  LinkClient* client;  // read by other threads only under the current-client lock
  int lastResult;
  int socket;
  int verbose;
  char url[256];
  char proxy[256];
  CurlList headers;
};

// Main thread only, except `client` (see above).
extern LinkState myself;
extern LinkState* const me;

// Main thread (event loop): a configuration save is pending; a web validation is due.
extern bool g_SaveConfig;
extern bool g_ValidateWeb;
// Main thread: the delay the appliance asked for with its last disconnect (0: none).
extern int g_DisconnectSecondsUntilReconnect;
// Main thread: VEQ_IS_ASYNC was present at the last connect.
extern bool g_ASYNC_smurf;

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
bool ClientSendBuffer(LinkClient* client);
void Cleanup(LinkClient* client);
void SaveInventoryFrequencyForWatchDog();

// Host entries (any thread). The statuses of the router, MessageDoneItem and its worker
// completion PluginsRouteDoneCallback live with the plugin host (plugins.h).
int ypiYmsgrMsgDoneCallback(uint32_t msgIdDone, uint32_t statusCode, void* connection);
int ypiYmsgrCallback(uint16_t pluginId, uint32_t length, const char* payload, void* connection);

// Pass lifecycle (main thread). LinkReleaseHandle is the stop sequence's release of the link's
// curl handle and header list; it first takes the client's event off the loop, so that nothing
// waits on a socket that is about to close, and drops a pending reconnect. LinkPassEnd, after
// the event loop has ended and before it is freed, frees what is left of the link.
void LinkReleaseHandle();
void LinkPassEnd();
