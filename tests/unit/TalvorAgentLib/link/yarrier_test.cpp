#include "link/yarrier.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct BufferDeleter {
  void operator()(YarrierBuffer* b) const { YarrierBufferRelease(b); }
};
using Buffer = std::unique_ptr<YarrierBuffer, BufferDeleter>;

Buffer NewBuffer() {
  Buffer b(YarrierBufferCreate());
  EXPECT_NE(b, nullptr);
  return b;
}

Bytes Contents(const YarrierBuffer* b) {
  return Bytes(b->data, b->data + b->length);
}

Buffer FromBytes(const Bytes& bytes) {
  Buffer b = NewBuffer();
  for (uint8_t byte : bytes) EXPECT_EQ(YarrierBytePack(b.get(), byte), 1);
  return b;
}

Bytes Str(const std::string& s, bool withNul = true) {
  Bytes out(s.begin(), s.end());
  if (withNul) out.push_back(0);
  return out;
}

Bytes Be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(YarrierBuffer, CreateStartsEmptyWithDefaultCapacity) {
  Buffer b = NewBuffer();
  EXPECT_EQ(b->capacity, 3072u);
  EXPECT_EQ(b->length, 0u);
  EXPECT_EQ(b->readPos, 0u);
  YarrierBufferRelease(nullptr);  // ignored
}

TEST(YarrierBuffer, NullBufferFailsEverywhere) {
  uint8_t b8 = 0;
  uint16_t b16 = 0;
  uint32_t b32 = 0, size = 4;
  uint64_t b64 = 0;
  char text[8];
  EXPECT_EQ(YarrierBufferReallocCheck(nullptr, 1), 0);
  EXPECT_EQ(YarrierBufferReadSizeAvailable(nullptr, 1), 0);
  EXPECT_EQ(YarrierBytePack(nullptr, 1), 0);
  EXPECT_EQ(YarrierInt16Pack(nullptr, 1), 0);
  EXPECT_EQ(YarrierInt32Pack(nullptr, 1), 0);
  EXPECT_EQ(YarrierInt64Pack(nullptr, 1), 0);
  EXPECT_EQ(YarrierByteUnpack(nullptr, &b8), 0);
  EXPECT_EQ(YarrierInt16Unpack(nullptr, &b16), 0);
  EXPECT_EQ(YarrierInt32Unpack(nullptr, &b32), 0);
  EXPECT_EQ(YarrierInt64Unpack(nullptr, &b64), 0);
  EXPECT_EQ(YarrierBytesPack(nullptr, "x", 1), 0);
  EXPECT_EQ(YarrierBytesUnpack(nullptr, text, &size), 0);
  EXPECT_EQ(YarrierStringPack(nullptr, "x"), 0);
  EXPECT_EQ(YarrierStringUnpack(nullptr, text, sizeof text), 0);
  EXPECT_EQ(YarrierHeartbeatSend(nullptr), 0);
  EXPECT_EQ(YarrierAckSend(nullptr, 1), 0);
  EXPECT_EQ(YarrierConnectSend(nullptr, "a", "b", "c"), 0);
  EXPECT_EQ(YarrierHeaderRead(nullptr, &b32, &b8), 0);
}

// The examples of the format, byte for byte.
TEST(YarrierPack, MessagesPackToTheirExactBytes) {
  struct Case {
    const char* name;
    std::function<int(YarrierBuffer*)> pack;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"heartbeat", [](YarrierBuffer* b) { return YarrierHeartbeatSend(b); }, {0, 0, 0, 1, 5}},
      {"ack 7", [](YarrierBuffer* b) { return YarrierAckSend(b, 7); }, {0, 0, 0, 1, 1, 0, 0, 0, 7}},
      {"msgdone 7/0",
       [](YarrierBuffer* b) { return YarrierMsgDoneSend(b, 7, 0); },
       {0, 0, 0, 1, 6, 0, 0, 0, 7, 0, 0, 0, 0}},
      {"msgdone 0x01020304/668",
       [](YarrierBuffer* b) { return YarrierMsgDoneSend(b, 0x01020304, 668); },
       {0, 0, 0, 1, 6, 1, 2, 3, 4, 0, 0, 2, 0x9c}},
      {"disconnect 300",
       [](YarrierBuffer* b) { return YarrierDisconnectSend(b, 300); },
       {0, 0, 0, 1, 3, 0, 0, 1, 0x2c}},
      {"payload",
       [](YarrierBuffer* b) { return YarrierPayloadSend(b, 9, 0x0102, 3, "a\0b"); },
       {0, 0, 0, 9, 0, 1, 2, 0, 0, 0, 3, 'a', 0, 'b'}},
      {"empty payload",
       [](YarrierBuffer* b) { return YarrierPayloadSend(b, 9, 4, 0, nullptr); },
       {0, 0, 0, 9, 0, 0, 4, 0, 0, 0, 0}},
      {"redirect", [](YarrierBuffer* b) { return YarrierRedirectSend(b, "h", 5000, 1, 0); },
       Cat({{0, 0, 0, 1, 4}, Be32(2), {'h', 0}, {0x13, 0x88, 1, 0}})},
      {"duplicate header",
       [](YarrierBuffer* b) { return YarrierHeaderSend(b, 0xfffffffe, MSG_DUPLICATE_YUID); },
       {0xff, 0xff, 0xff, 0xfe, 7}},
      {"int64",
       [](YarrierBuffer* b) { return YarrierInt64Pack(b, 0x0102030405060708ull); },
       {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    Buffer b = NewBuffer();
    ASSERT_EQ(c.pack(b.get()), 1) << c.name;
    EXPECT_EQ(Contents(b.get()), c.expected) << c.name;
    EXPECT_EQ(b->readPos, 0u) << c.name;
  }
}

TEST(YarrierPack, ConnectLengthAndLayout) {
  Buffer b = NewBuffer();
  const std::string m = "0a1b2c3d-0000-4000-8000-000000000001", l = "0,42", a = "ver=6.4.180";
  ASSERT_EQ(YarrierConnectSend(b.get(), m.c_str(), l.c_str(), a.c_str()), 1);
  EXPECT_EQ(b->length, 5 + 2 + 3 * 4 + m.size() + l.size() + a.size() + 3);
  Bytes expected = Cat({{0, 0, 0, 1, 2, 0, 6},
                        Be32(uint32_t(m.size() + 1)),
                        Str(m),
                        Be32(uint32_t(l.size() + 1)),
                        Str(l),
                        Be32(uint32_t(a.size() + 1)),
                        Str(a)});
  EXPECT_EQ(Contents(b.get()), expected);

  uint32_t id = 0;
  uint8_t type = 0;
  uint16_t version = 0;
  char mid[kYarrierMachineIdMax], ids[kYarrierIdListMax], info[kYarrierAgentInfoMax];
  ASSERT_EQ(YarrierHeaderRead(b.get(), &id, &type), 1);
  EXPECT_EQ(type, MSG_CONNECT);
  ASSERT_EQ(YarrierConnectRead(b.get(), &version, mid, ids, info), 1);
  EXPECT_EQ(version, 6);
  EXPECT_EQ(m, mid);
  EXPECT_EQ(l, ids);
  EXPECT_EQ(a, info);
  EXPECT_EQ(b->readPos, b->length);
}

TEST(YarrierPack, ConnectVersionFiveHasNoAgentInfo) {
  Bytes body = Cat({{0, 5}, Be32(2), Str("m"), Be32(2), Str("0")});
  char mid[kYarrierMachineIdMax], ids[kYarrierIdListMax], info[kYarrierAgentInfoMax] = "junk";
  uint16_t version = 0;
  Buffer b5 = FromBytes(body);
  ASSERT_EQ(YarrierConnectRead(b5.get(), &version, mid, ids, info), 1);
  EXPECT_EQ(version, 5);
  EXPECT_STREQ(info, "");

  // The same body claiming version 6 lacks its third string: nothing is consumed.
  body[1] = 6;
  Buffer b6 = FromBytes(body);
  EXPECT_EQ(YarrierConnectRead(b6.get(), &version, mid, ids, info), 0);
  EXPECT_EQ(b6->readPos, 0u);
  EXPECT_TRUE(b6->needMore);
}

TEST(YarrierPack, LargePayloadGrowsInStepsAndRoundTrips) {
  Buffer b = NewBuffer();
  std::string big(10000, 'x');
  big[5000] = '\0';
  ASSERT_EQ(YarrierPayloadSend(b.get(), 3, 17, uint32_t(big.size()), big.data()), 1);
  EXPECT_EQ(b->capacity, 12288u);
  EXPECT_EQ(b->length, 5 + 2 + 4 + 10000u);

  uint32_t id = 0;
  uint8_t type = 0;
  uint16_t plugin = 0;
  std::vector<char> dst(10000);
  uint32_t size = uint32_t(dst.size());
  ASSERT_EQ(YarrierHeaderRead(b.get(), &id, &type), 1);
  ASSERT_EQ(YarrierPayloadRead(b.get(), &plugin, &size, dst.data()), 1);
  EXPECT_EQ(plugin, 17);
  EXPECT_EQ(size, 10000u);
  EXPECT_EQ(std::string(dst.data(), size), big);
}

TEST(YarrierPack, GrowthPastTheCapFailsAndLeavesTheBufferAsItWas) {
  Buffer b = NewBuffer();
  ASSERT_EQ(YarrierHeartbeatSend(b.get()), 1);
  Bytes before = Contents(b.get());
  // Only the length field is read: the cap check comes before any copy.
  static const char kByte = 'z';
  EXPECT_EQ(YarrierPayloadSend(b.get(), 1, 1, kYarrierMaxCapacity, &kByte), 0);
  EXPECT_EQ(Contents(b.get()), before);
  EXPECT_EQ(YarrierBufferReallocCheck(b.get(), UINT32_MAX), 0);
  EXPECT_EQ(b->capacity, 3072u);
}

TEST(YarrierUnpack, EmptyBufferFailsEvenForZeroBytes) {
  Buffer b = NewBuffer();
  EXPECT_EQ(YarrierBufferReadSizeAvailable(b.get(), 0), 0);
  EXPECT_TRUE(b->needMore);
  uint8_t v = 0;
  EXPECT_EQ(YarrierByteUnpack(b.get(), &v), 0);
}

TEST(YarrierUnpack, RoundTripsEveryPrimitive) {
  Buffer b = NewBuffer();
  ASSERT_EQ(YarrierBytePack(b.get(), 0xab), 1);
  ASSERT_EQ(YarrierInt16Pack(b.get(), 0xbeef), 1);
  ASSERT_EQ(YarrierInt32Pack(b.get(), 0xdeadbeef), 1);
  ASSERT_EQ(YarrierInt64Pack(b.get(), 0x1122334455667788ull), 1);
  ASSERT_EQ(YarrierStringPack(b.get(), "hello"), 1);
  ASSERT_EQ(YarrierBytesPack(b.get(), "\x01\x00\x02", 3), 1);
  uint8_t v8 = 0;
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  char text[6];
  char bytes[3];
  uint32_t n = sizeof bytes;
  ASSERT_EQ(YarrierByteUnpack(b.get(), &v8), 1);
  ASSERT_EQ(YarrierInt16Unpack(b.get(), &v16), 1);
  ASSERT_EQ(YarrierInt32Unpack(b.get(), &v32), 1);
  ASSERT_EQ(YarrierInt64Unpack(b.get(), &v64), 1);
  ASSERT_EQ(YarrierStringUnpack(b.get(), text, sizeof text), 1);
  ASSERT_EQ(YarrierBytesUnpack(b.get(), bytes, &n), 1);
  EXPECT_EQ(v8, 0xab);
  EXPECT_EQ(v16, 0xbeef);
  EXPECT_EQ(v32, 0xdeadbeefu);
  EXPECT_EQ(v64, 0x1122334455667788ull);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(memcmp(bytes, "\x01\x00\x02", 3), 0);
  EXPECT_EQ(b->readPos, b->length);
}

TEST(YarrierUnpack, RedirectAndDisconnectRoundTrip) {
  Buffer b = NewBuffer();
  ASSERT_EQ(YarrierRedirectSend(b.get(), "appliance.example", 52231, 1, 1), 1);
  ASSERT_EQ(YarrierDisconnectSend(b.get(), 120), 1);
  uint32_t id = 0, seconds = 0;
  uint8_t type = 0, ssl = 0, debug = 0;
  uint16_t port = 0;
  char host[kYarrierHostMax];
  ASSERT_EQ(YarrierHeaderRead(b.get(), &id, &type), 1);
  EXPECT_EQ(type, MSG_REDIRECT);
  ASSERT_EQ(YarrierRedirectRead(b.get(), host, &port, &ssl, &debug), 1);
  EXPECT_STREQ(host, "appliance.example");
  EXPECT_EQ(port, 52231);
  EXPECT_EQ(ssl, 1);
  EXPECT_EQ(debug, 1);
  ASSERT_EQ(YarrierHeaderRead(b.get(), &id, &type), 1);
  EXPECT_EQ(type, MSG_DISCONNECT);
  ASSERT_EQ(YarrierDisconnectRead(b.get(), &seconds), 1);
  EXPECT_EQ(seconds, 120u);
}

// Malformed input: each fails, consumes nothing, and says whether more bytes could help.
TEST(YarrierUnpack, BadInputConsumesNothing) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<int(YarrierBuffer*)> read;
    bool needMore;
  };
  auto header = [](YarrierBuffer* b) {
    uint32_t id;
    uint8_t type;
    return YarrierHeaderRead(b, &id, &type);
  };
  auto payload = [](YarrierBuffer* b) {
    char dst[2048];
    uint32_t size = sizeof dst;
    uint16_t plugin;
    return YarrierPayloadRead(b, &plugin, &size, dst);
  };
  auto redirect = [](YarrierBuffer* b) {
    char host[kYarrierHostMax];
    uint16_t port;
    uint8_t ssl, debug;
    return YarrierRedirectRead(b, host, &port, &ssl, &debug);
  };
  auto int64 = [](YarrierBuffer* b) {
    uint64_t v;
    return YarrierInt64Unpack(b, &v);
  };
  const std::vector<Case> cases = {
      {"msgType 8", {0, 0, 0, 1, 8}, header, false},
      {"msgType 255", {0, 0, 0, 1, 255}, header, false},
      {"short header", {0, 0, 0, 1}, header, true},
      {"payload over 2048", Cat({{0, 1}, Be32(2049)}), payload, false},
      {"payload length cut", {0, 1, 0, 0}, payload, true},
      {"payload body cut", Cat({{0, 1}, Be32(10), {'a', 'b'}}), payload, true},
      {"host without NUL", Cat({Be32(3), {'a', 'b', 'c'}, {0, 1, 0, 0}}), redirect, false},
      {"host of 256 bytes without NUL", Cat({Be32(256), Bytes(256, 'a'), {0, 1, 0, 0}}), redirect,
       false},
      {"empty host field", Cat({Be32(0), {0, 1, 0, 0}}), redirect, false},
      {"host over 256", Cat({Be32(257), Bytes(257, 'a')}), redirect, false},
      {"redirect flags cut", Cat({Be32(2), {'h', 0}, {0, 1, 1}}), redirect, true},
      {"int64 half", Be32(1), int64, true},
  };
  for (const Case& c : cases) {
    Buffer b = FromBytes(c.bytes);
    EXPECT_EQ(c.read(b.get()), 0) << c.name;
    EXPECT_EQ(b->readPos, 0u) << c.name;
    EXPECT_EQ(bool(b->needMore), c.needMore) << c.name;
  }
}

TEST(YarrierUnpack, TooLongFieldCanBeReadAgainWithARoomierDestination) {
  Buffer b = FromBytes(Cat({Be32(5), {'1', '2', '3', '4', '5'}}));
  char small[4], large[8];
  uint32_t size = sizeof small;
  EXPECT_EQ(YarrierBytesUnpack(b.get(), small, &size), 0);
  EXPECT_EQ(b->readPos, 0u);
  size = sizeof large;
  ASSERT_EQ(YarrierBytesUnpack(b.get(), large, &size), 1);
  EXPECT_EQ(size, 5u);
}

TEST(YarrierUnpack, ZeroLengthPayloadAtTheEndIsRead) {
  Buffer b = FromBytes({0, 0, 0, 9, 0, 0, 3, 0, 0, 0, 0});
  uint32_t id = 0, size = 16;
  uint8_t type = 0;
  uint16_t plugin = 0;
  char dst[16];
  ASSERT_EQ(YarrierHeaderRead(b.get(), &id, &type), 1);
  ASSERT_EQ(YarrierPayloadRead(b.get(), &plugin, &size, dst), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(plugin, 3);
}

// Random garbage never reads outside the buffer (ASan) and every failure is all-or-nothing.
TEST(YarrierUnpack, RandomGarbageIsSafe) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(rng() % 64);
    for (auto& byte : bytes) byte = uint8_t(rng() % 4 == 0 ? rng() % 8 : rng());
    Buffer b = FromBytes(bytes);
    while (b->readPos < b->length) {
      uint32_t before = b->readPos, id = 0;
      uint8_t type = 0;
      if (!YarrierHeaderRead(b.get(), &id, &type)) {
        EXPECT_EQ(b->readPos, before);
        break;
      }
      uint32_t body = b->readPos;
      int ok = 1;
      char host[kYarrierHostMax], dst[32];
      uint32_t size = sizeof dst, seconds = 0;
      uint16_t plugin = 0, port = 0;
      uint8_t ssl = 0, debug = 0;
      if (type == MSG_PAYLOAD) ok = YarrierPayloadRead(b.get(), &plugin, &size, dst);
      if (type == MSG_REDIRECT) ok = YarrierRedirectRead(b.get(), host, &port, &ssl, &debug);
      if (type == MSG_DISCONNECT) ok = YarrierDisconnectRead(b.get(), &seconds);
      if (!ok) {
        EXPECT_EQ(b->readPos, body);
        break;
      }
      if (type == MSG_REDIRECT) {
        EXPECT_LT(strlen(host), sizeof host);
      }
    }
  }
}

}  // namespace
