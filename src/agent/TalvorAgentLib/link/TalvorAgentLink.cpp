#include "link/TalvorAgentLink.h"

#include <event2/event.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "base/lock.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "config/yuid.h"
#include "link/TalvorAgentLink_private.h"
#include "log/ylog.h"
#include "plugins/plugins.h"

LinkState myself;
LinkState* const me = &myself;

const char* const PluginNames[7] = {"Core",     "Test", "Alerts",    "RunNow",
                                    "Patching", "Web",  "RunProcess"};

namespace agentlink {

std::mutex g_ClientMutex;
char g_LinkError[CURL_ERROR_SIZE];
LinkHost g_Host;

bool Stopping() {
  return g_Host.stopping && g_Host.stopping();
}

bool StopRequestedMeanwhile() {
  if (g_Host.handleSignals) g_Host.handleSignals();
  return Stopping();
}

bool BeginsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string LinkErrorText(CURLcode code) {
  return g_LinkError[0] ? g_LinkError : curl_easy_strerror(code);
}

void SetConfigNumber(const char* name, long value) {
  SetNameValue(name, StringPrintf("%ld", value).c_str());
}

// The machine identifier header list, or null when no identifier can be read.
CurlList YuidHeaderList() {
  char header[kYuidHeaderSize] = {0};
  if (!GetYuidHeader(header)) return nullptr;
  return CurlList(curl_slist_append(nullptr, header));
}

LinkClient* NewClient(const char* machineId) {
  // Clients are made on the main thread only.
  static uint64_t s_generation = 0;
  LinkClient* client = new (std::nothrow) LinkClient{};
  if (client) {
    client->generation = ++s_generation;
    client->readBuffer = YarrierBufferCreate();
    client->sendBuffer = YarrierBufferCreate();
  }
  if (!client || !client->readBuffer || !client->sendBuffer) {
    YLOG(LOG_NORMAL, "CreateConn: out of memory");
    ReleaseClient(client);
    return nullptr;
  }
  CopyCut(client->machineId, sizeof(client->machineId), machineId ? machineId : "");
  client->sendLock = CreateLock(StringPrintf("SendBufferLock-%s", client->machineId).c_str());
  if (!client->sendLock) {
    YLOG(LOG_NORMAL, "Error creating lock, exiting");
    ReleaseClient(client);
    return nullptr;
  }
  return client;
}

void SetCurrentClient(LinkClient* client) {
  std::lock_guard<std::mutex> guard(g_ClientMutex);
  me->client = client;
}

void* ConnectionOf(const LinkClient* client) {
  return client ? reinterpret_cast<void*>(static_cast<uintptr_t>(client->generation)) : nullptr;
}

std::string ReleaseClient(LinkClient* client) {
  std::string id;
  if (!client) return id;
  bool current;
  {
    std::lock_guard<std::mutex> guard(g_ClientMutex);
    current = me->client == client;
    if (current) me->client = nullptr;
  }
  if (client->event) event_free(client->event);
  if (current) {
    me->curl.reset();
    me->headers.reset();
    me->socket = -1;
  }
  // Unhooked: no other thread packs into it any more.
  YarrierBuffer* sb = client->sendBuffer;
  if (sb && sb->length > 0) LogDroppedMessageDones(sb->data, sb->length, "the link closed first");
  YarrierBufferRelease(client->readBuffer);
  YarrierBufferRelease(sb);
  if (client->sendLock) DestroyLock(client->sendLock);
  id = client->machineId;
  delete client;
  return id;
}

}  // namespace agentlink

using namespace agentlink;

// ---------------------------------------------------------------------------------------------
// Closing a client

void Cleanup(LinkClient* client) {
  PluginsNotify(g_Plugins, NotifyDisconnected);
  std::string id;
  if (client) {
    id = ReleaseClient(client);
  } else {
    // Nothing to take the identifier from: reconnect with the stored one.
    char stored[kYuidSize] = {0};
    if (GetYuid(stored)) id = stored;
    if (id.empty()) YLOG(LOG_NORMAL, "Cleanup: no client and no Machine ID, no reconnect");
  }
  if (!Stopping() && !id.empty()) ReconnectToServer(id.c_str());
}

// ---------------------------------------------------------------------------------------------
// Pass lifecycle

void LinkPassBegin(const LinkHost& host) {
  g_Host = host;
  WakeBegin(host.base);
}

void LinkReleaseHandle() {
  DropPendingReconnect();
  LinkClient* client = me->client;
  if (client) FlushAtStop(client);
  if (client && client->event) event_del(client->event);
  me->headers.reset();
  if (me->curl) {
    YLOG(LOG_VERBOSE, "Link handle released for the stop");
    me->curl.reset();
  }
  me->socket = -1;
  if (client) client->socket = -1;
}

void LinkPassEnd() {
  DropPendingReconnect();
  WakeEnd();
  LinkClient* client = me->client;
  if (client) ReleaseClient(client);
  me->headers.reset();
  me->curl.reset();
  me->socket = -1;
  g_Host = LinkHost{};
}
