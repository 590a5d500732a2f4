// The Yarrier wire format of the appliance link: a growable byte buffer and the packers and
// unpackers of every field and message. Messages carry no length prefix, so a reader finds the
// end of one only by parsing its fields in order; all integers are big-endian.
//
// Every function returns 1 on success and 0 on failure and fails for a null buffer. Unpackers
// are all-or-nothing: a failed read leaves readPos where it was. Message packers are too: a
// failed pack leaves the buffer as it was, so a half message never reaches the wire.
#pragma once

#include <stdint.h>

constexpr uint32_t kYarrierInitialCapacity = 3072;
constexpr uint32_t kYarrierGrowStep = 3072;
// Hard cap on one buffer, so a runaway producer cannot exhaust memory.
constexpr uint32_t kYarrierMaxCapacity = 64u * 1024u * 1024u;

constexpr uint16_t CONNECT_VERSION = 6;

// Receive limits of the unpackers (destination capacities, NUL included).
constexpr uint32_t kYarrierMachineIdMax = 64;
constexpr uint32_t kYarrierIdListMax = 2048;
constexpr uint32_t kYarrierAgentInfoMax = 2048;
constexpr uint32_t kYarrierHostMax = 256;

enum YarrierMsgType : uint8_t {
  MSG_PAYLOAD = 0,
  MSG_ACK = 1,
  MSG_CONNECT = 2,
  MSG_DISCONNECT = 3,
  MSG_REDIRECT = 4,
  MSG_HEARTBEAT = 5,
  MSG_MSGDONE = 6,
  MSG_DUPLICATE_YUID = 7,
};
constexpr uint8_t kYarrierMaxMsgType = 7;

struct YarrierBuffer {
  uint32_t capacity;  // bytes allocated for data
  uint32_t length;    // write position
  uint32_t readPos;   // bytes consumed by the unpackers
  uint8_t* data;
  // Set when the last availability check failed, so that the caller can tell a message cut
  // by the end of a read (wait for more bytes) from a malformed one (drop the link).
  uint8_t needMore;
};

YarrierBuffer* YarrierBufferCreate();
void YarrierBufferRelease(YarrierBuffer* buffer);
int YarrierBufferReallocCheck(YarrierBuffer* buffer, uint32_t n);
int YarrierBufferReadSizeAvailable(YarrierBuffer* buffer, uint32_t n);

int YarrierBytePack(YarrierBuffer* buffer, uint8_t value);
int YarrierInt16Pack(YarrierBuffer* buffer, uint16_t value);
int YarrierInt32Pack(YarrierBuffer* buffer, uint32_t value);
int YarrierInt64Pack(YarrierBuffer* buffer, uint64_t value);
int YarrierByteUnpack(YarrierBuffer* buffer, uint8_t* value);
int YarrierInt16Unpack(YarrierBuffer* buffer, uint16_t* value);
int YarrierInt32Unpack(YarrierBuffer* buffer, uint32_t* value);
int YarrierInt64Unpack(YarrierBuffer* buffer, uint64_t* value);

int YarrierBytesPack(YarrierBuffer* buffer, const void* source, uint32_t n);
// `size`: the destination's capacity on entry, the bytes copied on success.
int YarrierBytesUnpack(YarrierBuffer* buffer, void* destination, uint32_t* size);
int YarrierStringPack(YarrierBuffer* buffer, const char* text);
// The field must end with its NUL, so the destination is always a terminated text.
int YarrierStringUnpack(YarrierBuffer* buffer, char* destination, uint32_t capacity);

int YarrierHeaderSend(YarrierBuffer* buffer, uint32_t msgId, uint8_t msgType);
int YarrierHeaderRead(YarrierBuffer* buffer, uint32_t* msgId, uint8_t* msgType);

// Destinations: machineId kYarrierMachineIdMax, pluginIdList kYarrierIdListMax and agentInfo
// kYarrierAgentInfoMax bytes (agentInfo is read only from version 6 on).
int YarrierConnectSend(YarrierBuffer* buffer, const char* machineId, const char* pluginIdList,
                       const char* agentInfo);
int YarrierConnectRead(YarrierBuffer* buffer, uint16_t* version, char* machineId,
                       char* pluginIdList, char* agentInfo);
int YarrierAckSend(YarrierBuffer* buffer, uint32_t msgId);
int YarrierAckRead(YarrierBuffer* buffer, uint32_t* msgId);
int YarrierMsgDoneSend(YarrierBuffer* buffer, uint32_t msgId, uint32_t status);
int YarrierMsgDoneRead(YarrierBuffer* buffer, uint32_t* msgId, uint32_t* status);
int YarrierRedirectSend(YarrierBuffer* buffer, const char* host, uint16_t port, uint8_t ssl,
                        uint8_t debug);
// `host`: kYarrierHostMax bytes.
int YarrierRedirectRead(YarrierBuffer* buffer, char* host, uint16_t* port, uint8_t* ssl,
                        uint8_t* debug);
int YarrierHeartbeatSend(YarrierBuffer* buffer);
int YarrierHeartbeatRead();
int YarrierPayloadSend(YarrierBuffer* buffer, uint32_t msgId, uint16_t pluginId, uint32_t length,
                       const void* data);
// `size`: the destination's capacity on entry, the payload length on success.
int YarrierPayloadRead(YarrierBuffer* buffer, uint16_t* pluginId, uint32_t* size,
                       void* destination);
int YarrierDisconnectSend(YarrierBuffer* buffer, uint32_t seconds);
int YarrierDisconnectRead(YarrierBuffer* buffer, uint32_t* seconds);
