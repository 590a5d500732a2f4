#include "TalvorAgentLink.h"

#include <errno.h>
#include <event2/event.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "TalvorAgentLib.h"
#include "TalvorAgentLink_internal.h"
#include "WorkerThread.h"
#include "fs.h"
#include "lock.h"
#include "plugin_api.h"
#include "plugins.h"
#include "util.h"
#include "veqconfig.h"
#include "web.h"
#include "ylog.h"
#include "ynetwork_linux_mac.h"
#include "ystring.h"
#include "yuid.h"

LinkState myself;
LinkState* const me = &myself;

bool g_SaveConfig = false;
bool g_ValidateWeb = false;
int g_DisconnectSecondsUntilReconnect = 0;
bool g_ASYNC_smurf = false;

const char* const PluginNames[7] = {"Core",     "Test", "Alerts",    "RunNow",
                                    "Patching", "Web",  "RunProcess"};

namespace {

constexpr size_t kCandidateMax = 275;
constexpr size_t kMaxCandidates = 10;
constexpr size_t kUrlMax = 4095;
// A connect whose socket cannot be had is tried again this many times, then given up.
constexpr int kNoSocketRetries = 3;
constexpr size_t kHeaderLineMax = 8192;
constexpr uint32_t kExitCodeListMax = 10240;

// Guards `me->client` against the host entries on other threads: they check "is this still the
// current client" and pack while holding it, and a client is unhooked under it before it is
// freed. Order: this mutex, then a client's send lock.
std::mutex s_clientMutex;

// libcurl's error text of the link handle (main thread only).
char s_linkError[CURL_ERROR_SIZE];

// The one pending reconnect: its timer and the identifier it reconnects with.
struct PendingReconnect {
  event* timer = nullptr;
  std::string machineId;
};
PendingReconnect* s_reconnect = nullptr;

std::minstd_rand s_random;

bool BeginsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string CutCandidate(std::string text) {
  if (text.size() > kCandidateMax) text.resize(kCandidateMax);
  return text;
}

std::string WithPort(const char* scheme, const std::string& host, int port) {
  return CutCandidate(StringPrintf("%s://%s:%d", scheme, host.c_str(), port));
}

std::string WithoutPort(const char* scheme, const std::string& host) {
  return CutCandidate(StringPrintf("%s://%s", scheme, host.c_str()));
}

std::string LinkErrorText(CURLcode code) {
  return s_linkError[0] ? s_linkError : curl_easy_strerror(code);
}

// A redirect names a host that goes into URLs and the configuration: anything but a host name
// or address could change what those URLs mean.
bool IsPlainHostName(const char* host) {
  for (const char* p = host; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') {
      return false;
    }
  }
  return true;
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

// Connects `curl` (connect-only) to the URL already set and returns its socket, or -1. A connect
// whose socket cannot be had is repeated a few times, then counts as failed.
curl_socket_t ConnectForSocket(CURL* curl, const char* url, CURLcode* code) {
  for (int attempt = 0; attempt <= kNoSocketRetries; ++attempt) {
    *code = curl_easy_perform(curl);
    if (*code != CURLE_OK) return CURL_SOCKET_BAD;
    curl_socket_t sock = CURL_SOCKET_BAD;
    CURLcode info = curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock);
    if (info != CURLE_OK) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "ValidateConn", "no last socket ... (%s)", curl_easy_strerror(info));
      *code = info;
      return CURL_SOCKET_BAD;
    }
    if (sock != CURL_SOCKET_BAD) return sock;
    LogMsgEx(&g_ls, LOG_VERBOSE, "ValidateConn", "no last socket for %s, retrying (%d of %d) ... (%s)", url,
             attempt + 1, kNoSocketRetries, ErrnoText(errno).c_str());
  }
  *code = CURLE_COULDNT_CONNECT;
  return CURL_SOCKET_BAD;
}

// Unhooks a client from the link state and frees it with everything it owns. Callers ensure
// its event is not pending (it belongs to this client's own callbacks).
std::string ReleaseClient(LinkClient* client) {
  std::string id;
  if (!client) return id;
  bool current;
  {
    std::lock_guard<std::mutex> guard(s_clientMutex);
    current = me->client == client;
    if (current) me->client = nullptr;
  }
  if (client->event) event_free(client->event);
  if (current) {
    me->curl.reset();
    me->headers.reset();
    me->socket = -1;
  }
  YarrierBufferRelease(client->readBuffer);
  YarrierBufferRelease(client->sendBuffer);
  if (client->sendLock) DestroyLock(client->sendLock);
  id = client->machineId;
  delete client;
  return id;
}

void DropPendingReconnect() {
  if (!s_reconnect) return;
  if (s_reconnect->timer) event_free(s_reconnect->timer);
  delete s_reconnect;
  s_reconnect = nullptr;
}

void QueueMessageDone(uint32_t msgId, uint32_t status, LinkClient* client) {
  MessageDoneItem* item = static_cast<MessageDoneItem*>(calloc(1, sizeof(MessageDoneItem)));
  if (!item) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB",
             "Unable to queue message-done %u for message %u: out of memory", status, msgId);
    return;
  }
  item->msgIdDone = msgId;
  item->statusCode = status;
  item->connection = client;
  if (!WorkerThreadEnqueue(nullptr, item, PluginsRouteDoneCallback)) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Unable to queue message-done %u for message %u", status,
             msgId);
    free(item);
  }
}

// Waits until the link socket can take more data; false after `seconds` or on an error.
bool WaitWritable(int seconds) {
  if (me->socket < 0) return false;
  pollfd pfd{me->socket, POLLOUT, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, std::max(seconds, 1) * 1000);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && !(pfd.revents & (POLLERR | POLLNVAL));
}

// curl_easy_send of the whole rest or part of it. "Try again" (a full socket, or TLS wanting
// to finish a record) waits for the socket within the write time-out instead of failing.
CURLcode SendSome(CURL* curl, const uint8_t* data, size_t size, size_t* sent) {
  time_t deadline = time(nullptr) + std::max(ConfigGetValueInt("wto"), 1);
  for (;;) {
    *sent = 0;
    CURLcode code = curl_easy_send(curl, data, size, sent);
    if (code != CURLE_AGAIN) return code;
    if (time(nullptr) >= deadline || !WaitWritable(static_cast<int>(deadline - time(nullptr)))) {
      return CURLE_AGAIN;
    }
  }
}

// One write step of ClientSendBuffer; false when the step failed.
bool WriteStep(LinkClient* client, const uint8_t* data, size_t size, size_t* sent) {
  *sent = 0;
  if (g_ASYNC_smurf) {
    if (me->socket == -1 || !me->curl) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "wait_for", "-- server has dropped connection ...");
      return false;
    }
    CURLcode code = SendSome(me->curl.get(), data, size, sent);
    if (code != CURLE_OK) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_write_ASYNC", "%s", LinkErrorText(code).c_str());
    }
    hex_dump("Smurf_write_ASYNC", data, size);
    return code == CURLE_OK;
  }
  CURL* curl = GetCurlConnectData(client);
  if (!curl) {
    LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_write", "No connection data associated with this socket >>%d<<",
             client->socket);
    LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_write_SYNC", "fd:%d, dataSize: %d, (%s), errno -- (%s)", me->socket,
             static_cast<int>(size), "no connection", ErrnoText(errno).c_str());
    hex_dump("Smurf_write_SYNC", data, size);
    return false;
  }
  CURLcode code = SendSome(curl, data, size, sent);
  if (code == CURLE_OK) {
    hex_dump("Smurf_write_SYNC", data, *sent);
    return true;
  }
  int error = errno;
  LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_write", "Client socket >%d< failed write (%d bytes written)",
           me->socket, static_cast<int>(*sent));
  LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_write_SYNC", "fd:%d, dataSize: %d, (%s), errno -- (%s)", me->socket,
           static_cast<int>(size), LinkErrorText(code).c_str(), ErrnoText(error).c_str());
  hex_dump("Smurf_write_SYNC", data, size);
  return false;
}

enum class ReadResult { kData, kNoDataYet, kClosed, kError };

// One read into the free room of the read buffer.
ReadResult ReadStep(LinkClient* client, uint8_t* dst, size_t room, size_t* got, CURLcode* code) {
  *got = 0;
  *code = CURLE_OK;
  YarrierBuffer* rb = client->readBuffer;
  if (g_ASYNC_smurf) {
    bool dropped = true;
    for (int check = 0; check < 8; ++check) {
      if (me->socket != -1 && me->curl) {
        dropped = false;
        break;
      }
      LogMsgEx(&g_ls, LOG_VERBOSE, "wait_for", "-- server has dropped connection ...");
    }
    if (dropped) {
      *code = CURLE_AGAIN;
      return ReadResult::kError;
    }
    *code = curl_easy_recv(me->curl.get(), dst, room, got);
    if (*code != CURLE_OK && *code != CURLE_AGAIN) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_read_ASYNC", "fd:%d, allocatedSize: %d, (%s), errno -- (%s)",
               me->socket, static_cast<int>(rb->capacity), LinkErrorText(*code).c_str(),
               ErrnoText(errno).c_str());
    }
    hex_dump("Smurf_read_ASYNC", dst, *got);
  } else {
    CURL* curl = GetCurlConnectData(client);
    if (!curl) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_read", "No connection data associated with this socket >>%d<<",
               client->socket);
      *code = CURLE_UNSUPPORTED_PROTOCOL;  // 1
      return ReadResult::kError;
    }
    *code = curl_easy_recv(curl, dst, room, got);
    if (*code == CURLE_OK && *got == 0) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_read", "Client socket failed read (%d bytes read)", 0);
    } else if (*code != CURLE_OK && *code != CURLE_AGAIN) {
      int error = errno;
      LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_read", "Client socket failed read [curl] (%d): %s", *code,
               LinkErrorText(*code).c_str());
      LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_read_SYNC", "fd:%d, allocatedSize: %d, (%s), errno -- (%s)\n",
               me->socket, static_cast<int>(rb->capacity), LinkErrorText(*code).c_str(),
               ErrnoText(error).c_str());
    }
    hex_dump("Smurf_read_SYNC", dst, *got);
  }
  // TLS often has no complete record yet when the socket turns readable: wait for the rest.
  if (*code == CURLE_AGAIN) return ReadResult::kNoDataYet;
  if (*code != CURLE_OK) return ReadResult::kError;
  return *got == 0 ? ReadResult::kClosed : ReadResult::kData;
}

enum class Next { kContinue, kIncomplete, kEnded };

void ValidateForPayload(const char* payload, size_t length) {
  bool inventory = length >= 10 && (strncasecmp(payload, "runybot\n2 ", 10) == 0 ||
                                    strncasecmp(payload, "runybot\n4 ", 10) == 0);
  if (!ConfigGetString("weburl").empty() && length >= 7 &&
      strncasecmp(payload, "runybot", 7) == 0) {
    ValidateConn(1);
  }
  if (g_ValidateWeb) {
    g_ValidateWeb = false;
    ValidateWeb(0);
    if (inventory) SaveInventoryFrequencyForWatchDog();
    LogMsgEx(&g_ls, LOG_VERBOSE, "ClientReadCB", "Verify web port config in deferred manner ... ");
  } else if (inventory) {
    ValidateWeb(1);
    SaveInventoryFrequencyForWatchDog();
    LogMsgEx(&g_ls, LOG_VERBOSE, "ClientReadCB", "Verify web port config at inventory time ... ");
  }
}

Next HandlePayload(LinkClient* client, uint32_t msgId) {
  YarrierBuffer* rb = client->readBuffer;
  // One byte more than the wire allows, so the text is terminated even at full length.
  char payload[kLinkPayloadMax + 1] = {0};
  uint32_t length = kLinkPayloadMax;
  uint16_t pluginId = 0;
  if (!YarrierPayloadRead(rb, &pluginId, &length, payload)) {
    if (rb->needMore) return Next::kIncomplete;
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Error reading payload data");
    Cleanup(client);
    return Next::kEnded;
  }
  const char* name = pluginId < 7 ? PluginNames[pluginId] : "Unknown";
  if (ConfigGetValueInt("debugflags") & LOG_PAYLOAD) {
    char shown[kLinkPayloadMax + 1];
    memcpy(shown, payload, length);
    shown[length] = '\0';
    FormatPayloadForLog(shown);
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Payload: pluginId: %s (%u); payloadLen (%u): %s", name,
             pluginId, length, shown);
  } else {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Payload: pluginId: %s (%u); payloadLen (%u)", name,
             pluginId, length);
  }
  {
    ScopedLock lock(client->sendLock);
    if (!lock.held()) {
      LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Could not acquire send buffer lock.");
    } else if (!YarrierAckSend(client->sendBuffer, msgId)) {
      LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Unable to queue the acknowledgement of message %u",
               msgId);
    }
  }
  if (!ClientSendBuffer(client)) return Next::kEnded;
  if (!g_Plugins) {
    QueueMessageDone(msgId, STATUS_NO_PLUGINS, client);
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "No plugins loaded, unable to route message");
    return Next::kContinue;
  }
  if (payload[0] != '\0') ValidateForPayload(payload, length);
  uint32_t handled = 0, accepted = 0;
  PluginsRouteMessage(g_Plugins, pluginId, length, payload, msgId, client, &handled, &accepted);
  if (!(handled && accepted)) {
    QueueMessageDone(msgId, handled ? STATUS_PLUGIN_FAILED : STATUS_NOT_ROUTED, client);
  }
  return Next::kContinue;
}

Next HandleDisconnect(LinkClient* client) {
  YarrierBuffer* rb = client->readBuffer;
  uint32_t seconds = 0;
  if (!YarrierDisconnectRead(rb, &seconds)) {
    if (rb->needMore) return Next::kIncomplete;
    g_DisconnectSecondsUntilReconnect = 0;
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Error reading disconnect data");
    Cleanup(client);
    return Next::kEnded;
  }
  g_DisconnectSecondsUntilReconnect =
      seconds > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(seconds);
  Cleanup(client);
  return Next::kEnded;
}

Next HandleRedirect(LinkClient* client) {
  YarrierBuffer* rb = client->readBuffer;
  std::string vequrl = ConfigGetString("vequrl");
  bool wasHttps = BeginsWithNoCase(vequrl, "https");
  char host[kYarrierHostMax] = {0};
  uint16_t port = 0;
  uint8_t ssl = 0, debug = 0;
  if (!YarrierRedirectRead(rb, host, &port, &ssl, &debug)) {
    if (rb->needMore) return Next::kIncomplete;
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Error reading redirect data");
    Cleanup(client);
    return Next::kEnded;
  }
  LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Redirect: hostname (%s); port (%u); ssl (%s); debug (%s)",
           host, port, ssl ? "yes" : "no", debug ? "yes" : "no");
  trim(host);
  if (host[0] != '\0') {
    if (IsPlainHostName(host)) {
      ConfigSetRedirectedHost(host);
    } else {
      LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Redirect host (%s) is not a host name, ignored", host);
    }
  }
  if (port != 0) SetConfigNumber("-veqport", port);
  bool sslSetting = ConfigGetValueBool("ssl") != 0;
  if (sslSetting != (ssl != 0) || wasHttps != (ssl != 0)) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Redirect SSL from: %s to: %s (current vequrl=%s)",
             sslSetting ? "enabled" : "disabled", ssl ? "enabled" : "disabled", vequrl.c_str());
    ConfigSetSSLRedirected(true);
  }
  SetNameValue("-ssl", ssl ? "true" : "false");
  PluginsNotify(g_Plugins, NotifyRedirected);
  Cleanup(client);
  ConfigSave();
  return Next::kEnded;
}

Next HandleDuplicateYuid() {
  LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Duplicate yuid detected, stopping to generate new yuid...");
  LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Generating new Machine ID...");
  char id[kYuidSize] = {0};
  if (!CreateYuid(id) || !SaveYuid(id))
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Unable to save the new Machine ID");
  LogMsgEx(&g_ls, LOG_VERBOSE, "ClientReadCB", "calling TalvorAgentStop() to properly shutdown");
  TalvorAgentStop(1);
  return Next::kEnded;
}

// Parses every complete message in the read buffer. kIncomplete: a message is cut by the end
// of the data read so far; its bytes stay in the buffer for the next read.
Next ProcessMessages(LinkClient* client) {
  YarrierBuffer* rb = client->readBuffer;
  while (rb->readPos < rb->length) {
    uint32_t start = rb->readPos;
    LogMsgEx(&g_ls, LOG_VERBOSE, "ClientReadCB", "Client processing %u bytes", rb->length - rb->readPos);
    uint32_t msgId = 0;
    uint8_t msgType = 0;
    if (!YarrierHeaderRead(rb, &msgId, &msgType)) {
      if (rb->needMore) return Next::kIncomplete;
      LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Error reading message header");
      Cleanup(client);
      return Next::kEnded;
    }
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Header: msgid (%u); msgType (%d)", msgId, msgType);
    Next next = Next::kContinue;
    switch (msgType) {
      case MSG_PAYLOAD:
        next = HandlePayload(client, msgId);
        break;
      case MSG_DISCONNECT:
        next = HandleDisconnect(client);
        break;
      case MSG_REDIRECT:
        next = HandleRedirect(client);
        break;
      case MSG_DUPLICATE_YUID:
        next = HandleDuplicateYuid();
        break;
      default:
        LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Unhandled message: (%d)", msgType);
        break;
    }
    if (next == Next::kEnded) return next;
    if (next == Next::kIncomplete) {
      rb->readPos = start;
      return next;
    }
  }
  return Next::kContinue;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Candidate lists

std::vector<std::string> LinkCandidates(const LinkSearchSettings& s) {
  std::vector<std::string> c;
  const int kDefault = kLinkDefaultPort;
  if (s.sslRedirected) c.push_back(WithPort("https", s.host, s.port));
  if (!s.redirectedHost.empty()) {
    c.push_back(WithPort("https", s.redirectedHost, kDefault));
    if (!s.sslRequired) c.push_back(WithPort("http", s.redirectedHost, kDefault));
  }
  if (!s.vequrl.empty() && !(s.sslRequired && !BeginsWithNoCase(s.vequrl, "https"))) {
    c.push_back(CutCandidate(s.vequrl));
  }
  auto both = [&](const std::string& host, int port) {
    c.push_back(WithPort("https", host, port));
    if (!s.sslRequired) c.push_back(WithPort("http", host, port));
  };
  if (s.port != kDefault) both(s.host, s.port);
  both(s.host, kDefault);
  if (!s.lasthost.empty() && s.lasthost != s.host) {
    if (s.port != kDefault) both(s.lasthost, s.port);
    both(s.lasthost, kDefault);
  }
  if (c.size() > kMaxCandidates) c.resize(kMaxCandidates);
  return c;
}

std::vector<std::string> WebCandidates(const WebSearchSettings& s) {
  std::vector<std::string> c;
  if (!s.savePending && !s.weburl.empty() &&
      (!s.sslRequired || BeginsWithNoCase(s.weburl, "https"))) {
    FoundUrl link = ParseFoundUrl(s.vequrl);
    if (link.host != s.host) c.push_back(CutCandidate(s.weburl));
  }
  auto both = [&](const std::string& host, bool withPort) {
    c.push_back(withPort ? WithPort("https", host, s.port) : WithoutPort("https", host));
    if (!s.sslRequired) {
      c.push_back(withPort ? WithPort("http", host, s.port) : WithoutPort("http", host));
    }
  };
  bool oddPort = s.port != 80 && s.port != 443;
  if (oddPort) both(s.host, true);
  both(s.host, false);
  if (!s.lasthost.empty() && s.lasthost != s.host) {
    if (oddPort) both(s.lasthost, true);
    both(s.lasthost, false);
  }
  if (c.size() > kMaxCandidates) c.resize(kMaxCandidates);
  return c;
}

FoundUrl ParseFoundUrl(const std::string& url) {
  FoundUrl f;
  char scheme[100] = {0}, host[100] = {0};
  int port = 0;
  int fields = sscanf(url.c_str(), "%99[^:]://%99[^:/]:%99d/", scheme, host, &port);
  if (fields < 2) return f;
  f.ok = true;
  f.scheme = scheme;
  f.host = host;
  f.port = fields >= 3 ? port : 0;
  f.url = f.port ? StringPrintf("%s://%s:%d", scheme, host, f.port)
                 : StringPrintf("%s://%s", scheme, host);
  return f;
}

// ---------------------------------------------------------------------------------------------
// Endpoint searches

void LogCurlError(const char* url, int code, const char* errorText) {
  if (!url) url = "";
  if (!errorText) errorText = "";
  if ((code == CURLE_COULDNT_CONNECT && strncasecmp(url, "https", 5) == 0) ||
      code == CURLE_SSL_CONNECT_ERROR) {
    if (ConfigGetValueBool("sslrequired")) {
      YLOG(LOG_NORMAL, "SSL is not detected - only SSL connections are valid (sslrequired=true): (%d) %s",
           code, errorText);
    } else {
      YLOG(LOG_NORMAL, "SSL is not detected: (%d) %s", code, errorText);
    }
  } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
    YLOG(LOG_NORMAL, "Failed to connect to %s because of SSL certificate error: (%d) %s", url, code,
         errorText);
  } else {
    YLOG(LOG_NORMAL, "Failed to connect: (%d) %s", code, errorText);
  }
}

void ValidateConn(int onlyIfNeeded) {
  g_SaveConfig = false;
  bool sslRedirected = ConfigSSLRedirected();
  ConfigSetSSLRedirected(false);

  CurlHandle curl(curl_easy_init());
  if (!curl) {
    YLOG(LOG_NORMAL, "ValidateConn: unable to curl_easy_init");
    return;
  }
  char errorText[CURL_ERROR_SIZE] = {0};
  CurlList headers = YuidHeaderList();
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConfigGetValueInt("cto")));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (ConfigGetValueBool("debug")) curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 1L);
  if (!ApplyTlsRules(curl.get(), "ValidateConn")) return;
  curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
  std::string proxyHost = ConfigGetString("proxy");
  if (!proxyHost.empty()) {
    std::string proxy = StringPrintf("%s:%d", proxyHost.c_str(), ConfigGetValueInt("proxy-port"));
    if (proxy.size() > kCandidateMax) proxy.resize(kCandidateMax);
    YLOG(LOG_VERBOSE, "Target proxy address set to: %s", proxy.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPPROXYTUNNEL, 1L);
  }

  std::string vequrl = ConfigGetString("vequrl");
  std::string weburl = ConfigGetString("weburl");
  std::string redirected = ConfigRedirectedHost();
  bool skip =
      redirected.empty() && !sslRedirected && onlyIfNeeded && !vequrl.empty() && !weburl.empty();
  if (!skip) {
    LinkSearchSettings s;
    s.host = ConfigGetString("host");
    s.port = ConfigGetValueInt("veqport");
    s.vequrl = vequrl;
    s.lasthost = ConfigGetString("lasthost");
    s.redirectedHost = redirected;
    s.sslRequired = ConfigGetValueBool("sslrequired");
    s.sslRedirected = sslRedirected;
    std::vector<std::string> candidates = LinkCandidates(s);
    if (!redirected.empty()) ConfigSetRedirectedHost("");

    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
    std::string found;
    for (const std::string& candidate : candidates) {
      YLOG(LOG_VERBOSE, "Detect VEQ connection: %s", candidate.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_URL, candidate.c_str());
      errorText[0] = '\0';
      CURLcode code = CURLE_OK;
      curl_socket_t sock = ConnectForSocket(curl.get(), candidate.c_str(), &code);
      if (sock == CURL_SOCKET_BAD) {
        LogCurlError(candidate.c_str(), code, errorText[0] ? errorText : curl_easy_strerror(code));
        continue;
      }
      found = candidate;
      break;
    }
    if (!found.empty()) {
      FoundUrl f = ParseFoundUrl(found);
      if (!f.ok) {
        YLOG(LOG_NORMAL, "ValidateConn: unable to parse the URL %s, configuration left as it is",
             found.c_str());
      } else if (f.port != s.port || f.host != s.host || f.url != vequrl) {
        if (vequrl.empty()) {
          YLOG(LOG_NORMAL, "Initializing vequrl to: %s", f.url.c_str());
        } else {
          YLOG(LOG_NORMAL, "vequrl changed from: %s to: %s", vequrl.c_str(), f.url.c_str());
        }
        SetNameValue("-ssl", BeginsWithNoCase(f.url, "https") ? "true" : "false");
        SetNameValue("-vequrl", f.url.c_str());
        std::vector<char> host(f.host.begin(), f.host.end());
        host.push_back('\0');
        SetNameValue("-host", trim(host.data()));
        SetConfigNumber("-veqport", f.port);
        g_SaveConfig = true;
        g_ValidateWeb = true;
        ConfigSave();
        g_SaveConfig = false;
        return;
      } else {
        onlyIfNeeded = 1;
      }
    }
  }
  if (sslRedirected || g_SaveConfig ||
      (onlyIfNeeded && (!ConfigWebValidated() || ConfigGetString("weburl").empty()))) {
    g_ValidateWeb = true;
  }
  if (g_SaveConfig) {
    ConfigSave();
    g_SaveConfig = false;
  }
}

size_t parseHeaders(void* line, size_t size, size_t count, void* /*context*/) {
  if (size != 0 && count > kHeaderLineMax / size) return size * count;  // not a header line
  size_t n = size * count;
  std::string text(static_cast<const char*>(line), n);
  struct Learned {
    const char* header;
    const char* key;
    const char* option;
  };
  static const Learned kLearned[] = {
      {"X-MarnYELK-Version", "serverversion", "-serverversion"},
      {"X-MarnYELK-Host", "lasthost", "-lasthost"},
      {"X-MarnYELK-Appliance", "appliance", "-appliance"},
  };
  for (const Learned& l : kLearned) {
    CText value(parsevar(text.c_str(), l.header));
    if (!value) continue;
    std::string old = ConfigGetString(l.key);
    if (old == value.get()) continue;
    if (old.empty()) {
      YLOG(LOG_NORMAL, "Initializing %s to: %s", l.key, value.get());
    } else {
      YLOG(LOG_NORMAL, "%s changed from: %s to: %s", l.key, old.c_str(), value.get());
    }
    SetNameValue(l.option, value.get());
    g_SaveConfig = true;
  }
  return n;
}

void ValidateWeb(int saveAlways) {
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    YLOG(LOG_NORMAL, "ValidateWeb: unable to curl_easy_init");
    return;
  }
  CurlList headers = YuidHeaderList();
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  ConfigSetWebValidated(true);

  WebSearchSettings s;
  s.host = ConfigGetString("host");
  s.port = ConfigGetValueInt("webport");
  s.weburl = ConfigGetString("weburl");
  s.vequrl = ConfigGetString("vequrl");
  s.lasthost = ConfigGetString("lasthost");
  s.sslRequired = ConfigGetValueBool("sslrequired");
  s.savePending = g_SaveConfig;
  std::vector<std::string> candidates = WebCandidates(s);

  if (!ApplyTlsRules(curl.get(), "ValidateWeb")) return;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_POST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, GetUserAgent());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);

  for (const std::string& candidate : candidates) {
    YLOG(LOG_VERBOSE, "Detect WEB connection: %s", candidate.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, candidate.c_str());
    errorText[0] = '\0';
    CURLcode code = CURLE_OK;
    curl_socket_t sock = CURL_SOCKET_BAD;
    code = curl_easy_perform(curl.get());
    if (code == CURLE_OK) code = curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &sock);
    if (code != CURLE_OK || sock == CURL_SOCKET_BAD) {
      if (code == CURLE_OK) code = CURLE_COULDNT_CONNECT;
      LogCurlError(candidate.c_str(), code, errorText[0] ? errorText : curl_easy_strerror(code));
      continue;
    }
    std::string url = candidate;
    char* effective = nullptr;
    if (curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective && *effective) {
      std::string eff = effective;
      std::string weburl = ConfigGetString("weburl");
      if (!weburl.empty() && weburl.back() != '/' && !eff.empty() && eff.back() == '/') {
        eff.pop_back();
      }
      if (eff != candidate) {
        YLOG(LOG_VERBOSE, "weburl redirected from: %s to: %s", candidate.c_str(), eff.c_str());
        url = eff;
      }
    }
    FoundUrl f = ParseFoundUrl(url);
    if (!f.ok) {
      YLOG(LOG_NORMAL, "ValidateWeb: unable to parse the URL %s, configuration left as it is", url.c_str());
      break;
    }
    if (f.port == 0) {
      f.port = strcasecmp(f.scheme.c_str(), "https") == 0 ? 443 : 80;
      f.url = StringPrintf("%s://%s", f.scheme.c_str(), f.host.c_str());
    }
    std::string weburl = ConfigGetString("weburl");
    if (f.port == ConfigGetValueInt("webport") && f.host == ConfigGetString("host") &&
        f.url == weburl) {
      break;
    }
    if (weburl.empty()) {
      YLOG(LOG_NORMAL, "Initializing weburl to: %s", f.url.c_str());
    } else {
      YLOG(LOG_NORMAL, "weburl changed from: %s to: %s", weburl.c_str(), f.url.c_str());
    }
    SetNameValue("-weburl", f.url.c_str());
    std::vector<char> host(f.host.begin(), f.host.end());
    host.push_back('\0');
    SetNameValue("-host", trim(host.data()));
    SetConfigNumber("-webport", f.port);
    g_SaveConfig = true;
    break;
  }

  // The HEAD request on the URL last given to the handle.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, parseHeaders);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    YLOG(LOG_VERBOSE, "ValidateWeb: HEAD request failed (%d) %s", code,
         errorText[0] ? errorText : curl_easy_strerror(code));
  }
  if (saveAlways || g_SaveConfig) {
    ConfigSave();
    g_SaveConfig = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Back-off and reconnects

int CalculateReconnectTime() {
  if (g_DisconnectSecondsUntilReconnect != 0) {
    int delay = g_DisconnectSecondsUntilReconnect;
    YLOG(LOG_VERBOSE, "Using connection retry timeout specified via server of %d seconds", delay);
    g_DisconnectSecondsUntilReconnect = 0;
    return delay;
  }
  int crto = ConfigGetValueInt("crto");
  if (crto == 30) {
    s_random.seed(static_cast<unsigned>(time(nullptr)));
    crto = 30 + static_cast<int>(s_random() % 30);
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
  SetConfigNumber("-crto", crto);
  return crto;
}

void ReconnectCB(evutil_socket_t, short, void* arg) {
  PendingReconnect* pending = static_cast<PendingReconnect*>(arg);
  std::string id = pending ? pending->machineId : std::string();
  if (pending == s_reconnect) DropPendingReconnect();
  if (!g_Stopping && !id.empty()) CreateConn(id.c_str());
}

void ReconnectToServer(const char* machineId) {
  std::string id = machineId ? machineId : "";
  int delay = CalculateReconnectTime();
  YLOG(LOG_NORMAL, "Adding server retry for %s into queue. Sleeping for %ld seconds", id.c_str(),
       static_cast<long>(delay));
  DropPendingReconnect();
  if (!g_EventLoop) {
    YLOG(LOG_NORMAL, "ReconnectToServer: no event loop, retry not scheduled");
    return;
  }
  s_reconnect = new PendingReconnect;
  s_reconnect->machineId = id;
  s_reconnect->timer = evtimer_new(g_EventLoop, ReconnectCB, s_reconnect);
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

template <typename T>
bool SetLinkOpt(CURLoption option, T value, const char* optionName, const char* valueText) {
  CURLcode code = curl_easy_setopt(me->curl.get(), option, value);
  if (code == CURLE_OK) return true;
  fprintf(stderr, "CURLE_OK != curl_easy_setopt(handle, %s, %s ... (%s)\n", optionName, valueText,
          curl_easy_strerror(code));
  return false;
}

bool SetLinkOptions() {
  return SetLinkOpt(CURLOPT_WRITEFUNCTION, parseHeaders, "CURLOPT_WRITEFUNCTION", "parseHeaders") &&
         SetLinkOpt(CURLOPT_POST, 0L, "CURLOPT_POST", "0") &&
         SetLinkOpt(CURLOPT_HEADER, 1L, "CURLOPT_HEADER", "1") &&
         SetLinkOpt(CURLOPT_NOBODY, 1L, "CURLOPT_NOBODY", "1") &&
         (me->proxy[0] == '\0' ||
          ((LogMsgEx(&g_ls, LOG_VERBOSE, "CreateConn", "Target proxy address set to: %s", me->proxy), true) &&
           SetLinkOpt(CURLOPT_PROXY, me->proxy, "CURLOPT_PROXY", "me->proxy") &&
           SetLinkOpt(CURLOPT_HTTPPROXYTUNNEL, 1L, "CURLOPT_HTTPPROXYTUNNEL", "TRUE"))) &&
         (!me->verbose || SetLinkOpt(CURLOPT_VERBOSE, 1L, "CURLOPT_VERBOSE", "1L")) &&
         SetLinkOpt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1),
                    "CURLOPT_SSLVERSION", "CURL_SSLVERSION_TLSv1") &&
         SetLinkOpt(CURLOPT_URL, me->url, "CURLOPT_URL", "me->url") &&
         SetLinkOpt(CURLOPT_CONNECT_ONLY, 1L, "CURLOPT_CONNECT_ONLY", "1");
}

// Steps 9 and 10 of a connect: true with the socket stored in the client.
bool ConnectLink(LinkClient* client) {
  for (int attempt = 0;; ++attempt) {
    if (!SetLinkOptions()) return false;
    s_linkError[0] = '\0';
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
    if (code != CURLE_OK) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "CreateConn", "no last socket ... (%s)", curl_easy_strerror(code));
      return false;
    }
    if (sock != CURL_SOCKET_BAD) {
      me->socket = static_cast<int>(sock);
      client->socket = static_cast<int>(sock);
      return true;
    }
    if (attempt >= kNoSocketRetries) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "CreateConn", "no last socket after %d retries, giving up",
               kNoSocketRetries);
      return false;
    }
    int delay = CalculateReconnectTime();
    LogMsgEx(&g_ls, LOG_VERBOSE, "CreateConn", "no last socket, retrying in %d seconds ... (%s)", delay,
             ErrnoText(errno).c_str());
    sleep(static_cast<unsigned>(delay));
  }
}

}  // namespace

LinkClient* CreateConn(const char* machineId) {
  if (!machineId) machineId = "";
  g_ASYNC_smurf = getenv("VEQ_IS_ASYNC") != nullptr;
  g_HexDump = getenv("HEX_DMP") != nullptr;
  YLOG(LOG_VERBOSE, "Veq socket is %s ...", g_ASYNC_smurf ? "asynchronous" : "synchronous");

  LinkClient* client = new (std::nothrow) LinkClient{};
  if (client) {
    client->readBuffer = YarrierBufferCreate();
    client->sendBuffer = YarrierBufferCreate();
  }
  if (!client || !client->readBuffer || !client->sendBuffer) {
    YLOG(LOG_NORMAL, "CreateConn: out of memory");
    ReleaseClient(client);
    ReconnectToServer(machineId);
    return nullptr;
  }
  CopyCut(client->machineId, sizeof(client->machineId), machineId);

  ValidateConn(0);

  client->sendLock = CreateLock(StringPrintf("SendBufferLock-%s", client->machineId).c_str());
  if (!client->sendLock) {
    YLOG(LOG_NORMAL, "Error creating lock, exiting");
    ReleaseClient(client);
    ReconnectToServer(machineId);
    return nullptr;
  }

  // A new attempt owns the link state; whatever an earlier one left is released.
  me->headers.reset();
  me->curl.reset();
  me->socket = -1;
  me->verbose = 1;
  me->lastResult = 0;
  {
    std::lock_guard<std::mutex> guard(s_clientMutex);
    me->client = client;
  }
  me->curl.reset(curl_easy_init());
  CopyCut(me->url, sizeof(me->url), ConfigGetString("vequrl").c_str());
  me->proxy[0] = '\0';
  std::string proxyHost = ConfigGetString("proxy");
  if (!proxyHost.empty()) {
    FormatCut(me->proxy, sizeof(me->proxy), "%s:%d", proxyHost.c_str(),
              ConfigGetValueInt("proxy-port"));
  }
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
  if (!ApplyTlsRules(me->curl.get(), "CreateConn")) {
    ReleaseClient(client);
    return nullptr;
  }
  curl_easy_setopt(me->curl.get(), CURLOPT_ERRORBUFFER, s_linkError);
  curl_easy_setopt(me->curl.get(), CURLOPT_NOSIGNAL, 1L);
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
  YLOG(LOG_VERBOSE, "Connection established, resetting retry connection timeout to default");
  YLOG(LOG_VERBOSE, "Queuing YarrierConnectSend ...");
  {
    ScopedLock lock(client->sendLock);
    if (!lock.held()) {
      YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
    } else if (!YarrierConnectSend(client->sendBuffer, client->machineId, idList, agentInfo)) {
      YLOG(LOG_NORMAL, "YarrierConnectSend failed");
    }
  }
  YLOG(LOG_VERBOSE, "calling ConnectionSetEvents()");
  ConnectionSetEvents(client);
  YLOG(LOG_VERBOSE, "calling PluginsNotify()");
  PluginsNotify(g_Plugins, NotifyConnected);
  return client;
}

// ---------------------------------------------------------------------------------------------
// Link I/O

void ConnectionSetEvents(LinkClient* client) {
  YLOG(LOG_VERBOSE, "Running on thread %p", reinterpret_cast<void*>(pthread_self()));
  if (!client || !client->sendBuffer) {
    YLOG(LOG_NORMAL, "ConnectionSetEvents: invalid structure");
    return;
  }
  if (!g_EventLoop) {
    YLOG(LOG_NORMAL, "ConnectionSetEvents: no event loop");
    return;
  }
  if (client->event && event_del(client->event) != 0) {
    YLOG(LOG_VERBOSE, "event_del() falls down (%s)", ErrnoText(errno).c_str());
  }
  bool pending;
  {
    ScopedLock lock(client->sendLock);
    pending = client->sendBuffer->length > 0;
  }
  timeval tv{};
  evutil_socket_t fd = -1;
  short flags = 0;
  event_callback_fn callback = ClientWriteCB;
  if (pending) {
    YLOG(LOG_VERBOSE, "Setting connection callback for WRITE");
    tv.tv_sec = 1;
  } else {
    YLOG(LOG_VERBOSE, "Setting connection callback for READ");
    int rto = ConfigGetValueInt("rto");
    tv.tv_sec = rto > 0 ? rto : 1;
    fd = client->socket;
    flags = EV_READ;
    callback = ClientReadCB;
  }
  int rc = 0;
  if (client->event) {
    rc = event_assign(client->event, g_EventLoop, fd, flags, callback, client);
  } else {
    client->event = event_new(g_EventLoop, fd, flags, callback, client);
    if (!client->event) rc = -1;
  }
  if (rc != 0 || event_add(client->event, &tv) != 0) {
    YLOG(LOG_NORMAL, "ConnectionSetEvents: unable to arm the connection event");
  }
}

void ClientWriteCB(evutil_socket_t, short, void* arg) {
  LinkClient* client = static_cast<LinkClient*>(arg);
  YLOG(LOG_DETAIL_LINE, "ClientWriteCB called");
  if (g_Stopping) {
    YLOG(LOG_NORMAL, "Stopping agent daemon");
    Cleanup(client);
    return;
  }
  if (ClientSendBuffer(client)) ConnectionSetEvents(client);
}

bool ClientSendBuffer(LinkClient* client) {
  if (!client) {
    YLOG(LOG_NORMAL, "client object does not exist");
    Cleanup(nullptr);
    return false;
  }
  if (client->socket == -1) {
    int error = errno;
    YLOG(LOG_NORMAL, "Client socket closed before write (%d): %s", error, ErrnoText(error).c_str());
    Cleanup(client);
    return false;
  }
  if (!AcquireLock(client->sendLock)) {
    YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
    return true;
  }
  YarrierBuffer* sb = client->sendBuffer;
  if (!sb) {
    YLOG(LOG_NORMAL, "%s object does not exist", "sendBuffer");
    ReleaseLock(client->sendLock);
    Cleanup(client);
    return false;
  }
  size_t sentSize = 0;
  while (sentSize < sb->length) {
    if (sentSize > 0) YLOG(LOG_VERBOSE, "That was weird ... sentSize is %d", static_cast<int>(sentSize));
    size_t sent = 0;
    bool ok = WriteStep(client, sb->data + sentSize, sb->length - sentSize, &sent);
    if (!ok || sent == 0) {
      YLOG(LOG_NORMAL, "Error sending yarrier data");
      ReleaseLock(client->sendLock);
      Cleanup(client);
      return false;
    }
    sentSize += sent;
  }
  sb->length = 0;
  sb->readPos = 0;
  ReleaseLock(client->sendLock);
  return true;
}

void ClientReadCB(evutil_socket_t, short events, void* arg) {
  LinkClient* client = static_cast<LinkClient*>(arg);
  YLOG(LOG_DETAIL_LINE, "ClientReadCB called");
  if (g_Stopping) {
    YLOG(LOG_NORMAL, "Stopping agent daemon");
    Cleanup(client);
    return;
  }
  if (client->socket == -1) {
    int error = errno;
    YLOG(LOG_NORMAL, "Client socket closed before read (%d): %s", error, ErrnoText(error).c_str());
    Cleanup(client);
    return;
  }
  if (events == EV_TIMEOUT) {
    bool packed = false;
    {
      ScopedLock lock(client->sendLock);
      if (!lock.held()) {
        YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
      } else {
        packed = YarrierHeartbeatSend(client->sendBuffer) != 0;
      }
    }
    if (packed) {
      ConnectionSetEvents(client);
      return;
    }
    YLOG(LOG_NORMAL, "Client socket timeout for read, closing");
    Cleanup(client);
    return;
  }

  YarrierBuffer* rb = client->readBuffer;
  // Bytes of a message cut by the end of the previous read wait at the start of the buffer;
  // TLS may also hold more decrypted data than one read takes, so read until it has no more.
  for (bool first = true;; first = false) {
    size_t room = rb->capacity - rb->length;
    if (room == 0) {
      YLOG(LOG_NORMAL, "Error reading message header");
      Cleanup(client);
      return;
    }
    size_t got = 0;
    CURLcode code = CURLE_OK;
    ReadResult result = ReadStep(client, rb->data + rb->length, room, &got, &code);
    if (result == ReadResult::kNoDataYet) {
      if (first) YLOG(LOG_VERBOSE, "Client socket has no complete data yet, waiting");
      break;
    }
    if (result == ReadResult::kError) {
      int error = errno;
      YLOG(LOG_NORMAL, "Client socket failed read [curl] (%d): %s", code, LinkErrorText(code).c_str());
      YLOG(LOG_NORMAL, "Client socket failed read [err]  (%d): %s", error, ErrnoText(error).c_str());
      Cleanup(client);
      return;
    }
    if (result == ReadResult::kClosed) {
      YLOG(LOG_NORMAL, "Client socket failed read (%zu bytes read)", static_cast<size_t>(0));
      Cleanup(client);
      return;
    }
    rb->length += static_cast<uint32_t>(got);
    rb->readPos = 0;
    YLOG(LOG_VERBOSE, "Client read %d bytes", static_cast<int>(got));
    if (ProcessMessages(client) == Next::kEnded) return;
    // Keep the unparsed tail (a message cut by this read) for the next one.
    uint32_t tail = rb->length - rb->readPos;
    if (tail > 0 && rb->readPos > 0) memmove(rb->data, rb->data + rb->readPos, tail);
    rb->length = tail;
    rb->readPos = 0;
    if (got < room) break;
  }
  ConnectionSetEvents(client);
}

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
  if (!g_Stopping && !id.empty()) ReconnectToServer(id.c_str());
}

// ---------------------------------------------------------------------------------------------
// Host entries

int ypiYmsgrMsgDoneCallback(uint32_t msgIdDone, uint32_t statusCode, void* connection) {
  YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrMsgDoneCallback: msgIdDone=%u, statusCode=%u", msgIdDone,
       statusCode);
  char path[1024];
  FormatCut(path, sizeof(path), "%sEXIT_CODE_LIST", UserDataDir().c_str());
  if (FileExists(path)) {
    int64_t size = 0;
    if (!FileSize(path, &size)) {
      YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrMsgDoneCallback: Error getting file size: %s", path);
      return 0;
    }
    if (size > kExitCodeListMax) unlink(path);
  }
  {
    FileHandle file(fopen(path, "ae"));
    if (!file) {
      YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrMsgDoneCallback: Error opening file: %s", path);
      return 0;
    }
    fprintf(file.get(), "%u %u\n", msgIdDone, statusCode);
  }
  std::lock_guard<std::mutex> guard(s_clientMutex);
  LinkClient* client = static_cast<LinkClient*>(connection);
  if (!client || client != me->client) {
    YLOG(LOG_VERBOSE,
         "YELK Agent Lib: main: ypiYmsgrMsgDoneCallback: unable to send, no current connection "
         "available");
    return 0;
  }
  ScopedLock lock(client->sendLock);
  if (!lock.held()) {
    YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
    return 0;
  }
  return YarrierMsgDoneSend(client->sendBuffer, msgIdDone, statusCode);
}

int ypiYmsgrCallback(uint16_t pluginId, uint32_t length, const char* payload, void* connection) {
  if (!payload) length = 0;
  int shown = static_cast<int>(std::min<uint32_t>(length, kLinkPayloadMax));
  YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrCallback: id=%d payloadLen=%u payload='%.*s'", pluginId,
       length, shown, payload ? payload : "");
  std::lock_guard<std::mutex> guard(s_clientMutex);
  LinkClient* client = static_cast<LinkClient*>(connection);
  if (!client || client != me->client) {
    YLOG(LOG_VERBOSE,
         "YELK Agent Lib: main: ypiYmsgrCallback: unable to send, no current connection "
         "available");
    return 0;
  }
  ScopedLock lock(client->sendLock);
  if (!lock.held()) {
    YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
    return 1;
  }
  if (!YarrierPayloadSend(client->sendBuffer, 1, pluginId, length, payload)) {
    YLOG(LOG_NORMAL, "ypiYmsgrCallback: unable to queue a payload of %u bytes", length);
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Inventory frequency

void SaveInventoryFrequencyForWatchDog() {
  char id[kYuidSize] = {0};
  if (!GetYuid(id) || id[0] == '\0') {
    YLOG(LOG_NORMAL, "Could not find YUID");
    return;
  }
  std::string weburl = ConfigGetString("weburl");
  if (weburl.empty()) {
    YLOG(LOG_NORMAL, "No weburl in configuration files");
    return;
  }
  char url[kUrlMax + 1];
  FormatCut(url, sizeof(url), "%s/common/ajax_client_frequency.php?yuid=%s", weburl.c_str(), id);
  YLOG(LOG_VERBOSE, "Requesting Inventory Frequency: %s", url);
  curl_global_init(CURL_GLOBAL_ALL);
  CurlHandle curl(createCurlHandle(url));
  if (!curl) {
    YLOG(LOG_NORMAL, "Failed to create curl handle for %s", url);
    curl_global_cleanup();
    return;
  }
  MemoryStruct mem{nullptr, 0};
  CurlList headers = YuidHeaderList();
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &mem);
  CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  if (code != CURLE_OK) {
    YLOG(LOG_VERBOSE, "Unable to retrieve inventory frequency from server, curlCode=%d", code);
  } else {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 204) {
      YLOG(LOG_VERBOSE, "HTTP Request %s succeeded, HTTP status=%ld, no data returned", url, status);
    } else if (status == 200 && mem.memory) {
      std::string text(mem.memory, strnlen(mem.memory, mem.size));
      if (text.empty()) {
        YLOG(LOG_NORMAL, "Should never get here, mem.size<=0 and non-null memory ptr?");
      } else {
        YLOG(LOG_VERBOSE, "Inventory frequency retreived from server is %s", text.c_str());
        std::string path = UserDataDir() + "INVENTORY_FREQUENCY";
        std::string tmp = path + ".tmp";
        FileHandle file(fopen(tmp.c_str(), "we"));
        bool written = file && fwrite(text.data(), 1, text.size(), file.get()) == text.size();
        written = file && fclose(file.release()) == 0 && written;
        if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
          YLOG(LOG_NORMAL, "Unable to open file for write: %s", path.c_str());
          unlink(tmp.c_str());
        }
      }
    } else if (status == 200) {
      YLOG(LOG_NORMAL, "HTTP Request %s got 200, but no data", url);
    } else {
      YLOG(LOG_VERBOSE, "HTTP Request %s failed, HTTP Error code=%ld", url, status);
    }
  }
  free(mem.memory);
  curl.reset();
  curl_global_cleanup();
}

// ---------------------------------------------------------------------------------------------
// Pass lifecycle

void LinkReleaseHandle() {
  DropPendingReconnect();
  LinkClient* client = me->client;
  if (client && client->event) event_del(client->event);
  me->headers.reset();
  if (me->curl) {
    YLOG(LOG_VERBOSE, "XXXXXXXXXXXXXX curl handle cleaned up in signal_handler XXXXXXXXXXXXXX");
    me->curl.reset();
  }
  me->socket = -1;
  if (client) client->socket = -1;
}

void LinkPassEnd() {
  DropPendingReconnect();
  LinkClient* client = me->client;
  if (client) ReleaseClient(client);
  me->headers.reset();
  me->curl.reset();
  me->socket = -1;
}
