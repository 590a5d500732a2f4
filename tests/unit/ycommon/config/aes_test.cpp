#include "config/aes.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "config/veqconfig.h"
#include "test_util.h"

namespace {

using testutil::RunCapture;

const char kDefaultPassPhrase[] = "4 6 8 9 10 12 14";

std::string KeyHex(const char* passPhrase) {
  unsigned char* key = nullptr;
  EXPECT_TRUE(GetMysqlKeyBytes(passPhrase, 128, &key));
  std::string hex;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    snprintf(two, sizeof(two), "%02x", key[i]);
    hex += two;
  }
  EXPECT_EQ(key[16], 0);
  free(key);
  return hex;
}

// Encrypts with the openssl tool, as the appliance's AES_ENCRYPT does, and returns the Base64.
std::string OpensslEncrypt(const std::string& plaintext, const char* passPhrase) {
  const std::string path = testutil::Root() + "/plain.txt";
  testutil::WriteFile(path, plaintext);
  return RunCapture("openssl enc -aes-128-ecb -a -A -K " + KeyHex(passPhrase) + " -in '" + path +
                    "'");
}

std::string Scan(const std::string& text) {
  char* out = nullptr;
  EXPECT_EQ(ScanBase64DecodeAndDecrypt(text.c_str(), &out), 0);
  std::string s = out ? out : "<null>";
  free(out);
  return s;
}

class ProtectedValues : public ::testing::Test {
 protected:
  void SetUp() override { ConfigSetDefaults(); }
};

TEST(KeyFolding, FoldsBytesModuloSixteen) {
  // The default pass phrase is exactly 16 bytes, so it is its own key.
  EXPECT_EQ(KeyHex(kDefaultPassPhrase), "34203620382039203130203132203134");
  EXPECT_EQ(KeyHex(""), std::string(32, '0'));
  // Characters 17 to 20 go into key bytes 0 to 3 again.
  EXPECT_EQ(KeyHex("AAAAAAAAAAAAAAAAbcde"), "23222524414141414141414141414141");
  unsigned char* key = nullptr;
  EXPECT_FALSE(GetMysqlKeyBytes("x", 0, &key));
  EXPECT_FALSE(GetMysqlKeyBytes("x", 12, &key));
  EXPECT_EQ(key, nullptr);
}

TEST_F(ProtectedValues, KnownValueWithTheDefaultPassPhrase) {
  ASSERT_STREQ(ConfigGetValueStr("aespassphrase"), kDefaultPassPhrase);
  char* plain = nullptr;
  EXPECT_TRUE(Base64DecodeAndDecrypt("07olkIjjxYtrXAectBo9fw==", kDefaultPassPhrase, &plain));
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain, "secret");
  free(plain);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Scan("!ENC!07olkIjjxYtrXAectBo9fw==!ENC!"), "secret");
  const std::string printed =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("secret"), std::string::npos);
}

TEST_F(ProtectedValues, ValuesMadeByOpensslDecrypt) {
  std::mt19937 rng(99);
  const std::string printable =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&()*+,-./:;<=>?@[]^_{|}~";
  for (int round = 0; round < 25; ++round) {
    std::string text(1 + rng() % 48, ' ');
    for (char& c : text) c = printable[rng() % printable.size()];
    if (text.back() == ' ') text.back() = 'z';  // a trailing space would be kept anyway
    const std::string value = OpensslEncrypt(text, kDefaultPassPhrase);
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(Scan("smb://dom;user:!ENC!" + value + "!ENC!@host/share"),
              "smb://dom;user:" + text + "@host/share")
        << text;
  }
}

TEST_F(ProtectedValues, ScanKeepsSurroundingTextAndUnmatchedMarkers) {
  const std::string one = OpensslEncrypt("first", kDefaultPassPhrase);
  const std::string two = OpensslEncrypt("second:pw", kDefaultPassPhrase);
  EXPECT_EQ(Scan("a!ENC!" + one + "!ENC!middle!ENC!" + two + "!ENC!z"), "afirstmiddlesecond:pwz");
  EXPECT_EQ(Scan("no markers here"), "no markers here");
  EXPECT_EQ(Scan(""), "");
  EXPECT_EQ(Scan("x!ENC!" + one + "!ENC!y!ENC!open"), "xfirsty!ENC!open");
  EXPECT_EQ(Scan("!ENC!unclosed"), "!ENC!unclosed");
  // A value that decodes to nothing becomes the empty text.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Scan("[!ENC!!ENC!][!ENC!abc!ENC!]"), "[][]");
  ::testing::internal::GetCapturedStdout();
}

TEST_F(ProtectedValues, WrongKeyOrBadLengthFailsWithTheMessage) {
  const std::string value = OpensslEncrypt("secret", "another pass phrase");
  ::testing::internal::CaptureStdout();
  char* plain = nullptr;
  EXPECT_FALSE(Base64DecodeAndDecrypt(value.c_str(), kDefaultPassPhrase, &plain));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("error in encrypt final"), std::string::npos);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(std::string(plain).find("secret"), std::string::npos);
  free(plain);

  // 24 bytes: not a whole number of blocks.
  ::testing::internal::CaptureStdout();
  plain = nullptr;
  EXPECT_FALSE(
      Base64DecodeAndDecrypt("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB", kDefaultPassPhrase, &plain));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("error in encrypt final"),
            std::string::npos);
  free(plain);

  EXPECT_FALSE(Base64DecodeAndDecrypt(nullptr, kDefaultPassPhrase, &plain));
  EXPECT_FALSE(Base64DecodeAndDecrypt("x", nullptr, &plain));
  EXPECT_FALSE(Base64DecodeAndDecrypt("x", "y", nullptr));
}

TEST_F(ProtectedValues, TrailingBytesAbove0x7FAreDropped) {
  const std::string value = OpensslEncrypt("caf\xc3\xa9", kDefaultPassPhrase);
  EXPECT_EQ(Scan("!ENC!" + value + "!ENC!"), "caf");
  const std::string inner = OpensslEncrypt("\xc3\xa9t\xc3\xa9", kDefaultPassPhrase);
  EXPECT_EQ(Scan("!ENC!" + inner + "!ENC!"), "\xc3\xa9t");
}

TEST(EncodeAndTag, TagsTheBase64Form) {
  EXPECT_EQ(EncodeAndTag(""), "!ENC!!ENC!");
  EXPECT_EQ(EncodeAndTag("hello"), "!ENC!aGVsbG8=!ENC!");
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  EXPECT_EQ(EncodeAndTag("Restart now?\nSave your work."),
            "!ENC!UmVzdGFydCBub3c/ClNhdmUgeW91ciB3b3JrLg==!ENC!");
}

TEST(CreateHash, HexDigestOfTheText) {
  EXPECT_EQ(CreateHash("unnamed"), "4af52202f77beb11ba59ce2056aa7878");
  EXPECT_EQ(CreateHash(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
