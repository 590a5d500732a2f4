#include "base/md5.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "test_util.h"

namespace {

std::string Hex(const std::string& text) {
  unsigned char digest[16];
  EXPECT_TRUE(MD5_String(text.c_str(), digest));
  char hex[33];
  MD5_ToHexString(digest, hex);
  return hex;
}

TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.text), c.digest) << c.text;
}

// Every length from 0 to 200 against md5sum, which covers the 55/56/64-byte padding edges.
TEST(Md5, EveryLengthMatchesMd5sum) {
  std::ostringstream command;
  command << "cd '" << testutil::Root() << "' && md5sum";
  std::map<int, std::string> texts;
  for (int length = 0; length <= 200; ++length) {
    std::string text;
    for (int i = 0; i < length; ++i) text += static_cast<char>(0x21 + (i * 7 + length) % 0x5e);
    texts[length] = text;
    testutil::WriteFile(testutil::Root() + "/t" + std::to_string(length), text);
    command << " t" << length;
  }
  FILE* p = popen(command.str().c_str(), "re");
  ASSERT_NE(p, nullptr);
  char line[256];
  int seen = 0;
  while (fgets(line, sizeof(line), p)) {
    char digest[64], name[64];
    ASSERT_EQ(sscanf(line, "%63s %63s", digest, name), 2);
    const int length = atoi(name + 1);
    EXPECT_EQ(Hex(texts[length]), digest) << "length " << length;
    ++seen;
  }
  pclose(p);
  EXPECT_EQ(seen, 201);
}

// Feeding the same bytes in uneven pieces gives the one-shot digest, and Final wipes the context.
TEST(Md5, IncrementalUpdatesAndFinalClears) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 31);
  unsigned char whole[16];
  YMD5_CTX ctx;
  YMD5_Init(&ctx);
  YMD5_Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  YMD5_Final(whole, &ctx);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&ctx);
  for (size_t i = 0; i < sizeof(ctx); ++i) ASSERT_EQ(raw[i], 0) << i;

  for (size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 129u}) {
    YMD5_Init(&ctx);
    for (size_t i = 0; i < text.size(); i += step) {
      const size_t n = std::min(step, text.size() - i);
      YMD5_Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()) + i, n);
    }
    unsigned char pieces[16];
    YMD5_Final(pieces, &ctx);
    EXPECT_EQ(memcmp(whole, pieces, 16), 0) << "step " << step;
  }
}

TEST(Md5, HexIsLowerCase) {
  const unsigned char digest[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
                                    0xFA, 0xCE, 0x00, 0xFF, 0x10, 0x0F, 0xB0, 0x0B};
  char hex[33];
  memset(hex, 'Z', sizeof(hex));
  MD5_ToHexString(digest, hex);
  EXPECT_STREQ(hex, "abcdef0123456789face00ff100fb00b");
}

}  // namespace
