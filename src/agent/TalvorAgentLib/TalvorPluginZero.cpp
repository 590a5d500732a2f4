#include "TalvorPluginZero.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "TalvorPluginZero_internal.h"
#include "WorkerThread.h"
#include "fs.h"
#include "plugins.h"
#include "veqconfig.h"
#include "ylog.h"
#include "ystring.h"

namespace {

constexpr size_t kRebootStringMax = 2048;
constexpr const char* kConnectedMarker = "VEQ_CONNECTED";

// The host table: set at init on the main thread, cleared at release; read by the worker.
std::atomic<const HostCallbacks*> gCallbacks{nullptr};
// Set by NotifyStopping or release and never cleared within a pass; any thread reads it.
std::atomic<bool> gStopping{false};
// 1 once a reboot has been accepted in this run, or when one was still pending at start.
int gRebootPending = 0;
// Written at init on the main thread, read afterwards.
std::string installDir;
std::string appDataDir;

PluginZeroArgument ArgumentOf(const char* command) {
  if (strcasecmp(command, "delete") == 0 || strcasecmp(command, "deletebatch") == 0) {
    return PluginZeroArgument::kPath;
  }
  if (strcasecmp(command, "RESETAGENT") == 0) return PluginZeroArgument::kHost;
  return PluginZeroArgument::kIdentifier;
}

// Runs one parsed command on the link thread and gives its message-done status. This is where
// each command's work goes, chosen by its word (case-insensitive); a command without work here
// is answered like an unknown one.
uint32_t RunCommand(const PluginZeroPayload& payload, uint32_t /*msgId*/, void* /*connection*/) {
  (void)payload;
  return kPluginZeroStatusUnknownCommand;
}

std::string ConnectedMarkerPath() {
  if (appDataDir.empty()) return std::string("./") + kConnectedMarker;
  std::string path = appDataDir;
  if (path.back() != '/') path += '/';
  return path + kConnectedMarker;
}

void SetConnectedMarker(bool connected) {
  std::string path = ConnectedMarkerPath();
  if (connected) {
    if (!Touch(path.c_str())) {
      int error = errno;
      YLOG(LOG_NORMAL, "couldn't create %s: %s", path.c_str(), ErrnoText(error).c_str());
    }
    return;
  }
  if (unlink(path.c_str()) != 0) {
    int error = errno;
    YLOG(LOG_NORMAL, "couldn't remove %s, unlink(%s)", path.c_str(), ErrnoText(error).c_str());
  }
}

}  // namespace

PluginZeroParse ParsePluginZeroPayload(std::string_view text, PluginZeroPayload* out) {
  *out = PluginZeroPayload{};
  size_t first = text.find('\n');
  if (first == std::string_view::npos) return PluginZeroParse::kMissingCommand;
  CopyCut(out->command, sizeof(out->command), std::string(text.substr(0, first)).c_str());
  size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return PluginZeroParse::kMissingArgument;
  std::string argument(text.substr(first + 1, second - first - 1));
  out->rest = std::string(text.substr(second + 1, kRebootStringMax));

  out->kind = ArgumentOf(out->command);
  switch (out->kind) {
    case PluginZeroArgument::kPath:
      // A cut path names another file, so it is refused rather than acted on.
      out->pathValid = CopyCut(out->path, sizeof(out->path), argument.c_str()) &&
                       ExpandFilePath(out->path, sizeof(out->path));
      if (!out->pathValid) out->path[0] = '\0';
      break;
    case PluginZeroArgument::kHost:
      CopyCut(out->host, sizeof(out->host), argument.c_str());
      break;
    case PluginZeroArgument::kIdentifier:
      CopyCut(out->identifier, sizeof(out->identifier), argument.c_str());
      break;
  }
  return PluginZeroParse::kOk;
}

int PluginZeroInit(const char* installPath, const char* appDataPath, const char* /*userDataDir*/,
                   const HostCallbacks* callbacks, const char* /*machineId*/) {
  gStopping = false;
  gCallbacks = callbacks;
  installDir = installPath ? installPath : "";
  appDataDir = appDataPath ? appDataPath : "";
  if (installDir.size() >= 1024) installDir.clear();
  if (appDataDir.size() >= 1024) appDataDir.clear();
  // The pending-reboot check of the reboot orchestration sets this at start when it is present.
  gRebootPending = 0;
  return 1;
}

void PluginZeroRelease() {
  gCallbacks = nullptr;
  gStopping = true;
}

int PluginZeroRecvPayload(uint32_t payloadLength, const char* payload, uint32_t msgId,
                          void* connection) {
  if (!payload) {
    YLOG(LOG_VERBOSE, "pluginZero: ProcessPayload: Error, null message received");
    return 0;
  }
  if (gStopping) {
    YLOG(LOG_VERBOSE, "pluginZero: ProcessPayload: stopping.");
    return 0;
  }
  // The text ends at its first NUL or at its length, whichever comes first: the link's buffer
  // need not hold a terminator after a full-size payload.
  std::string text(payload, strnlen(payload, payloadLength));
  {
    std::string shown = text;
    FormatPayloadForLog(shown.data());
    YLOG(LOG_NORMAL, "pluginZero: payload '%s' ", shown.c_str());
  }

  PluginZeroPayload parsed;
  switch (ParsePluginZeroPayload(text, &parsed)) {
    case PluginZeroParse::kMissingCommand: {
      std::string shown = text;
      FormatPayloadForLog(shown.data());
      YLOG(LOG_NORMAL, "pluginZero: Invalid payload received, missing command: '%s'", shown.c_str());
      return 0;
    }
    case PluginZeroParse::kMissingArgument:
      YLOG(LOG_NORMAL, "pluginZero: Invalid payload received, missing newline after command '%s'",
           parsed.command);
      return 0;
    case PluginZeroParse::kOk:
      break;
  }
  if (parsed.kind == PluginZeroArgument::kHost) {
    YLOG(LOG_NORMAL, "RESETAGENT: current host=%s and new host passed in is %s",
         ConfigGetString("host").c_str(), parsed.host);
  }

  auto* item = static_cast<MessageDoneItem*>(calloc(1, sizeof(MessageDoneItem)));
  if (!item) {
    YLOG(LOG_NORMAL, "pluginZero: out of memory, payload %u dropped", msgId);
    return 0;
  }
  item->msgIdDone = msgId;
  item->connection = connection;
  item->statusCode = RunCommand(parsed, msgId, connection);
  if (!WorkerThreadEnqueue(nullptr, item, SendMessageDoneCallback)) {
    free(item);
    return 0;
  }
  return 1;
}

void PluginZeroRecvNotification(int code) {
  YLOG(LOG_VERBOSE, "Plugin zero received notification: %d", code);
  switch (code) {
    case NotifyStopping:
      SetConnectedMarker(false);
      gStopping = true;
      break;
    case NotifyConnected:
      SetConnectedMarker(true);
      break;
    case NotifyDisconnected:
      SetConnectedMarker(false);
      break;
    default:
      break;
  }
}

int SendMessageDoneCallback(int /*result*/, void* argument) {
  if (!argument) return 0;
  auto* item = static_cast<MessageDoneItem*>(argument);
  uint32_t msgIdDone = item->msgIdDone;
  uint32_t statusCode = item->statusCode;
  void* connection = item->connection;
  free(item);
  const HostCallbacks* table = gCallbacks;
  if (!table || !table->msgDone) {
    YLOG(LOG_VERBOSE, "pluginZero: message-done %u dropped, handler released", msgIdDone);
    return 0;
  }
  return table->msgDone(msgIdDone, statusCode, connection);
}
