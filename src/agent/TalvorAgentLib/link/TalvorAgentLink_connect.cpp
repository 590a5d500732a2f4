// Opening the link: the connect-only handle, its options and connect, the connect message, and
// the back-off and reconnect timer that follow a failed or closed connection.
#include "link/TalvorAgentLink.h"

#include <event2/event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "base/lock.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "link/TalvorAgentLink_internal.h"
#include "link/TalvorAgentLink_private.h"
#include "log/ylog.h"
#include "platform/agentinfo.h"
#include "plugins/plugins.h"
#include "transfer/trust.h"
#include "transfer/web.h"

using namespace agentlink;

namespace {

// The one pending reconnect: its timer and the identifier it reconnects with.
struct PendingReconnect {
  event* timer = nullptr;
  std::string machineId;
};
PendingReconnect* s_reconnect = nullptr;

std::minstd_rand s_random;

// VEQ_TEST_FIRST_RETRY_SECONDS (1 to 600) replaces the random first retry delay of 30 to 59
// seconds, so tests of reconnects need not wait half a minute.
int FirstRetrySeconds() {
  long fixed = EnvironmentNumber("VEQ_TEST_FIRST_RETRY_SECONDS", 1, 600, 0);
  if (fixed > 0) return static_cast<int>(fixed);
  s_random.seed(static_cast<unsigned>(time(nullptr)));
  return 30 + static_cast<int>(s_random() % 30);
}

}  // namespace

namespace agentlink {

void DropPendingReconnect() {
  if (!s_reconnect) return;
  if (s_reconnect->timer) event_free(s_reconnect->timer);
  delete s_reconnect;
  s_reconnect = nullptr;
}

}  // namespace agentlink

// ---------------------------------------------------------------------------------------------
// Back-off and reconnects

int CalculateReconnectTime() {
  if (me->disconnectSecondsUntilReconnect != 0) {
    int delay = me->disconnectSecondsUntilReconnect;
    YLOG(LOG_VERBOSE, "Using connection retry timeout specified via server of %d seconds", delay);
    me->disconnectSecondsUntilReconnect = 0;
    return delay;
  }
  int crto = ConfigGetInt("crto", 0);
  // The first delay after a connection is drawn at random; a back-off that itself comes to 30
  // seconds (a first draw of 30, or 15 doubled) goes on doubling.
  if (crto == 30 && !me->reconnectBackingOff) {
    crto = FirstRetrySeconds();
    YLOG(LOG_VERBOSE, "Setting first connection retry timeout to %d seconds", crto);
  } else {
    // A zero or negative setting would retry without any pause; back off from one second.
    if (crto < 1) crto = 1;
    if (2LL * crto <= 600) {
      crto *= 2;
    } else {
      s_random.seed(static_cast<unsigned>(time(nullptr)));
      crto = 600 - static_cast<int>(s_random() % 30);
    }
    YLOG(LOG_VERBOSE, "Backing off subsequent connection retry timeout to %d seconds", crto);
  }
  me->reconnectBackingOff = true;
  SetConfigNumber("-crto", crto);
  return crto;
}

void ReconnectCB(evutil_socket_t, short, void* arg) {
  PendingReconnect* pending = static_cast<PendingReconnect*>(arg);
  std::string id = pending ? pending->machineId : std::string();
  if (pending == s_reconnect) DropPendingReconnect();
  if (!Stopping() && !id.empty()) CreateConn(id.c_str());
}

void ReconnectToServer(const char* machineId) {
  std::string id = machineId ? machineId : "";
  int delay = CalculateReconnectTime();
  YLOG(LOG_NORMAL, "Adding server retry for %s into queue. Sleeping for %ld seconds", id.c_str(),
       static_cast<long>(delay));
  DropPendingReconnect();
  if (!g_Host.base) {
    YLOG(LOG_NORMAL, "ReconnectToServer: no event loop, retry not scheduled");
    return;
  }
  s_reconnect = new PendingReconnect;
  s_reconnect->machineId = id;
  s_reconnect->timer = evtimer_new(g_Host.base, ReconnectCB, s_reconnect);
  timeval tv{delay, 0};
  if (!s_reconnect->timer || evtimer_add(s_reconnect->timer, &tv) != 0) {
    YLOG(LOG_NORMAL, "ReconnectToServer: unable to schedule the retry");
    DropPendingReconnect();
  }
}

// ---------------------------------------------------------------------------------------------
// Connecting

CURL* GetCurlConnectData(LinkClient* client) {
  if (!client || !me->curl) {
    YLOG(LOG_VERBOSE, "client ? %s, handle ? %s", client ? "exists" : "not there",
         me->curl ? "exists" : "not there");
    return nullptr;
  }
  return me->curl.get();
}

namespace {

// The link handle's own options on top of the common ones; false (logged) when one is refused.
bool SetLinkOptions() {
  CURL* curl = me->curl.get();
  struct Option {
    CURLoption option;
    const char* name;
    long value;
  };
  static const Option kOptions[] = {
      {CURLOPT_POST, "CURLOPT_POST", 0L},
      {CURLOPT_HEADER, "CURLOPT_HEADER", 1L},
      {CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L},
      {CURLOPT_CONNECT_ONLY, "CURLOPT_CONNECT_ONLY", 1L},
  };
  CURLcode code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, parseHeaders);
  const char* failed = code == CURLE_OK ? nullptr : "CURLOPT_WRITEFUNCTION";
  for (const Option& o : kOptions) {
    if (failed) break;
    code = curl_easy_setopt(curl, o.option, o.value);
    if (code != CURLE_OK) failed = o.name;
  }
  if (!failed) {
    code = curl_easy_setopt(curl, CURLOPT_URL, me->url);
    if (code != CURLE_OK) failed = "CURLOPT_URL";
  }
  if (!failed) return true;
  LogMsgEx(&g_ls, LOG_NORMAL, "CreateConn", "Unable to set the link option %s (%s)", failed,
           curl_easy_strerror(code));
  return false;
}

// Connects the link handle within "cto" seconds: true with the socket stored in the client.
// A connect that leaves no socket counts as failed; the reconnect timer tries again.
bool ConnectLink(LinkClient* client) {
  if (!SetLinkOptions()) return false;
  TrustPrepare(me->curl.get());
  g_LinkError[0] = '\0';
  CURLcode code = curl_easy_perform(me->curl.get());
  me->lastResult = code;
  if (code != CURLE_OK) {
    LogMsgEx(&g_ls, LOG_VERBOSE, "CreateConn", "Error connecting to server ... (%s)",
             LinkErrorText(code).c_str());
    return false;
  }
  LogMsgEx(&g_ls, LOG_VERBOSE, "CreateConn", "Connection Established ...");
  curl_socket_t sock = CURL_SOCKET_BAD;
  code = curl_easy_getinfo(me->curl.get(), CURLINFO_ACTIVESOCKET, &sock);
  me->lastResult = code;
  if (code != CURLE_OK || sock == CURL_SOCKET_BAD) {
    LogMsgEx(&g_ls, LOG_VERBOSE, "CreateConn", "no last socket ... (%s)",
             code != CURLE_OK ? curl_easy_strerror(code) : ErrnoText(errno).c_str());
    return false;
  }
  me->socket = static_cast<int>(sock);
  client->socket = static_cast<int>(sock);
  // The peer proves its key before a byte of the protocol moves either way.
  FoundUrl found = ParseFoundUrl(me->url);
  if (!TrustCheckPeer(me->curl.get(), found.host, BeginsWithNoCase(me->url, "https"),
                      TrustService::kLink, "CreateConn"))
    return false;
  TrustSetLinkPinned(BeginsWithNoCase(me->url, "https"));
  return true;
}

}  // namespace

LinkClient* CreateConn(const char* machineId) {
  if (!machineId) machineId = "";
  me->asyncSmurf = getenv("VEQ_IS_ASYNC") != nullptr;
  g_HexDump = getenv("HEX_DMP") != nullptr;
  YLOG(LOG_VERBOSE, "Veq socket is %s ...", me->asyncSmurf ? "asynchronous" : "synchronous");

  LinkClient* client = NewClient(machineId);
  if (!client) {
    ReconnectToServer(machineId);
    return nullptr;
  }

  ValidateConn(0);
  if (StopRequestedMeanwhile()) {
    ReleaseClient(client);
    return nullptr;
  }

  // A new attempt owns the link state; whatever an earlier one left is released.
  me->headers.reset();
  me->curl.reset();
  me->socket = -1;
  me->verbose = ConfigGetValueBool("debug");
  me->lastResult = 0;
  SetCurrentClient(client);
  TrustSetLinkPinned(false);
  me->curl.reset(curl_easy_init());
  CopyCut(me->url, sizeof(me->url), ConfigGetString("vequrl").c_str());
  if (!me->curl) {
    YLOG(LOG_NORMAL, "CreateConn: unable to curl_easy_init");
    YLOG(LOG_VERBOSE, "initialization of curl falls down ...");
    Cleanup(client);
    return nullptr;
  }

  if (ConfigGetValueBool("sslrequired") && strncmp(me->url, "https", 5) != 0) {
    YLOG(LOG_NORMAL, "SSLRequired is set but URL (%s) is not https, abort", me->url);
    ReleaseClient(client);
    return nullptr;
  }
  if (!SetCommonCurlOptions(me->curl.get(), g_LinkError, "CreateConn")) {
    ReleaseClient(client);
    return nullptr;
  }
  me->headers = YuidHeaderList();
  curl_easy_setopt(me->curl.get(), CURLOPT_HTTPHEADER, me->headers.get());

  if (!ConnectLink(client)) {
    YLOG(LOG_VERBOSE, "initialization of curl falls down ...");
    Cleanup(client);
    return nullptr;
  }

  char idList[kYarrierIdListMax] = {0};
  char agentInfo[kYarrierAgentInfoMax] = {0};
  PluginsGetIdList(g_Plugins, idList);
  GetAgentInfo(agentInfo, sizeof(agentInfo));
  YLOG(LOG_VERBOSE, "Agent info: %s", agentInfo);
  SetNameValue("-crto", "30");
  me->reconnectBackingOff = false;
  YLOG(LOG_VERBOSE, "Connection established, resetting retry connection timeout to default");
  YLOG(LOG_VERBOSE, "Queuing YarrierConnectSend ...");
  bool packed = false;
  {
    ScopedLock lock(client->sendLock);
    if (!lock.held()) {
      YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
    } else if (!YarrierConnectSend(client->sendBuffer, client->machineId, idList, agentInfo)) {
      YLOG(LOG_NORMAL, "YarrierConnectSend failed");
    } else {
      packed = true;
    }
  }
  // The appliance serves no link that has not introduced itself: try again later.
  if (!packed) {
    Cleanup(client);
    return nullptr;
  }
  YLOG(LOG_VERBOSE, "calling ConnectionSetEvents()");
  // The connect message leaves now; a failed write has closed the client.
  if (!ClientSendBuffer(client)) return nullptr;
  ConnectionSetEvents(client);
  YLOG(LOG_VERBOSE, "calling PluginsNotify()");
  PluginsNotify(g_Plugins, NotifyConnected);
  return client;
}
