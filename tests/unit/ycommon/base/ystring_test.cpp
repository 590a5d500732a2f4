#include "base/ystring.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/handles.h"

namespace {

struct SplitCase {
  const char* text;
  const char* sep;
  std::vector<std::string> pieces;
};

TEST(SplitString, Table) {
  const SplitCase cases[] = {
      {"", ",", {}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"a,", ",", {"a"}},
      {",", ",", {""}},
      {"a,,", ",", {"a", ""}},
      {"10.0.0.1, 10.0.0.2", ", ", {"10.0.0.1", "10.0.0.2"}},
      {"l1\nl2\n", "\n", {"l1", "l2"}},
      {"abc", "", {"abc"}},  // no separator to look for: never loops
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitString(c.text, c.sep), c.pieces) << "text '" << c.text << "'";
  }
}

std::string Take(char* text) {
  CText owned(text);
  return owned ? std::string(owned.get()) : std::string("(null)");
}

TEST(UrlSchemes, RecogniseSmbAndHttp) {
  EXPECT_TRUE(IsSmbUrl("SMB://host/share"));
  EXPECT_TRUE(IsSmbUrl("smb://"));
  EXPECT_FALSE(IsSmbUrl("smb:/"));
  EXPECT_FALSE(IsSmbUrl(nullptr));
  EXPECT_TRUE(IsHttpOrHttpsUrl("http://a"));
  EXPECT_TRUE(IsHttpOrHttpsUrl("https://a"));
  EXPECT_FALSE(IsHttpOrHttpsUrl("HTTP://a"));
  EXPECT_FALSE(IsHttpOrHttpsUrl("ftp://a"));
  EXPECT_FALSE(IsHttpOrHttpsUrl(nullptr));
}

TEST(Trimming, InPlaceRoutines) {
  struct Case {
    const char* in;
    const char* rtrimmed;
    const char* trimmed;
  } cases[] = {
      {"\t word \r\n", "\t word", "word"},
      {" \t\r\n", "", ""},
      {"", "", ""},
      {"a\vb\f", "a\vb\f", "a\vb\f"},  // vertical tab and form feed are not whitespace here
  };
  for (const Case& c : cases) {
    std::string a(c.in), b(c.in);
    EXPECT_STREQ(rtrim(a.data()), c.rtrimmed) << c.in;
    EXPECT_STREQ(trim(b.data()), c.trimmed) << c.in;
  }
  EXPECT_EQ(rtrim(nullptr), nullptr);
}

TEST(Trimming, ReplaceNewlineRemovesOnlyOne) {
  std::string two("ab\r\n\n"), empty;
  EXPECT_STREQ(ReplaceNewline(two.data()), "ab\r\n");
  EXPECT_STREQ(ReplaceNewline(empty.data()), "");
  EXPECT_EQ(ReplaceNewline(nullptr), nullptr);
}

TEST(Parsevar, HeaderLines) {
  EXPECT_EQ(Take(parsevar("X-MarnYELK-Host:  yhub.example\r\n", "x-marnyelk-host")),
            "yhub.example");
  EXPECT_EQ(Take(parsevar("X-MarnYELK-Host: a", "X-MarnYELK-Version")), "(null)");
  EXPECT_EQ(Take(parsevar("X-MarnYELK-Host", "X-MarnYELK-Host")), "(null)");
}

TEST(UrlEncoding, Sanitize) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/a b", "http://h/a%20b"},           {"http://h/a%20b", "http://h/a%20b"},
      {"http://h/a%20", "http://h/a%20"},           {"http://h/a%", "http://h/a%25"},
      {"http://h/a%2", "http://h/a%252"},           {"http://h/~x\xe9", "http://h/%7Ex%E9"},
      {"!#$&'()*+,-./:=?@_", "!#$&'()*+,-./:=?@_"},
  };
  for (const Case& c : cases) EXPECT_EQ(Take(urlsanitize(c.in)), c.out) << c.in;
  EXPECT_EQ(urlsanitize(nullptr), nullptr);
}

TEST(UrlEncoding, Encode) {
  EXPECT_EQ(Take(urlencode("a b_c*-.~/:@")), "a%20b%5Fc*-.%7E%2F%3A%40");
  EXPECT_EQ(Take(urlencode("")), "");
  EXPECT_EQ(urlencode(nullptr), nullptr);
}

TEST(PayloadMasking, RunAsSecret) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"run\n3;admin;s3cret\nnext", "run\n3;admin;xxxxxx\nnext"},
      {"run\n3;admin;pw\r\n", "run\n3;admin;xx\r\n"},
      {"no secret\n4;a;b", "no secret\n4;a;b"},
      {"x\n3;noseparator", "x\n3;noseparator"},
      {"x\n3;user\nnext;pw", "x\n3;user\nnext;xx"},  // the search crosses line ends
  };
  for (const Case& c : cases) {
    std::string s(c.in);
    FormatPayloadForLog(s.data());
    EXPECT_EQ(s, c.out) << c.in;
  }
  FormatPayloadForLog(nullptr);
}

TEST(SmartReplace, ReplacesWithoutOverlap) {
  EXPECT_EQ(Take(smartreplace("a\nb\n", "\n", "\\n")), "a\\nb\\n");
  EXPECT_EQ(Take(smartreplace("aaa", "aa", "b")), "ba");
  EXPECT_EQ(Take(smartreplace("none", "x", "y")), "none");
  EXPECT_EQ(smartreplace("x", "", "y"), nullptr);
}

TEST(FixedBuffers, CopyAndFormatCutAndTerminate) {
  char small[4];
  EXPECT_TRUE(CopyCut(small, sizeof small, "abc"));
  EXPECT_STREQ(small, "abc");
  EXPECT_FALSE(CopyCut(small, sizeof small, "abcd"));
  EXPECT_STREQ(small, "abc");
  EXPECT_FALSE(CopyCut(small, 0, "a"));
  EXPECT_FALSE(FormatCut(small, sizeof small, "%d", 12345));
  EXPECT_STREQ(small, "123");
  EXPECT_EQ(StringPrintf("%s-%d", std::string(600, 'x').c_str(), 7), std::string(600, 'x') + "-7");
  EXPECT_FALSE(ErrnoText(2).empty());
}

}  // namespace
