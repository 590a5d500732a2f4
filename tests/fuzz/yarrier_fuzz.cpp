// libFuzzer target for the Yarrier unpackers: arbitrary bytes are parsed as the link parses a
// read, and every message that parses is packed again and must give back the bytes it was read
// from. Failed reads must consume nothing.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "link/yarrier.h"
#include "log/ylog.h"

// The target links only the wire format; its log lines go nowhere.
LogStruct g_ls;
void LogMsgEx(LogStruct*, uint32_t, const char*, const char*, ...) {}

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// Packs a message again and compares it with the bytes it was parsed from.
void SameBytes(YarrierBuffer* repacked, const uint8_t* original, uint32_t length) {
  Check(repacked->length == length && memcmp(repacked->data, original, length) == 0);
  repacked->length = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  YarrierBuffer* in = YarrierBufferCreate();
  YarrierBuffer* out = YarrierBufferCreate();
  if (!in || !out) abort();
  for (size_t i = 0; i < size; ++i) Check(YarrierBytePack(in, data[i]) == 1);

  while (in->readPos < in->length) {
    uint32_t start = in->readPos, msgId = 0;
    uint8_t type = 0;
    if (!YarrierHeaderRead(in, &msgId, &type)) {
      Check(in->readPos == start);
      break;
    }
    Check(type <= kYarrierMaxMsgType);
    uint32_t body = in->readPos;
    int ok = 1;
    switch (type) {
      case MSG_PAYLOAD: {
        char payload[2048];
        uint32_t length = sizeof payload;
        uint16_t pluginId = 0;
        ok = YarrierPayloadRead(in, &pluginId, &length, payload);
        if (ok) {
          Check(length <= sizeof payload);
          Check(YarrierPayloadSend(out, msgId, pluginId, length, payload) == 1);
        }
        break;
      }
      case MSG_REDIRECT: {
        char host[kYarrierHostMax];
        uint16_t port = 0;
        uint8_t ssl = 0, debug = 0;
        ok = YarrierRedirectRead(in, host, &port, &ssl, &debug);
        if (ok) {
          Check(strnlen(host, sizeof host) < sizeof host);
          // Only a host without inner NULs packs back to the same bytes.
          if (4 + strlen(host) + 1 + 4 == in->readPos - body) {
            Check(YarrierHeaderSend(out, msgId, type) == 1);
            Check(YarrierStringPack(out, host) && YarrierInt16Pack(out, port) &&
                  YarrierBytePack(out, ssl) && YarrierBytePack(out, debug));
          }
        }
        break;
      }
      case MSG_DISCONNECT: {
        uint32_t seconds = 0;
        ok = YarrierDisconnectRead(in, &seconds);
        if (ok) Check(YarrierHeaderSend(out, msgId, type) && YarrierInt32Pack(out, seconds));
        break;
      }
      case MSG_CONNECT: {
        char machineId[kYarrierMachineIdMax], ids[kYarrierIdListMax], info[kYarrierAgentInfoMax];
        uint16_t version = 0;
        ok = YarrierConnectRead(in, &version, machineId, ids, info);
        if (ok) {
          Check(strnlen(machineId, sizeof machineId) < sizeof machineId);
          Check(strnlen(ids, sizeof ids) < sizeof ids);
          Check(strnlen(info, sizeof info) < sizeof info);
        }
        break;
      }
      case MSG_MSGDONE: {
        uint32_t id = 0, status = 0;
        ok = YarrierMsgDoneRead(in, &id, &status);
        if (ok && msgId == 1) Check(YarrierMsgDoneSend(out, id, status) == 1);
        break;
      }
      default:
        Check(YarrierHeaderSend(out, msgId, type) == 1);
        break;
    }
    if (!ok) {
      Check(in->readPos == body);
      break;
    }
    Check(in->readPos <= in->length);
    if (out->length > 0) SameBytes(out, in->data + start, in->readPos - start);
  }
  YarrierBufferRelease(in);
  YarrierBufferRelease(out);
  return 0;
}
