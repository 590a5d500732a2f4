#include "TalvorPluginZero.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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
#include "safefile.h"
#include "util.h"
#include "veqconfig.h"
#include "yhostname.h"
#include "ylaunch_client.h"
#include "ylaunch_client_interface.h"
#include "ylog.h"
#include "yreboot.h"
#include "ysamba.h"
#include "ystring.h"

namespace {

constexpr size_t kRebootStringMax = 2048;
constexpr const char* kConnectedMarker = "VEQ_CONNECTED";

// The host table: set at init on the main thread, cleared at release; read by the worker.
std::atomic<const HostCallbacks*> gCallbacks{nullptr};
// Set by NotifyStopping or release and never cleared within a pass; any thread reads it.
std::atomic<bool> gStopping{false};
// 1 once a reboot has been accepted in this run, or when one was still pending at start.
std::atomic<int> gRebootPending{0};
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

// A work item that carries one REBOOT command, parsed on receipt, to the worker thread.
struct RebootWorkItem {
  RebootRequest request;
  uint32_t msgIdDone;
  void* connection;
};

// `dir` + "/" + `name`, without doubling a "/" the directory already ends with.
std::string InDir(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "<appDataDir>/YREBOOT_PENDING-<identifier>".
std::string RebootMarkerPath(const char* identifier) {
  return InDir(appDataDir, kRebootPendingMarker) + "-" + identifier;
}

// Identifiers name marker files: one that could leave the data directory is refused.
bool SafeIdentifier(const char* command, const char* identifier) {
  if (!strchr(identifier, '/') && strcmp(identifier, "..") != 0) return true;
  YLOG(LOG_NORMAL, "pluginZero: %s: identifier '%s' refused, it may not contain '/'", command,
       identifier);
  return false;
}

uint32_t CommandStatus(const char* identifier) {
  if (!SafeIdentifier("STATUS", identifier)) return kPluginZeroStatusUnknownCommand;
  std::string marker = RebootMarkerPath(identifier);
  struct stat st;
  if (lstat(marker.c_str(), &st) != 0) return 0;
  if (gRebootPending) return kPluginZeroStatusRebootPending;
  SafeRemove(marker.c_str(), "STATUS");
  return 0;
}

// False when the list exists but cannot be opened: the command then gets no message-done.
bool CommandExitCode(const char* identifier, uint32_t* status) {
  std::string path = StringPrintf("%s%s", UserDataDir().c_str(), "EXIT_CODE_LIST");
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *status = kPluginZeroStatusNotFound;
    return true;
  }
  int fd = SafeOpen(path.c_str(), O_RDONLY, 0, "EXITCODE");
  FILE* file = fd >= 0 ? fdopen(fd, "re") : nullptr;
  if (!file) {
    if (fd >= 0) close(fd);
    YLOG(LOG_VERBOSE, "Plugin zero Error opening file: %s", path.c_str());
    return false;
  }
  uint32_t msgId = 0;
  *status = ParseMessageId(identifier, &msgId) ? GetExitCode(file, msgId) : kPluginZeroStatusNotFound;
  fclose(file);
  return true;
}

uint32_t CommandCacheStatus() {
  std::string catalogue = InDir(appDataDir, "ybots_cache/ybots.xml");
  std::string runner = InDir(installDir, "runybot.exe");
  bool haveCatalogue = FileExists(catalogue.c_str());
  bool haveRunner = FileExists(runner.c_str());
  YLOG(LOG_VERBOSE, "Plugin zero detect CACHESTATUS: ybots.xml=%s runybot.exe=%s",
       haveCatalogue ? "FOUND" : "NOT FOUND", haveRunner ? "FOUND" : "NOT FOUND");
  return (haveCatalogue ? 0 : 1) | (haveRunner ? 0 : 2);
}

// Sends the first message-done at once, then hands the new host and the restart to VEQTools.
// False when no launcher could be made (no second message-done then).
bool CommandResetAgent(const char* host, uint32_t msgId, void* connection) {
  const HostCallbacks* table = gCallbacks;
  int sent = table && table->msgDone ? table->msgDone(msgId, 0, connection) : 0;
  if (sent) {
    YLOG(LOG_NORMAL, "Successfully sent message done back to server msgID %d status code %d",
         static_cast<int>(msgId), 0);
  } else {
    YLOG(LOG_NORMAL, "Failed to sent message done back to server msgID %d status code %d",
         static_cast<int>(msgId), 0);
  }
  YLOG(LOG_NORMAL, "Plugin zero detects RESETAGENT: new host=%s", host);
  if (!IsAcceptableHostName(host)) {
    YLOG(LOG_NORMAL, "RESETAGENT: '%s' is not a host name, the agent stays with its appliance",
         host);
    return true;
  }
  void* launcher = YLaunchClient_Setup();
  if (!launcher) {
    YLOG(LOG_NORMAL, "YLaunchClient_Setup failed");
    return false;
  }
  YLaunchClient_SetShouldDetach(launcher, 1);
  YLaunchClient_SetShowWindow(launcher, 0);
  YLaunchClient_SetWorkingDirectory(launcher, installDir.c_str());
  std::string command = InDir(installDir, "VEQTools");
  std::string arguments = "resetconf -n " + ShellQuote(std::string("host=") + host);
  YLOG(LOG_NORMAL, "resetting veq.conf with command: %s %s", command.c_str(), arguments.c_str());
  YLaunchClient_Launch(launcher, command.c_str(), arguments.c_str());
  YLOG(LOG_NORMAL, "restarting VEQAgent with command: %s delayed-restart", command.c_str());
  YLaunchClient_Launch(launcher, command.c_str(), "delayed-restart");
  YLaunchClient_Teardown(launcher);
  return true;
}

// Runs one parsed command on the link thread. False when the command ends without a
// message-done; otherwise `status` is the one to send.
bool RunCommand(const PluginZeroPayload& payload, uint32_t msgId, void* connection,
                uint32_t* status) {
  const char* word = payload.command;
  *status = kPluginZeroStatusUnknownCommand;
  if (strcasecmp(word, "delete") == 0) {
    std::string shown = UrlForLog(payload.path);
    YLOG(LOG_VERBOSE, "Deleting: '%s'", shown.c_str());
    bool ok = payload.pathValid && FileDelete(payload.path, status);
    YLOG(LOG_VERBOSE, ok ? "Deleted : '%s'" : "Failed to delete: '%s'", shown.c_str());
    return true;
  }
  if (strcasecmp(word, "STATUS") == 0) {
    *status = CommandStatus(payload.identifier);
    return true;
  }
  if (strcasecmp(word, "EXITCODE") == 0) return CommandExitCode(payload.identifier, status);
  if (strcasecmp(word, "CACHESTATUS") == 0) {
    *status = CommandCacheStatus();
    return true;
  }
  if (strcasecmp(word, "RESETAGENT") == 0) {
    *status = 0;
    return CommandResetAgent(payload.host, msgId, connection);
  }
  if (strcasecmp(word, "DELETEBATCH") == 0) {
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "PluginZeroRecvPayload", "DeleteBatch: '%s'",
             UrlForLog(payload.path).c_str());
    if (payload.pathValid && DeleteBatch(payload.path)) {
      LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "PluginZeroRecvPayload", "Deleted : '%s'",
               UrlForLog(payload.path).c_str());
      *status = 0;
    } else {
      YLOG(LOG_NORMAL, "FAILED to delete: '%s'", UrlForLog(payload.path).c_str());
      *status = kPluginZeroStatusNotFound;
    }
    return true;
  }
  return true;
}

// Accepts a REBOOT: marks it pending and queues the decision on the worker thread. A reboot
// string that does not parse is dropped before anything is marked: no restart will come, so
// STATUS must not answer that one is pending.
int QueueReboot(const PluginZeroPayload& payload, uint32_t msgId, void* connection) {
  auto* item = static_cast<RebootWorkItem*>(calloc(1, sizeof(RebootWorkItem)));
  if (!item) {
    YLOG(LOG_NORMAL, "pluginZero: out of memory, reboot %u dropped", msgId);
    return 0;
  }
  if (!ParseRebootString(payload.rest.c_str(), &item->request)) {
    YLOG(LOG_NORMAL, "pluginZero: PluginZeroPerformReboot: Failed to parse rebbot string: '%s'",
         payload.rest.c_str());
    free(item);
    return 0;
  }
  item->msgIdDone = msgId;
  item->connection = connection;
  std::string marker = RebootMarkerPath(payload.identifier);
  SafeAppendFile(marker.c_str(), "", 0644, "PluginZeroRecvPayload");
  if (!WorkerThreadEnqueue(PluginZeroPerformReboot, item, nullptr)) {
    SafeRemove(marker.c_str(), "PluginZeroRecvPayload");
    free(item);
    return 0;
  }
  gRebootPending = 1;
  return 1;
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
    SafeAppendFile(path.c_str(), "", 0644, "SetConnectedMarker");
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
  std::string marker = InDir(appDataDir, kRebootPendingMarker);
  gRebootPending = ProcessRebootPending(marker.c_str(), 0) ? 1 : 0;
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

  if (strcasecmp(parsed.command, "REBOOT") == 0 && SafeIdentifier("REBOOT", parsed.identifier)) {
    return QueueReboot(parsed, msgId, connection);
  }

  auto* item = static_cast<MessageDoneItem*>(calloc(1, sizeof(MessageDoneItem)));
  if (!item) {
    YLOG(LOG_NORMAL, "pluginZero: out of memory, payload %u dropped", msgId);
    return 0;
  }
  item->msgIdDone = msgId;
  item->connection = connection;
  if (!RunCommand(parsed, msgId, connection, &item->statusCode)) {
    free(item);
    return 0;
  }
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

int PluginZeroPerformReboot(void* argument) {
  auto* item = static_cast<RebootWorkItem*>(argument);
  if (!item) {
    YLOG(LOG_VERBOSE, "pluginZero: PluginZeroPerformReboot: Error, null message received");
    return 0;
  }
  if (gStopping) {
    YLOG(LOG_VERBOSE, "pluginZero: PluginZeroPerformReboot: stopping.");
    free(item);
    return 0;
  }
  uint32_t status = 0;
  int decision = ProcessRebootFlags(false, installDir.c_str(), &gStopping, 0, &status,
                                    appDataDir.c_str(), item->request);
  uint32_t msgId = item->msgIdDone;
  void* connection = item->connection;
  free(item);
  const HostCallbacks* table = gCallbacks;
  if (table && table->msgDone) table->msgDone(msgId, status, connection);
  if (decision == 0) RebootThisSucker();
  return 1;
}
