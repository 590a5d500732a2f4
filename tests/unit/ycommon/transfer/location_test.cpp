#include "transfer/location.h"

#include <gtest/gtest.h>

#include <string>

#include "config/veqconfig.h"
#include "log/ylog.h"
#include "logged_test.h"
#include "test_util.h"

namespace {

class LocationTest : public testutil::LoggedTest {};

TEST_F(LocationTest, SchemesCountInAnyCase) {
  struct Case {
    const char* text;
    LocationScheme scheme;
  } cases[] = {
      {"smb://h/s/f", LocationScheme::kSmb},     {"SMB://h/s/f", LocationScheme::kSmb},
      {"http://h/f", LocationScheme::kHttp},     {"HTTP://h/f", LocationScheme::kHttp},
      {"https://h/f", LocationScheme::kHttps},   {"HttpS://h/f", LocationScheme::kHttps},
      {"ftp://h/f", LocationScheme::kFtp},       {"FTP://h/f", LocationScheme::kFtp},
      {"/tmp/http://x", LocationScheme::kLocal}, {"ftp:/h/f", LocationScheme::kLocal},
      {"relative/f", LocationScheme::kLocal},    {nullptr, LocationScheme::kLocal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SchemeOf(c.text), c.scheme) << (c.text ? c.text : "null");
  }
}

// The back end gets the URL without credentials and the credentials decoded; the log gets the
// text with the password masked.
TEST_F(LocationTest, PartsWithTheCredentialsApart) {
  struct Case {
    const char* text;
    const char* address;
    const char* shown;
    const char* host;
    const char* port;
    const char* path;
    const char* user;
    const char* password;
  } cases[] = {
      {"ftp://agent:p%40ss%3Aw@127.0.0.1:2121/dir/f.bin", "ftp://127.0.0.1:2121/dir/f.bin",
       "ftp://agent:xxxxxx@127.0.0.1:2121/dir/f.bin", "127.0.0.1", "2121", "/dir/f.bin", "agent",
       "p@ss:w"},
      // Without encoding, the last "@" before the host ends the credentials.
      {"FTP://u:a@b:c@h/x@y", "FTP://h/x@y", "FTP://u:xxxxxx@h/x@y", "h", "", "/x@y", "u", "a@b:c"},
      {"https://h/a b?q=1", "https://h/a%20b?q=1", "https://h/a%20b?q=1", "h", "", "/a%20b?q=1", "",
       ""},
      {"http://[::1]:8080/f", "http://[::1]:8080/f", "http://[::1]:8080/f", "[::1]", "8080", "/f",
       "", ""},
      {"http://user@h", "http://h", "http://user@h", "h", "", "", "user", ""},
      // A local path stays as given, whatever it holds.
      {"/tmp/http:/x y", "/tmp/http:/x y", "/tmp/http:/x y", "", "", "/tmp/http:/x y", "", ""},
  };
  for (const Case& c : cases) {
    Location at;
    ASSERT_TRUE(ParseLocation(c.text, &at)) << c.text;
    EXPECT_EQ(at.address, c.address) << c.text;
    EXPECT_EQ(at.shown, c.shown) << c.text;
    EXPECT_EQ(at.host, c.host) << c.text;
    EXPECT_EQ(at.port, c.port) << c.text;
    EXPECT_EQ(at.path, c.path) << c.text;
    EXPECT_EQ(at.user, c.user) << c.text;
    EXPECT_EQ(at.password, c.password) << c.text;
  }
}

TEST_F(LocationTest, SmbUrlsAreParsedByTheShareRules) {
  Location at;
  ASSERT_TRUE(ParseLocation("smb://CORP;svc:pa:ss@files/dist/app/setup.pkg", &at));
  EXPECT_EQ(at.scheme, LocationScheme::kSmb);
  EXPECT_EQ(at.address, "\\\\files\\dist");
  EXPECT_EQ(at.host, "files");
  EXPECT_EQ(at.path, "/app/setup.pkg");
  EXPECT_EQ(at.domain, "CORP");
  EXPECT_EQ(at.user, "svc");
  EXPECT_EQ(at.password, "pa:ss");
  EXPECT_EQ(at.shown, "smb://CORP;svc:xxxxxx@files/dist/app/setup.pkg");
  Location out;
  EXPECT_FALSE(ParseLocation("smb://u:p@h/s/../etc/passwd", &out));
}

TEST_F(LocationTest, RefusedLocationsAreLogged) {
  const std::string longUrl = "http://h/" + std::string(kLocationMax, 'a');
  const std::string longPath = "/" + std::string(kLocationMax, 'a');
  for (const std::string& text :
       {longUrl, longPath, std::string("ftp://u:p@/f"), std::string("http://"), std::string(""),
        std::string("sftp://u:p@h/f"), std::string("file:///etc/passwd")}) {
    Location at;
    EXPECT_FALSE(ParseLocation(text.c_str(), &at)) << text.substr(0, 40);
  }
  Location at;
  EXPECT_FALSE(ParseLocation(nullptr, &at));
  const std::string log = Log();
  EXPECT_NE(log.find("Location: URL longer than 4095 characters refused"), std::string::npos);
  EXPECT_NE(log.find("Location: path longer than 4095 characters refused"), std::string::npos);
  EXPECT_NE(log.find("Location: no host in ftp://u:xxxxxx@/f"), std::string::npos);
  // A scheme no back end speaks is refused here, never taken for a local path or sent on.
  EXPECT_NE(log.find("Location: unknown scheme refused: sftp://u:xxxxxx@h/f"), std::string::npos);
  EXPECT_NE(log.find("Location: unknown scheme refused: file:///etc/passwd"), std::string::npos);
  // A URL of exactly the longest length is taken whole.
  Location longest;
  ASSERT_TRUE(ParseLocation(longUrl.substr(0, kLocationMax).c_str(), &longest));
  EXPECT_EQ(longest.address.size(), kLocationMax);
}

TEST(UrlForLog, HidesPasswords) {
  EXPECT_EQ(UrlForLog("smb://d;u:p@ss@h/s/x@y"), "smb://d;u:xxxxxx@h/s/x@y");
  EXPECT_EQ(UrlForLog("ftp://u:pw@h/f"), "ftp://u:xxxxxx@h/f");
  EXPECT_EQ(UrlForLog("smb://u:pa/ss@h/s/d@x"), "smb://u:xxxxxx@h/s/d@x");
  EXPECT_EQ(UrlForLog("http://h/a:b@c"), "http://h/a:b@c");
  EXPECT_EQ(UrlForLog("/local/path"), "/local/path");
}

}  // namespace
