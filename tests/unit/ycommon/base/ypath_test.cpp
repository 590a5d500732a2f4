#include "base/ypath.h"

#include <gtest/gtest.h>

namespace {

TEST(SanitizeFilename, ReplacesEveryByteThatIsNotAnAsciiLetterOrDigit) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"user.name-1", "userXnameX1"},
      {"caf\xc3\xa9", "cafXX"},  // a two-byte UTF-8 character becomes two X
      {"AZaz09", "AZaz09"},
      {"X_x", "XXx"},
      {"", ""},
      {std::string("a\0b", 3), "aXb"},
      {"\x7f\x80\xff /", "XXXXX"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.out) << c.in;
}

// No byte outside the three ranges survives, whatever the locale's classification says.
TEST(SanitizeFilename, AllByteValues) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string out = sanitizeFilename(all);
  ASSERT_EQ(out.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    EXPECT_EQ(out[b], keep ? static_cast<char>(b) : 'X') << b;
  }
}

}  // namespace
