// What the appliance sends, message by message: payloads (acknowledged, then routed to a plugin),
// disconnects, redirects and the duplicate-identifier notice; the message types only the agent
// sends are read past by their layout. Also the message-dones of payloads no plugin took.
#include "link/TalvorAgentLink.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/lock.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "config/yuid.h"
#include "link/TalvorAgentLink_private.h"
#include "log/ylog.h"
#include "plugins/plugins.h"
#include "process/WorkerThread.h"
#include "transfer/trust.h"

using namespace agentlink;

namespace {

int SendRoutedDone(uint32_t msgIdDone, uint32_t statusCode, void* connection) {
  const HostCallbacks* table = g_YMsgrCallbacks;
  if (table && table->msgDone) return table->msgDone(msgIdDone, statusCode, connection);
  return ypiYmsgrMsgDoneCallback(msgIdDone, statusCode, connection);
}

// The longest wait before a reconnect the appliance can ask for: whoever speaks for it cannot
// silence the agent for longer than a day.
constexpr uint32_t kDisconnectSecondsMax = 24 * 60 * 60;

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

// A message-done the worker refused (it runs only between a pass's start and its stop).
void DropQueuedMessageDone(void* argument) {
  auto* item = static_cast<MessageDoneItem*>(argument);
  if (!item) return;
  YLOG(LOG_NORMAL, "Message-done %u (status %u) dropped: the worker is not running",
       item->msgIdDone, item->statusCode);
  free(item);
}

void ValidateForPayload(const char* payload, size_t length) {
  bool inventory = length >= 10 && (strncasecmp(payload, "runybot\n2 ", 10) == 0 ||
                                    strncasecmp(payload, "runybot\n4 ", 10) == 0);
  if (!ConfigGetString("weburl").empty() && length >= 7 &&
      strncasecmp(payload, "runybot", 7) == 0) {
    ValidateConn(1);
  }
  if (me->validateWeb) {
    me->validateWeb = false;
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
  if (ConfigGetInt("debugflags", 0) & LOG_PAYLOAD) {
    char shown[kLinkPayloadMax + 1];
    memcpy(shown, payload, length);
    shown[length] = '\0';
    FormatPayloadForLog(shown);
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Payload: pluginId: %s (%u); payloadLen (%u): %s",
             name, pluginId, length, shown);
  } else {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Payload: pluginId: %s (%u); payloadLen (%u)", name,
             pluginId, length);
  }
  {
    ScopedLock lock(client->sendLock);
    if (!lock.held()) {
      LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Could not acquire send buffer lock.");
    } else if (!YarrierAckSend(client->sendBuffer, msgId)) {
      LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB",
               "Unable to queue the acknowledgement of message %u", msgId);
    }
  }
  if (!ClientSendBuffer(client)) return Next::kEnded;
  void* connection = ConnectionOf(client);
  if (!g_Plugins) {
    QueueMessageDone(msgId, STATUS_NO_PLUGINS, connection);
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "No plugins loaded, unable to route message");
    return Next::kContinue;
  }
  if (payload[0] != '\0') ValidateForPayload(payload, length);
  uint32_t handled = 0, accepted = 0;
  PluginsRouteMessage(g_Plugins, pluginId, length, payload, msgId, connection, &handled, &accepted);
  if (!(handled && accepted)) {
    QueueMessageDone(msgId, handled ? STATUS_PLUGIN_FAILED : STATUS_NOT_ROUTED, connection);
  }
  return Next::kContinue;
}

Next HandleDisconnect(LinkClient* client) {
  YarrierBuffer* rb = client->readBuffer;
  uint32_t seconds = 0;
  if (!YarrierDisconnectRead(rb, &seconds)) {
    if (rb->needMore) return Next::kIncomplete;
    me->disconnectSecondsUntilReconnect = 0;
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Error reading disconnect data");
    Cleanup(client);
    return Next::kEnded;
  }
  if (seconds > kDisconnectSecondsMax) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Disconnect asks for %u seconds, cut to %u",
             seconds, kDisconnectSecondsMax);
    seconds = kDisconnectSecondsMax;
  }
  me->disconnectSecondsUntilReconnect = static_cast<int>(seconds);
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
  LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB",
           "Redirect: hostname (%s); port (%u); ssl (%s); debug (%s)", host, port,
           ssl ? "yes" : "no", debug ? "yes" : "no");
  trim(host);
  std::string target = ConfigGetString("host");
  if (host[0] != '\0') {
    if (IsPlainHostName(host)) {
      me->configRedirectedHost = host;
      target = host;
      // The appliance proved its key: the host it names may be pinned at its first contact.
      if (TrustLinkPinned()) TrustVouch(target, ConfigGetString("host"));
    } else {
      LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Redirect host (%s) is not a host name, ignored",
               host);
    }
  }
  if (port != 0) SetConfigNumber("-veqport", port);
  if (!ssl && TrustHostKnown(target)) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB",
             "Redirect asks for plain text to %s, whose key is pinned: ignored, TLS stays on",
             target.c_str());
    ssl = 1;
  }
  bool sslSetting = ConfigGetValueBool("ssl") != 0;
  if (sslSetting != (ssl != 0) || wasHttps != (ssl != 0)) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Redirect SSL from: %s to: %s (current vequrl=%s)",
             sslSetting ? "enabled" : "disabled", ssl ? "enabled" : "disabled", vequrl.c_str());
    me->configSSLRedirected = true;
  }
  SetNameValue("-ssl", ssl ? "true" : "false");
  PluginsNotify(g_Plugins, NotifyRedirected);
  Cleanup(client);
  ConfigSave();
  return Next::kEnded;
}

Next HandleDuplicateYuid() {
  LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB",
           "Duplicate yuid detected, stopping to generate new yuid...");
  LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Generating new Machine ID...");
  char id[kYuidSize] = {0};
  if (!CreateYuid(id) || !SaveYuid(id))
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Unable to save the new Machine ID");
  LogMsgEx(&g_ls, LOG_VERBOSE, "ClientReadCB", "calling TalvorAgentStop() to properly shutdown");
  if (g_Host.stop) g_Host.stop(1);
  return Next::kEnded;
}

// Reads past the body of a message only the agent sends (acknowledgement, connect,
// message-done): it carries nothing for the agent, but leaving its body in the buffer would
// put the stream out of step.
Next SkipAgentMessage(LinkClient* client, uint8_t msgType) {
  YarrierBuffer* rb = client->readBuffer;
  uint32_t id = 0, status = 0;
  uint16_t version = 0;
  static thread_local char t_machineId[kYarrierMachineIdMax], t_idList[kYarrierIdListMax],
      t_agentInfo[kYarrierAgentInfoMax];
  bool read = msgType == MSG_ACK ? YarrierAckRead(rb, &id)
              : msgType == MSG_CONNECT
                  ? YarrierConnectRead(rb, &version, t_machineId, t_idList, t_agentInfo)
                  : YarrierMsgDoneRead(rb, &id, &status);
  if (read) return Next::kContinue;
  if (rb->needMore) return Next::kIncomplete;
  LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB",
           "Error reading the body of message type (%d), closing the link", msgType);
  Cleanup(client);
  return Next::kEnded;
}

}  // namespace

namespace agentlink {

void QueueMessageDone(uint32_t msgId, uint32_t status, void* connection) {
  MessageDoneItem* item = static_cast<MessageDoneItem*>(calloc(1, sizeof(MessageDoneItem)));
  if (!item) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB",
             "Unable to queue message-done %u for message %u: out of memory", status, msgId);
    return;
  }
  item->msgIdDone = msgId;
  item->statusCode = status;
  item->connection = connection;
  // A refused item goes to the drop hook, which logs it; at a stop a queued one still runs.
  WorkerThreadEnqueueDroppable(nullptr, item, PluginsRouteDoneCallback, DropQueuedMessageDone);
}

void LogDroppedMessageDones(const uint8_t* data, size_t size, const char* why) {
  YarrierBuffer* copy = YarrierBufferCreate();
  if (!copy || size > kYarrierMaxCapacity ||
      !YarrierBytesPack(copy, data, static_cast<uint32_t>(size))) {
    YLOG(LOG_NORMAL, "%zu packed bytes dropped: %s", size, why);
    YarrierBufferRelease(copy);
    return;
  }
  // The copy starts with the length field of its packing; the messages follow it. They are
  // only ones the agent packed itself, so each parses by its type.
  copy->readPos = 4;
  for (;;) {
    uint32_t msgId = 0, doneId = 0, status = 0;
    uint8_t type = 0;
    if (copy->readPos >= copy->length || !YarrierHeaderRead(copy, &msgId, &type)) break;
    if (type == MSG_MSGDONE) {
      if (!YarrierMsgDoneRead(copy, &doneId, &status)) break;
      YLOG(LOG_NORMAL, "Message-done %u (status %u) dropped: %s", doneId, status, why);
    } else if (type == MSG_ACK) {
      if (!YarrierAckRead(copy, &doneId)) break;
    } else if (type == MSG_PAYLOAD) {
      static thread_local char t_body[kLinkPayloadMax + 1];
      uint16_t pluginId = 0;
      uint32_t length = kLinkPayloadMax;
      if (!YarrierPayloadRead(copy, &pluginId, &length, t_body)) break;
    } else if (type != MSG_HEARTBEAT) {
      char id[kYarrierMachineIdMax], list[kYarrierIdListMax], info[kYarrierAgentInfoMax];
      uint16_t version = 0;
      if (type != MSG_CONNECT || !YarrierConnectRead(copy, &version, id, list, info)) break;
    }
  }
  if (copy->readPos < copy->length) {
    YLOG(LOG_NORMAL, "%u packed bytes dropped: %s", copy->length - copy->readPos, why);
  }
  YarrierBufferRelease(copy);
}

Next ProcessMessages(LinkClient* client) {
  YarrierBuffer* rb = client->readBuffer;
  while (rb->readPos < rb->length) {
    uint32_t start = rb->readPos;
    LogMsgEx(&g_ls, LOG_VERBOSE, "ClientReadCB", "Client processing %u bytes",
             rb->length - rb->readPos);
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
      case MSG_ACK:
      case MSG_CONNECT:
      case MSG_MSGDONE:
        LogMsgEx(&g_ls, LOG_NORMAL, "ClientReadCB", "Unhandled message: (%d)", msgType);
        next = SkipAgentMessage(client, msgType);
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

}  // namespace agentlink

int PluginsRouteDoneCallback(int /*result*/, void* argument) {
  uint32_t msgIdDone = 0;
  uint32_t statusCode = STATUS_NOT_ROUTED;
  void* connection = nullptr;
  if (argument) {
    auto* item = static_cast<MessageDoneItem*>(argument);
    msgIdDone = item->msgIdDone;
    statusCode = item->statusCode;
    connection = item->connection;
    free(item);
  }
  SendRoutedDone(msgIdDone, statusCode, connection);
  return 1;
}
