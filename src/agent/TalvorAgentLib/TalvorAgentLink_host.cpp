// The host entries plugins call from any thread to send through the link, and the exit-code list
// every message-done is recorded in.
#include "TalvorAgentLink.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "TalvorAgentLink_private.h"
#include "fs.h"
#include "lock.h"
#include "util.h"
#include "ylog.h"
#include "ystring.h"

using namespace agentlink;

namespace {

constexpr uint32_t kExitCodeListMax = 10240;

}  // namespace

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
  std::lock_guard<std::mutex> guard(g_ClientMutex);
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
  std::lock_guard<std::mutex> guard(g_ClientMutex);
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
