#include "link/yarrier.h"

#include <stdlib.h>
#include <string.h>

#include "log/ylog.h"

namespace {

// Restores the buffer's read position unless the read is committed: composite unpackers
// consume all of their fields or none.
class ReadMark {
 public:
  explicit ReadMark(YarrierBuffer* buffer) : buffer_(buffer), pos_(buffer->readPos) {}
  ~ReadMark() {
    if (!committed_) buffer_->readPos = pos_;
  }
  int Commit() {
    committed_ = true;
    return 1;
  }

 private:
  YarrierBuffer* buffer_;
  uint32_t pos_;
  bool committed_ = false;
};

// The same for packers: a failed message pack truncates back to where it started.
class WriteMark {
 public:
  explicit WriteMark(YarrierBuffer* buffer) : buffer_(buffer), length_(buffer->length) {}
  ~WriteMark() {
    if (!committed_) buffer_->length = length_;
  }
  int Commit() {
    committed_ = true;
    return 1;
  }

 private:
  YarrierBuffer* buffer_;
  uint32_t length_;
  bool committed_ = false;
};

int PackRaw(YarrierBuffer* buffer, const void* source, uint32_t n) {
  if (!YarrierBufferReallocCheck(buffer, n)) return 0;
  if (n > 0) memcpy(buffer->data + buffer->length, source, n);
  buffer->length += n;
  return 1;
}

}  // namespace

YarrierBuffer* YarrierBufferCreate() {
  YarrierBuffer* buffer = static_cast<YarrierBuffer*>(calloc(1, sizeof(YarrierBuffer)));
  if (!buffer) return nullptr;
  buffer->data = static_cast<uint8_t*>(calloc(1, kYarrierInitialCapacity));
  if (!buffer->data) {
    free(buffer);
    return nullptr;
  }
  buffer->capacity = kYarrierInitialCapacity;
  return buffer;
}

void YarrierBufferRelease(YarrierBuffer* buffer) {
  if (!buffer) return;
  free(buffer->data);
  free(buffer);
}

int YarrierBufferReallocCheck(YarrierBuffer* buffer, uint32_t n) {
  if (!buffer) return 0;
  uint32_t remaining = buffer->capacity - buffer->length;
  if (buffer->data && remaining >= n) return 1;
  YLOG(LOG_VERBOSE, "Buffer size (%u) remaining (%u) not big enough for additional data (%u)\n",
       buffer->capacity, remaining, n);
  // 64-bit arithmetic: length + n cannot wrap, and the cap bounds the steps below.
  uint64_t needed = static_cast<uint64_t>(buffer->length) + n;
  if (needed > kYarrierMaxCapacity) {
    YLOG(LOG_NORMAL, "Buffer would grow past its limit (%u bytes needed, limit %u)",
         (unsigned)needed, kYarrierMaxCapacity);
    return 0;
  }
  uint64_t capacity = buffer->capacity;
  while (capacity < needed) capacity += kYarrierGrowStep;
  if (capacity > kYarrierMaxCapacity) capacity = kYarrierMaxCapacity;
  uint8_t* data = static_cast<uint8_t*>(realloc(buffer->data, static_cast<size_t>(capacity)));
  if (!data) {
    YLOG(LOG_NORMAL, "Unable to grow buffer to %u bytes", (unsigned)capacity);
    return 0;
  }
  buffer->data = data;
  buffer->capacity = static_cast<uint32_t>(capacity);
  return 1;
}

int YarrierBufferReadSizeAvailable(YarrierBuffer* buffer, uint32_t n) {
  if (!buffer) return 0;
  if (buffer->readPos >= buffer->length) {
    YLOG(LOG_VERBOSE, "Trying to read data (%u) from buffer with no data remaining\n", n);
    buffer->needMore = 1;
    return 0;
  }
  uint32_t remaining = buffer->length - buffer->readPos;
  if (remaining < n) {
    YLOG(LOG_VERBOSE, "Trying to read data (%u) from buffer with not enough data remaining (%u)\n",
         n, remaining);
    buffer->needMore = 1;
    return 0;
  }
  buffer->needMore = 0;
  return 1;
}

int YarrierBytePack(YarrierBuffer* buffer, uint8_t value) {
  if (!buffer) return 0;
  return PackRaw(buffer, &value, 1);
}

int YarrierInt16Pack(YarrierBuffer* buffer, uint16_t value) {
  if (!buffer) return 0;
  uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return PackRaw(buffer, bytes, 2);
}

int YarrierInt32Pack(YarrierBuffer* buffer, uint32_t value) {
  if (!buffer || !buffer->data) return 0;
  uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return PackRaw(buffer, bytes, 4);
}

int YarrierInt64Pack(YarrierBuffer* buffer, uint64_t value) {
  if (!buffer) return 0;
  WriteMark mark(buffer);
  if (!YarrierInt32Pack(buffer, static_cast<uint32_t>(value >> 32))) return 0;
  if (!YarrierInt32Pack(buffer, static_cast<uint32_t>(value))) return 0;
  return mark.Commit();
}

int YarrierByteUnpack(YarrierBuffer* buffer, uint8_t* value) {
  if (!buffer || !value || !YarrierBufferReadSizeAvailable(buffer, 1)) return 0;
  *value = buffer->data[buffer->readPos];
  buffer->readPos += 1;
  return 1;
}

int YarrierInt16Unpack(YarrierBuffer* buffer, uint16_t* value) {
  if (!buffer || !value || !YarrierBufferReadSizeAvailable(buffer, 2)) return 0;
  const uint8_t* p = buffer->data + buffer->readPos;
  *value = static_cast<uint16_t>((p[0] << 8) | p[1]);
  buffer->readPos += 2;
  return 1;
}

int YarrierInt32Unpack(YarrierBuffer* buffer, uint32_t* value) {
  if (!buffer || !value || !YarrierBufferReadSizeAvailable(buffer, 4)) return 0;
  const uint8_t* p = buffer->data + buffer->readPos;
  *value = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
  buffer->readPos += 4;
  return 1;
}

int YarrierInt64Unpack(YarrierBuffer* buffer, uint64_t* value) {
  if (!buffer || !value) return 0;
  ReadMark mark(buffer);
  uint32_t high = 0, low = 0;
  if (!YarrierInt32Unpack(buffer, &high) || !YarrierInt32Unpack(buffer, &low)) return 0;
  *value = (static_cast<uint64_t>(high) << 32) | low;
  return mark.Commit();
}

int YarrierBytesPack(YarrierBuffer* buffer, const void* source, uint32_t n) {
  if (!buffer || (!source && n > 0)) return 0;
  WriteMark mark(buffer);
  // One check for the whole field keeps the growth to a single step.
  if (!YarrierBufferReallocCheck(buffer, 4u + n < n ? UINT32_MAX : 4u + n)) return 0;
  if (!YarrierInt32Pack(buffer, n) || !PackRaw(buffer, source, n)) return 0;
  return mark.Commit();
}

int YarrierBytesUnpack(YarrierBuffer* buffer, void* destination, uint32_t* size) {
  if (!buffer || !size || (!destination && *size > 0)) return 0;
  ReadMark mark(buffer);
  uint32_t n = 0;
  if (!YarrierInt32Unpack(buffer, &n)) return 0;
  if (n > *size) {
    YLOG(LOG_NORMAL, "Buffer size (%u) larger than buffer given (%u)\n", n, *size);
    return 0;
  }
  if (n > 0 && !YarrierBufferReadSizeAvailable(buffer, n)) return 0;
  if (n > 0) memcpy(destination, buffer->data + buffer->readPos, n);
  buffer->readPos += n;
  *size = n;
  return mark.Commit();
}

int YarrierStringPack(YarrierBuffer* buffer, const char* text) {
  if (!buffer || !text) return 0;
  size_t n = strlen(text) + 1;
  if (n > kYarrierMaxCapacity) return 0;
  return YarrierBytesPack(buffer, text, static_cast<uint32_t>(n));
}

int YarrierStringUnpack(YarrierBuffer* buffer, char* destination, uint32_t capacity) {
  if (!buffer || !destination || capacity == 0) return 0;
  ReadMark mark(buffer);
  uint32_t size = capacity;
  if (!YarrierBytesUnpack(buffer, destination, &size)) return 0;
  // The NUL must be inside the field: without it the text would run past the destination.
  if (size == 0 || destination[size - 1] != '\0') {
    YLOG(LOG_NORMAL, "String field of %u bytes does not end with NUL", size);
    destination[0] = '\0';
    return 0;
  }
  return mark.Commit();
}

int YarrierHeaderSend(YarrierBuffer* buffer, uint32_t msgId, uint8_t msgType) {
  if (!buffer) return 0;
  WriteMark mark(buffer);
  if (!YarrierInt32Pack(buffer, msgId) || !YarrierBytePack(buffer, msgType)) return 0;
  return mark.Commit();
}

int YarrierHeaderRead(YarrierBuffer* buffer, uint32_t* msgId, uint8_t* msgType) {
  if (!buffer || !msgId || !msgType) return 0;
  ReadMark mark(buffer);
  uint32_t id = 0;
  uint8_t type = 0;
  if (!YarrierInt32Unpack(buffer, &id) || !YarrierByteUnpack(buffer, &type)) return 0;
  if (type > kYarrierMaxMsgType) {
    YLOG(LOG_VERBOSE, "Invalid message type (%u)", type);
    return 0;
  }
  *msgId = id;
  *msgType = type;
  return mark.Commit();
}

int YarrierConnectSend(YarrierBuffer* buffer, const char* machineId, const char* pluginIdList,
                       const char* agentInfo) {
  if (!buffer) return 0;
  WriteMark mark(buffer);
  if (!YarrierHeaderSend(buffer, 1, MSG_CONNECT) || !YarrierInt16Pack(buffer, CONNECT_VERSION) ||
      !YarrierStringPack(buffer, machineId) || !YarrierStringPack(buffer, pluginIdList) ||
      !YarrierStringPack(buffer, agentInfo)) {
    return 0;
  }
  return mark.Commit();
}

int YarrierConnectRead(YarrierBuffer* buffer, uint16_t* version, char* machineId,
                       char* pluginIdList, char* agentInfo) {
  if (!buffer || !version || !machineId || !pluginIdList || !agentInfo) return 0;
  ReadMark mark(buffer);
  uint16_t v = 0;
  if (!YarrierInt16Unpack(buffer, &v) ||
      !YarrierStringUnpack(buffer, machineId, kYarrierMachineIdMax) ||
      !YarrierStringUnpack(buffer, pluginIdList, kYarrierIdListMax)) {
    return 0;
  }
  if (v >= 6) {
    if (!YarrierStringUnpack(buffer, agentInfo, kYarrierAgentInfoMax)) return 0;
  } else {
    agentInfo[0] = '\0';
  }
  *version = v;
  return mark.Commit();
}

int YarrierAckSend(YarrierBuffer* buffer, uint32_t msgId) {
  if (!buffer) return 0;
  WriteMark mark(buffer);
  if (!YarrierHeaderSend(buffer, 1, MSG_ACK) || !YarrierInt32Pack(buffer, msgId)) return 0;
  return mark.Commit();
}

int YarrierAckRead(YarrierBuffer* buffer, uint32_t* msgId) {
  if (!buffer || !msgId) return 0;
  return YarrierInt32Unpack(buffer, msgId);
}

int YarrierMsgDoneSend(YarrierBuffer* buffer, uint32_t msgId, uint32_t status) {
  if (!buffer) return 0;
  WriteMark mark(buffer);
  if (!YarrierHeaderSend(buffer, 1, MSG_MSGDONE) || !YarrierInt32Pack(buffer, msgId) ||
      !YarrierInt32Pack(buffer, status)) {
    return 0;
  }
  return mark.Commit();
}

int YarrierMsgDoneRead(YarrierBuffer* buffer, uint32_t* msgId, uint32_t* status) {
  if (!buffer || !msgId || !status) return 0;
  ReadMark mark(buffer);
  uint32_t id = 0, st = 0;
  if (!YarrierInt32Unpack(buffer, &id) || !YarrierInt32Unpack(buffer, &st)) return 0;
  *msgId = id;
  *status = st;
  return mark.Commit();
}

int YarrierRedirectSend(YarrierBuffer* buffer, const char* host, uint16_t port, uint8_t ssl,
                        uint8_t debug) {
  if (!buffer) return 0;
  WriteMark mark(buffer);
  if (!YarrierHeaderSend(buffer, 1, MSG_REDIRECT) || !YarrierStringPack(buffer, host) ||
      !YarrierInt16Pack(buffer, port) || !YarrierBytePack(buffer, ssl) ||
      !YarrierBytePack(buffer, debug)) {
    return 0;
  }
  return mark.Commit();
}

int YarrierRedirectRead(YarrierBuffer* buffer, char* host, uint16_t* port, uint8_t* ssl,
                        uint8_t* debug) {
  if (!buffer || !host || !port || !ssl || !debug) return 0;
  ReadMark mark(buffer);
  uint16_t p = 0;
  uint8_t s = 0, d = 0;
  if (!YarrierStringUnpack(buffer, host, kYarrierHostMax) || !YarrierInt16Unpack(buffer, &p) ||
      !YarrierByteUnpack(buffer, &s) || !YarrierByteUnpack(buffer, &d)) {
    return 0;
  }
  *port = p;
  *ssl = s;
  *debug = d;
  return mark.Commit();
}

int YarrierHeartbeatSend(YarrierBuffer* buffer) {
  if (!buffer) return 0;
  return YarrierHeaderSend(buffer, 1, MSG_HEARTBEAT);
}

int YarrierHeartbeatRead() {
  return 1;
}

int YarrierPayloadSend(YarrierBuffer* buffer, uint32_t msgId, uint16_t pluginId, uint32_t length,
                       const void* data) {
  if (!buffer) return 0;
  WriteMark mark(buffer);
  if (!YarrierHeaderSend(buffer, msgId, MSG_PAYLOAD) || !YarrierInt16Pack(buffer, pluginId) ||
      !YarrierBytesPack(buffer, data, length)) {
    return 0;
  }
  return mark.Commit();
}

int YarrierPayloadRead(YarrierBuffer* buffer, uint16_t* pluginId, uint32_t* size,
                       void* destination) {
  if (!buffer || !pluginId || !size) return 0;
  ReadMark mark(buffer);
  uint16_t id = 0;
  if (!YarrierInt16Unpack(buffer, &id) || !YarrierBytesUnpack(buffer, destination, size)) return 0;
  *pluginId = id;
  return mark.Commit();
}

int YarrierDisconnectSend(YarrierBuffer* buffer, uint32_t seconds) {
  if (!buffer) return 0;
  WriteMark mark(buffer);
  if (!YarrierHeaderSend(buffer, 1, MSG_DISCONNECT) || !YarrierInt32Pack(buffer, seconds)) {
    return 0;
  }
  return mark.Commit();
}

int YarrierDisconnectRead(YarrierBuffer* buffer, uint32_t* seconds) {
  if (!buffer || !seconds) return 0;
  return YarrierInt32Unpack(buffer, seconds);
}
