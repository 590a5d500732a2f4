// The host entries plugins call from any thread to send through the link, and the exit-code list
// every message-done is recorded in.
#include "TalvorAgentLink.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "TalvorAgentLink_private.h"
#include "fs.h"
#include "lock.h"
#include "safefile.h"
#include "util.h"
#include "ylog.h"
#include "ystring.h"

using namespace agentlink;

namespace {

constexpr uint32_t kExitCodeListMax = 10240;

// Serialises the writers of the exit-code list: message-dones come from any thread, and a size
// test, removal and append of one must not interleave with another's (a line appended between
// a test and its removal would be lost).
std::mutex s_exitCodeListMutex;

// Appends "<id> <status>" to the exit-code list, which starts again once it is over
// kExitCodeListMax bytes. A link planted at the list is refused, never followed.
bool RecordExitCode(uint32_t msgIdDone, uint32_t statusCode) {
  std::lock_guard<std::mutex> guard(s_exitCodeListMutex);
  std::string path = UserDataDir() + "EXIT_CODE_LIST";
  int64_t size = 0;
  if (FileSize(path.c_str(), &size) && size > kExitCodeListMax) {
    SafeRemove(path.c_str(), "ypiYmsgrMsgDoneCallback");
  }
  std::string line = StringPrintf("%u %u\n", msgIdDone, statusCode);
  if (!SafeAppendFile(path.c_str(), line, 0644, "ypiYmsgrMsgDoneCallback")) {
    YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrMsgDoneCallback: Error opening file: %s", path.c_str());
    return false;
  }
  return true;
}

enum class Packed { kNoConnection, kNoLock, kFailed, kDone };

// Packs with `pack` into the send buffer of the current client when `connection` is that
// client's (checked and packed under the current-client lock, so a close on the loop cannot
// free it meanwhile), then wakes the loop to write it.
template <typename Pack>
Packed PackForCurrentClient(void* connection, const char* entry, Pack pack) {
  {
    std::lock_guard<std::mutex> guard(g_ClientMutex);
    LinkClient* client = me->client;
    if (!connection || !client || ConnectionOf(client) != connection) {
      YLOG(LOG_VERBOSE, "YELK Agent Lib: main: %s: unable to send, no current connection available", entry);
      return Packed::kNoConnection;
    }
    ScopedLock lock(client->sendLock);
    if (!lock.held()) {
      YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
      return Packed::kNoLock;
    }
    if (!pack(client->sendBuffer)) return Packed::kFailed;
  }
  LinkWakeLoop();
  return Packed::kDone;
}

}  // namespace

int ypiYmsgrMsgDoneCallback(uint32_t msgIdDone, uint32_t statusCode, void* connection) {
  YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrMsgDoneCallback: msgIdDone=%u, statusCode=%u", msgIdDone,
       statusCode);
  if (!RecordExitCode(msgIdDone, statusCode)) return 0;
  Packed packed = PackForCurrentClient(connection, "ypiYmsgrMsgDoneCallback", [&](YarrierBuffer* sb) {
    return YarrierMsgDoneSend(sb, msgIdDone, statusCode) != 0;
  });
  if (packed == Packed::kDone) return 1;
  YLOG(LOG_NORMAL, "Message-done %u (status %u) dropped: %s", msgIdDone, statusCode,
       packed == Packed::kNoConnection ? "its connection is closed" : "it could not be packed");
  return 0;
}

int ypiYmsgrCallback(uint16_t pluginId, uint32_t length, const char* payload, void* connection) {
  if (!payload) length = 0;
  int shown = static_cast<int>(std::min<uint32_t>(length, kLinkPayloadMax));
  YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrCallback: id=%d payloadLen=%u payload='%.*s'", pluginId,
       length, shown, payload ? payload : "");
  Packed packed = PackForCurrentClient(connection, "ypiYmsgrCallback", [&](YarrierBuffer* sb) {
    return YarrierPayloadSend(sb, 1, pluginId, length, payload) != 0;
  });
  if (packed == Packed::kFailed) {
    YLOG(LOG_NORMAL, "ypiYmsgrCallback: unable to queue a payload of %u bytes", length);
  }
  return packed == Packed::kDone ? 1 : 0;
}
