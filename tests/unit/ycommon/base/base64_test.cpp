#include "base/base64.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::RunCapture;

std::string Encode(const std::string& data) {
  char* out = nullptr;
  const size_t n = base64_encode(data.data(), data.size(), &out);
  EXPECT_NE(out, nullptr);
  std::string s(out ? out : "", n);
  if (out) {
    EXPECT_EQ(strlen(out), n);
  }
  free(out);
  return s;
}

TEST(Base64, EncodesKnownValues) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"abc", "YWJj"},      {"a", "YQ=="},          {"ab", "YWI="},
               {"abcd", "YWJjZA=="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(Base64, LengthZeroEncodesTheWholeText) {
  char* out = nullptr;
  EXPECT_EQ(base64_encode("hello", 0, &out), 8u);
  EXPECT_STREQ(out, "aGVsbG8=");
  free(out);
  out = nullptr;
  EXPECT_EQ(base64_encode("", 0, &out), 0u);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  free(out);
}

TEST(Base64, DecodesPerTheRules) {
  const struct {
    const char* in;
    std::string out;  // empty: nothing decodes and no buffer is made
  } cases[] = {
      {"YWJj", "abc"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJjZA==", "abcd"},
      {"YWJjZ", "abc"},  // five characters: only the first whole group counts
      {"YWJjZGVm1", "abcdef"},
      {"YWJ", ""},  // three characters or fewer: nothing
      {"Y", ""},
      {"=", ""},
      {"==", ""},
      {"", ""},
      {"Y===", ""},
      {"//79", "\xff\xfe\xfd"},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    const size_t n = base64_decode(c.in, &out);
    EXPECT_EQ(n, c.out.size()) << c.in;
    if (c.out.empty()) {
      EXPECT_EQ(out, nullptr) << c.in;
    } else {
      ASSERT_NE(out, nullptr) << c.in;
      EXPECT_EQ(std::string(out, n), c.out) << c.in;
      EXPECT_EQ(out[n], '\0') << c.in;
    }
    free(out);
  }
}

// Whatever the input, the decoder stays inside its buffers (checked by the sanitizer builds)
// and returns the length its rules give.
TEST(Base64, HostileInputStaysInBounds) {
  std::mt19937 rng(7);
  const std::string alphabet = "AZaz09+/=!\x01\x80\xff.- \n";
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 40, 'A');
    for (char& c : text) {
      c = rng() % 3 ? alphabet[rng() % alphabet.size()] : static_cast<char>(1 + rng() % 255);
    }
    char* out = nullptr;
    const size_t n = base64_decode(text.c_str(), &out);
    const size_t eq = text.find('=');
    const size_t chars = eq == std::string::npos ? text.size() : eq;
    const size_t pad = eq == std::string::npos ? 0 : (text[eq + 1] == '=' ? 2 : 1);
    const size_t expected = chars + pad <= 3 ? 0 : (chars + pad) / 4 * 3 - pad;
    EXPECT_EQ(n, expected) << text;
    EXPECT_EQ(out == nullptr, expected == 0) << text;
    free(out);
  }
}

// Our encoding equals the tool's for every length from 0 to 300, and decoding the tool's output
// gives the input back. One shell runs all the tool calls.
TEST(Base64, MatchesTheBase64ToolBothWays) {
  constexpr size_t kMaxLength = 300;
  std::mt19937 rng(12345);
  std::vector<std::string> inputs;
  for (size_t length = 0; length <= kMaxLength; ++length) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    testutil::WriteFile(testutil::Root() + "/d" + std::to_string(length), data);
    inputs.push_back(data);
  }
  const std::string all =
      RunCapture("cd '" + testutil::Root() + "' && for i in $(seq 0 " + std::to_string(kMaxLength) +
                 "); do base64 -w0 d$i; echo; done");
  std::istringstream lines(all);
  std::string expected;
  for (size_t length = 0; length <= kMaxLength; ++length) {
    ASSERT_TRUE(std::getline(lines, expected)) << "length " << length;
    const std::string& data = inputs[length];
    ASSERT_EQ(Encode(data), expected) << "length " << length;

    char* out = nullptr;
    const size_t n = base64_decode(expected.c_str(), &out);
    ASSERT_EQ(n, length);
    if (length > 0) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out, n), data) << "length " << length;
    }
    free(out);
  }
}

}  // namespace

// A result of several megabytes takes the large-allocation path; it too matches the tool.
TEST(Base64, LargeBufferMatchesTheTool) {
  std::mt19937 rng(777);
  std::string data((9 << 20) + 2, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  testutil::WriteFile(testutil::Root() + "/large", data);
  const std::string expected = RunCapture("base64 -w0 '" + testutil::Root() + "/large'");
  ASSERT_TRUE(Encode(data) == expected);
  char* out = nullptr;
  ASSERT_EQ(base64_decode(expected.c_str(), &out), data.size());
  EXPECT_TRUE(std::string(out, data.size()) == data);
  free(out);
}
