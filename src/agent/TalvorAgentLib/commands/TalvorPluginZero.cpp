#include "commands/TalvorPluginZero.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "alert/yreboot.h"
#include "base/yhostname.h"
#include "base/ystring.h"
#include "commands/TalvorPluginZero_internal.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "files/safefile.h"
#include "log/ylog.h"
#include "process/WorkerThread.h"
#include "process/ylaunch_client.h"
#include "process/ylaunch_client_interface.h"
#include "transfer/trust.h"
#include "transfer/ysamba.h"

namespace {

constexpr size_t kRebootStringMax = 2048;
constexpr const char* kConnectedMarker = "VEQ_CONNECTED";

// The host table: set at init on the main thread, cleared at release; read by the worker.
std::atomic<const HostCallbacks*> gCallbacks{nullptr};
// Set by NotifyStopping or release and never cleared within a pass; any thread reads it.
std::atomic<bool> gStopping{false};
// Set at a stop: a batch download on the worker ends within about a second.
std::atomic<bool> s_cancelBatch{false};
// 1 once a reboot has been accepted in this run, or when one was still pending at start.
std::atomic<int> gRebootPending{0};
// Written at init on the main thread, read afterwards.
std::string installDir;
std::string appDataDir;

// What a command answers: the status of its message-done, or nothing (the command ends
// without one, or has sent its own).
using Reply = std::optional<uint32_t>;

// One well-formed payload, as a command's handler sees it.
struct CommandCall {
  PluginZeroPayload payload;
  uint32_t msgId;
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

int SendDone(uint32_t msgId, uint32_t status, void* connection) {
  const HostCallbacks* table = gCallbacks;
  if (!table || !table->msgDone) {
    YLOG(LOG_VERBOSE, "pluginZero: message-done %u dropped, handler released", msgId);
    return 0;
  }
  return table->msgDone(msgId, status, connection);
}

// ---------------------------------------------------------------------------------------------
// The commands

Reply CommandDelete(const CommandCall& call) {
  const PluginZeroPayload& p = call.payload;
  std::string shown = UrlForLog(p.path);
  YLOG(LOG_VERBOSE, "Deleting: '%s'", shown.c_str());
  uint32_t status = kPluginZeroStatusUnknownCommand;
  bool ok = p.pathValid && FileDelete(p.path, &status);
  YLOG(LOG_VERBOSE, ok ? "Deleted : '%s'" : "Failed to delete: '%s'", shown.c_str());
  return status;
}

Reply CommandStatus(const CommandCall& call) {
  const char* identifier = call.payload.identifier;
  if (!SafeIdentifier("STATUS", identifier)) return kPluginZeroStatusUnknownCommand;
  std::string marker = RebootMarkerPath(identifier);
  struct stat st;
  if (lstat(marker.c_str(), &st) != 0) return 0;
  if (gRebootPending) return kPluginZeroStatusRebootPending;
  SafeRemove(marker.c_str(), "STATUS");
  return 0;
}

// No reply when the list exists but cannot be opened. Whatever another user put at its name is
// put away and read as no list: never taken for the agent's record.
Reply CommandExitCode(const CommandCall& call) {
  std::string path = StringPrintf("%s%s", UserDataDir().c_str(), "EXIT_CODE_LIST");
  int fd = SafeOpenOwn(path.c_str(), O_RDONLY, 0, "EXITCODE");
  if (fd < 0 && errno == ENOENT) return kPluginZeroStatusNotFound;
  FILE* file = fd >= 0 ? fdopen(fd, "re") : nullptr;
  if (!file) {
    if (fd >= 0) close(fd);
    YLOG(LOG_VERBOSE, "Plugin zero Error opening file: %s", path.c_str());
    return std::nullopt;
  }
  uint32_t msgId = 0;
  uint32_t status = ParseMessageId(call.payload.identifier, &msgId) ? GetExitCode(file, msgId)
                                                                    : kPluginZeroStatusNotFound;
  fclose(file);
  return status;
}

Reply CommandCacheStatus(const CommandCall&) {
  std::string catalogue = InDir(appDataDir, "ybots_cache/ybots.xml");
  std::string runner = InDir(installDir, "runybot.exe");
  bool haveCatalogue = FileExists(catalogue.c_str());
  bool haveRunner = FileExists(runner.c_str());
  YLOG(LOG_VERBOSE, "Plugin zero detect CACHESTATUS: ybots.xml=%s runybot.exe=%s",
       haveCatalogue ? "FOUND" : "NOT FOUND", haveRunner ? "FOUND" : "NOT FOUND");
  return (haveCatalogue ? 0u : 1u) | (haveRunner ? 0u : 2u);
}

// Sends the first message-done at once, then hands the new host and the restart to VEQTools;
// the second follows like any reply. None when no launcher could be made.
Reply CommandResetAgent(const CommandCall& call) {
  const char* host = call.payload.host;
  if (SendDone(call.msgId, 0, call.connection)) {
    YLOG(LOG_NORMAL, "Successfully sent message done back to server msgID %d status code %d",
         static_cast<int>(call.msgId), 0);
  } else {
    YLOG(LOG_NORMAL, "Failed to sent message done back to server msgID %d status code %d",
         static_cast<int>(call.msgId), 0);
  }
  YLOG(LOG_NORMAL, "Plugin zero detects RESETAGENT: new host=%s", host);
  if (!IsAcceptableHostName(host)) {
    YLOG(LOG_NORMAL, "RESETAGENT: '%s' is not a host name, the agent stays with its appliance",
         host);
    return 0;
  }
  // Over a pinned link the appliance vouches for its successor, which the agent restarted onto
  // may then pin at its first contact.
  if (TrustLinkPinned()) TrustVouch(host, ConfigGetString("host"));
  void* launcher = YLaunchClient_Setup();
  if (!launcher) {
    YLOG(LOG_NORMAL, "YLaunchClient_Setup failed");
    return std::nullopt;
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
  return 0;
}

Reply CommandDeleteBatch(const CommandCall& call) {
  const PluginZeroPayload& p = call.payload;
  std::string shown = UrlForLog(p.path);
  LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "PluginZeroRecvPayload", "DeleteBatch: '%s'", shown.c_str());
  if (p.pathValid && DeleteBatch(p.path, &s_cancelBatch)) {
    LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "PluginZeroRecvPayload", "Deleted : '%s'", shown.c_str());
    return 0;
  }
  YLOG(LOG_NORMAL, "FAILED to delete: '%s'", shown.c_str());
  return kPluginZeroStatusNotFound;
}

Reply CommandUnknown(const CommandCall&) {
  return kPluginZeroStatusUnknownCommand;
}

// On receipt: marks the reboot pending before it is queued, so that a STATUS arriving while the
// worker is still busy answers that it is.
Reply AcceptReboot(const CommandCall& call) {
  const char* identifier = call.payload.identifier;
  if (!SafeIdentifier("REBOOT", identifier)) return kPluginZeroStatusUnknownCommand;
  std::string marker = RebootMarkerPath(identifier);
  SafeAppendFile(marker.c_str(), "", 0644, "PluginZeroRecvPayload");
  gRebootPending = 1;
  return std::nullopt;
}

// On the worker: decides (possibly asking the user for minutes), answers, then restarts when
// decided; the message-done goes first so the appliance hears it before the machine goes down.
Reply PluginZeroPerformReboot(const CommandCall& call) {
  if (gStopping) {
    YLOG(LOG_VERBOSE, "pluginZero: PluginZeroPerformReboot: stopping.");
    return std::nullopt;
  }
  uint32_t status = 0;
  int decision = ProcessRebootFlags(false, installDir.c_str(), &gStopping, 0, &status,
                                    appDataDir.c_str(), call.payload.reboot);
  SendDone(call.msgId, status, call.connection);
  if (decision == 0) RebootThisSucker();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The command table

enum class RunsOn { kLinkThread, kWorker };

struct Command {
  const char* word;             // compared ignoring case
  PluginZeroArgument argument;  // the field its argument line fills
  Reply (*handler)(const CommandCall& call);
  // Link-thread commands run on receipt and their reply follows from the worker, behind the
  // work queued before it. Worker commands run there whole, in queue order, and reply from it.
  RunsOn runsOn;
  // Worker commands, on receipt: a reply answers the command at once instead of queuing it.
  Reply (*accept)(const CommandCall& call);
};

const Command kCommands[] = {
    {"delete", PluginZeroArgument::kPath, CommandDelete, RunsOn::kLinkThread, nullptr},
    {"STATUS", PluginZeroArgument::kIdentifier, CommandStatus, RunsOn::kLinkThread, nullptr},
    {"EXITCODE", PluginZeroArgument::kIdentifier, CommandExitCode, RunsOn::kLinkThread, nullptr},
    {"CACHESTATUS", PluginZeroArgument::kIdentifier, CommandCacheStatus, RunsOn::kLinkThread,
     nullptr},
    {"RESETAGENT", PluginZeroArgument::kHost, CommandResetAgent, RunsOn::kLinkThread, nullptr},
    // Its download may take minutes: the link goes on meanwhile.
    {"DELETEBATCH", PluginZeroArgument::kPath, CommandDeleteBatch, RunsOn::kWorker, nullptr},
    {"REBOOT", PluginZeroArgument::kReboot, PluginZeroPerformReboot, RunsOn::kWorker, AcceptReboot},
};
// Every other word: an identifier argument, answered with status 1.
const Command kUnknownCommand = {"", PluginZeroArgument::kIdentifier, CommandUnknown,
                                 RunsOn::kLinkThread, nullptr};

const Command& FindCommand(const char* word) {
  for (const Command& command : kCommands) {
    if (strcasecmp(word, command.word) == 0) return command;
  }
  return kUnknownCommand;
}

// Queues the message-done of `reply` behind the work queued before it; true when queued.
bool QueueReply(uint32_t msgId, void* connection, Reply reply) {
  if (!reply) return false;
  auto* item = static_cast<MessageDoneItem*>(calloc(1, sizeof(MessageDoneItem)));
  if (!item) {
    YLOG(LOG_NORMAL, "pluginZero: out of memory, payload %u dropped", msgId);
    return false;
  }
  *item = {msgId, *reply, connection};
  if (WorkerThreadEnqueue(nullptr, item, SendMessageDoneCallback)) return true;
  free(item);
  return false;
}

// A worker command waiting in the queue.
struct QueuedCommand {
  const Command* command;
  CommandCall call;
};

int RunQueuedCommand(void* argument) {
  std::unique_ptr<QueuedCommand> job(static_cast<QueuedCommand*>(argument));
  Reply reply = job->command->handler(job->call);
  if (reply) SendDone(job->call.msgId, *reply, job->call.connection);
  return 1;
}

void DropQueuedCommand(void* argument) {
  std::unique_ptr<QueuedCommand> job(static_cast<QueuedCommand*>(argument));
  YLOG(LOG_NORMAL, "pluginZero: %s of message %u dropped: the worker stopped first",
       job->call.payload.command, job->call.msgId);
}

// True when the command's reply or the command itself was queued.
bool Dispatch(const Command& command, CommandCall call) {
  if (command.runsOn == RunsOn::kLinkThread) {
    Reply reply = command.handler(call);
    return QueueReply(call.msgId, call.connection, reply);
  }
  if (command.accept) {
    Reply answer = command.accept(call);
    if (answer) return QueueReply(call.msgId, call.connection, answer);
  }
  uint32_t msgId = call.msgId;
  auto* job = new (std::nothrow) QueuedCommand{&command, std::move(call)};
  if (!job) {
    YLOG(LOG_NORMAL, "pluginZero: out of memory, payload %u dropped", msgId);
    return false;
  }
  return WorkerThreadEnqueueDroppable(RunQueuedCommand, job, nullptr, DropQueuedCommand) != 0;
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

  out->kind = FindCommand(out->command).argument;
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
    case PluginZeroArgument::kReboot:
      // Parsed on receipt: a string that does not parse leaves nothing pending.
      CopyCut(out->identifier, sizeof(out->identifier), argument.c_str());
      if (!ParseRebootString(out->rest.c_str(), &out->reboot)) {
        return PluginZeroParse::kBadRebootString;
      }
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
  s_cancelBatch = false;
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
  s_cancelBatch = true;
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
  std::string shown = text;
  FormatPayloadForLog(shown.data());
  YLOG(LOG_NORMAL, "pluginZero: payload '%s' ", shown.c_str());

  CommandCall call{{}, msgId, connection};
  PluginZeroPayload& parsed = call.payload;
  switch (ParsePluginZeroPayload(text, &parsed)) {
    case PluginZeroParse::kMissingCommand:
      YLOG(LOG_NORMAL, "pluginZero: Invalid payload received, missing command: '%s'",
           shown.c_str());
      return 0;
    case PluginZeroParse::kMissingArgument:
      YLOG(LOG_NORMAL, "pluginZero: Invalid payload received, missing newline after command '%s'",
           parsed.command);
      return 0;
    case PluginZeroParse::kBadRebootString:
      YLOG(LOG_NORMAL, "pluginZero: PluginZeroPerformReboot: Failed to parse rebbot string: '%s'",
           parsed.rest.c_str());
      return 0;
    case PluginZeroParse::kOk:
      break;
  }
  if (parsed.kind == PluginZeroArgument::kHost) {
    YLOG(LOG_NORMAL, "RESETAGENT: current host=%s and new host passed in is %s",
         ConfigGetString("host").c_str(), parsed.host);
  }
  const Command& command = FindCommand(parsed.command);
  return Dispatch(command, std::move(call));
}

void PluginZeroRecvNotification(int code) {
  YLOG(LOG_VERBOSE, "Plugin zero received notification: %d", code);
  switch (code) {
    case NotifyStopping:
      SetConnectedMarker(false);
      gStopping = true;
      s_cancelBatch = true;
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
  return SendDone(msgIdDone, statusCode, connection);
}
