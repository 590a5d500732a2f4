// The host entries plugins call from any thread to send through the link, and the exit-code list
// every message-done is recorded in.
#include "link/TalvorAgentLink.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/handles.h"
#include "base/lock.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "files/safefile.h"
#include "link/TalvorAgentLink_private.h"
#include "log/ylog.h"
#include "plugins/plugins.h"

using namespace agentlink;

namespace {

constexpr uint32_t kExitCodeListMax = 10240;

// Serialises the writers of the exit-code list: message-dones come from any thread, and a size
// test, renewal and append of one must not interleave with another's.
std::mutex s_exitCodeListMutex;
// Whether the last recording failed (under the mutex): a full or read-only folder is logged once
// when it starts failing and once when it works again, never once per command.
bool s_exitCodeListFailing = false;

// Appends "<id> <status>" to the exit-code list, which starts again once it is over
// kExitCodeListMax bytes. The list lives in the shared user folder: only the agent's own file is
// written (anything else there is put away and logged), and a renewal is a fresh file renamed
// over the old one, so there is never a moment when someone else could make it.
bool RecordExitCode(uint32_t msgIdDone, uint32_t statusCode) {
  std::lock_guard<std::mutex> guard(s_exitCodeListMutex);
  std::string path = UserDataDir() + "EXIT_CODE_LIST";
  struct stat st;
  bool renew =
      lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kExitCodeListMax;
  std::string putAway;
  Fd fd(OpenOwnFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | (renew ? O_TRUNC : 0), 0644,
                    &putAway));
  int error = errno;
  if (!putAway.empty())
    YLOG(LOG_NORMAL, "ypiYmsgrMsgDoneCallback: %s was %s, not the agent's own: removed",
         path.c_str(), putAway.c_str());
  std::string line = StringPrintf("%u %u\n", msgIdDone, statusCode);
  bool ok = false;
  if (fd.valid()) {
    ssize_t n = write(fd.get(), line.data(), line.size());  // one write: lines never interleave
    ok = n == static_cast<ssize_t>(line.size());
    error = n < 0 ? errno : ENOSPC;
  }
  if (ok && s_exitCodeListFailing) {
    YLOG(LOG_NORMAL, "The exit-code list %s is written again", path.c_str());
  } else if (!ok && !s_exitCodeListFailing) {
    YLOG(LOG_NORMAL,
         "The exit-code list %s cannot be written (%s): results are still sent, but EXITCODE "
         "cannot answer for them until it can",
         path.c_str(), ErrnoText(error).c_str());
  }
  s_exitCodeListFailing = !ok;
  return ok;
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
      YLOG(LOG_VERBOSE, "YELK Agent Lib: main: %s: unable to send, no current connection available",
           entry);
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
  YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrMsgDoneCallback: msgIdDone=%u, statusCode=%u",
       msgIdDone, statusCode);
  // A result that cannot be recorded is still sent: the appliance learns it either way.
  RecordExitCode(msgIdDone, statusCode);
  Packed packed = PackForCurrentClient(
      connection, "ypiYmsgrMsgDoneCallback",
      [&](YarrierBuffer* sb) { return YarrierMsgDoneSend(sb, msgIdDone, statusCode) != 0; });
  if (packed == Packed::kDone) return 1;
  YLOG(LOG_NORMAL, "Message-done %u (status %u) dropped: %s", msgIdDone, statusCode,
       packed == Packed::kNoConnection ? "its connection is closed" : "it could not be packed");
  return 0;
}

int ypiYmsgrCallback(uint16_t pluginId, uint32_t length, const char* payload, void* connection) {
  if (!payload) length = 0;
  int shown = static_cast<int>(std::min<uint32_t>(length, kLinkPayloadMax));
  YLOG(LOG_VERBOSE, "YELK Agent Lib: main: ypiYmsgrCallback: id=%d payloadLen=%u payload='%.*s'",
       pluginId, length, shown, payload ? payload : "");
  Packed packed = PackForCurrentClient(connection, "ypiYmsgrCallback", [&](YarrierBuffer* sb) {
    return YarrierPayloadSend(sb, 1, pluginId, length, payload) != 0;
  });
  if (packed == Packed::kFailed) {
    YLOG(LOG_NORMAL, "ypiYmsgrCallback: unable to queue a payload of %u bytes", length);
  }
  return packed == Packed::kDone ? 1 : 0;
}

void LoadPlugins(const char* machineId) {
  YLOG(LOG_VERBOSE, "Loading plugins...");
  // A table left by a pass that ended without its tear-down; no plugin holds it any more.
  free(g_YMsgrCallbacks);
  g_YMsgrCallbacks = nullptr;
  auto* table = static_cast<HostCallbacks*>(calloc(1, sizeof(HostCallbacks)));
  if (!table) {
    YLOG(LOG_NORMAL, "LoadPlugins: out of memory");
    g_Plugins = nullptr;
    return;
  }
  table->version = HOST_CALLBACKS_VERSION;
  table->sendPayload = ypiYmsgrCallback;
  table->log = ypiYmsgrLog;
  table->workerEnqueue = ypiWorkerThreadEnqueue;
  table->getBool = ConfigGetValueBool;
  table->getString = ConfigGetValueStr;
  table->getInt = ConfigGetValueInt;
  table->msgDone = ypiYmsgrMsgDoneCallback;
  g_YMsgrCallbacks = table;
  g_Plugins = PluginsLoad(table, machineId);
}
