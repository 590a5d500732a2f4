// ctest-labels: threaded
#include "transfer/web.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/handles.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "log/ylog.h"
#include "logged_test.h"
#include "test_util.h"

namespace {

class WebTest : public testutil::LoggedTest {};

TEST_F(WebTest, SslRequiredRefusesPlainUrlsAtCreation) {
  SetNameValue("-sslrequired", "yes");
  EXPECT_EQ(createCurlHandle("http://127.0.0.1/x"), nullptr);
  EXPECT_NE(Log().find("SSL requires is set but connection (http://127.0.0.1/x) is not https"),
            std::string::npos);
  CurlHandle https(createCurlHandle("https://127.0.0.1/x"));
  EXPECT_NE(https, nullptr);
  CurlHandle upper(createCurlHandle("HTTPS://127.0.0.1/x"));
  EXPECT_NE(upper, nullptr);
}

TEST_F(WebTest, VerifySslNeedsTheCaBundle) {
  SetNameValue("-verifyssl", "yes");
  EXPECT_EQ(createCurlHandle("https://127.0.0.1/"), nullptr);
  EXPECT_NE(Log().find("VerifySSL is set but CACert file"), std::string::npos);
  testutil::WriteFile(AppDataDir() + "cacert.pem", "x");
  CurlHandle curl(createCurlHandle("https://127.0.0.1/"));
  EXPECT_NE(curl, nullptr);
  EXPECT_NE(Log().find("Verifying SSL certificate against trusted authorities listed in"),
            std::string::npos);
}

TEST_F(WebTest, ProxyDefaultsToPort3128) {
  SetNameValue("-proxy", "proxy.example");
  CurlHandle curl(createCurlHandle("http://127.0.0.1/"));
  ASSERT_NE(curl, nullptr);
  EXPECT_NE(Log().find("Detected proxy (proxy.example:3128) when creating curl handle"),
            std::string::npos);
}

// Each scheme reaches its own back end whatever the case of its name: an ftp:// or HTTP://
// location is never taken for a local path. Nothing listens on port 1, so each transfer fails in
// the back end it reached, with that back end's lines and no password.
TEST_F(WebTest, CopiesGoToTheBackEndOfTheirScheme) {
  const std::string src = testutil::Root() + "/src", dest = testutil::Root() + "/dest";
  testutil::WriteFile(src, "x");
  uint32_t code = 0;
  EXPECT_EQ(YCopyFile("ftp://u:s3cret@127.0.0.1:1/f", dest.c_str(), 0, &code, 0), 0);
  EXPECT_EQ(code, 99u);
  EXPECT_EQ(DownloadFile("HTTP://127.0.0.1:1/f", dest.c_str(), &code, 0), 0);
  EXPECT_EQ(code, 99u);
  EXPECT_EQ(YCopyFile(src.c_str(), "FTP://u:s3cret@127.0.0.1:1/up", 8, &code, 0), 0);
  EXPECT_EQ(code, 99u);
  // Between two remote locations through a temporary file: nothing arrived, nothing is sent.
  EXPECT_EQ(YCopyFile("ftp://u:s3cret@127.0.0.1:1/f", "smb://u:p@h/s/f", 0, &code, 0), 0);
  EXPECT_EQ(code, 7u);
  const std::string log = Log();
  for (const char* line :
       {"(ftp), Could not download url ftp://u:xxxxxx@127.0.0.1:1/f to ",
        "(http), Could not download url HTTP://127.0.0.1:1/f to ", "(ftp) Could not upload ",
        "to url FTP://u:xxxxxx@127.0.0.1:1/up",
        "Downloading url (ftp://u:xxxxxx@127.0.0.1:1/f) to temporary file (/tmp/veqcopy",
        "before uploading it to SMB share (smb://u:xxxxxx@h/s/f)",
        "Could not download url ftp://u:xxxxxx@127.0.0.1:1/f to /tmp/veqcopy"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("straight copy"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_FALSE(FileExists(dest.c_str()));
}

// Values too long for the transfer layer are refused with a log line, never cut and used.
TEST_F(WebTest, LocationsThatCannotBeTakenAreRefused) {
  const std::string dest = testutil::Root() + "/dest";
  const std::string longUrl = "http://127.0.0.1:1/" + std::string(5000, 'a');
  uint32_t code = 0;
  EXPECT_EQ(YCopyFile(longUrl.c_str(), dest.c_str(), 0, &code, 0), 0);
  EXPECT_EQ(code, 99u);
  EXPECT_EQ(DownloadFile(longUrl.c_str(), dest.c_str(), &code, 0), 0);
  EXPECT_EQ(code, 99u);
  EXPECT_EQ(DownloadUsingCurl("/local/file", dest.c_str(), &code, 0), 0);
  EXPECT_EQ(UploadUsingCurl("smb://u:p@h/s/f", dest.c_str(), &code, 0, 0), 0);
  EXPECT_EQ(code, 99u);
  const std::string log = Log();
  EXPECT_NE(log.find("Location: URL longer than 4095 characters refused"), std::string::npos);
  EXPECT_NE(log.find("DownloadFile: /local/file is no http, https or ftp URL"), std::string::npos);
  EXPECT_NE(log.find("UploadFile: smb://u:xxxxxx@h/s/f is no http, https or ftp URL"),
            std::string::npos);
  EXPECT_EQ(log.find("Could not download url"), std::string::npos) << "nothing was tried";
}

TEST_F(WebTest, UserAgentIsBuiltOnceForAllThreads) {
  std::vector<const char*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = GetUserAgent(); });
  }
  for (auto& t : threads) t.join();
  for (const char* s : seen) EXPECT_EQ(s, seen[0]);
  std::string agent = GetUserAgent();
  EXPECT_EQ(agent.rfind("Mozilla/5.0 (", 0), 0u);
  EXPECT_NE(agent.find(std::string(") ") + curl_version() + " MarnYELK-Agent/6.4.180"),
            std::string::npos);
}

// The daemon builds the text before its first thread: the same text, with libcurl's version
// read in a child, so none of the SASL plugins libcurl's LDAP library loads for it lands here.
// Run in a fresh process (another test may have built the text already).
TEST(UserAgent, PreparedTextKeepsTheVersionLibrariesOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PrepareUserAgent();
        bool clean = testutil::ReadFile("/proc/self/maps").find("/sasl2/") == std::string::npos;
        std::string agent = GetUserAgent();
        bool same = agent.rfind("Mozilla/5.0 (", 0) == 0 &&
                    agent.find(std::string(") ") + curl_version() + " MarnYELK-Agent/6.4.180") !=
                        std::string::npos;
        fprintf(stderr, "clean=%d same=%d\n", clean, same);
        _exit(clean && same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "clean=1 same=1");
}

TEST(MemorySink, CollectsByLengthAndKeepsNulBytes) {
  MemoryStruct mem{nullptr, 0};
  EXPECT_EQ(mem.memory, nullptr);  // no data: no array, length 0
  char part1[] = {'a', '\0', 'b'};
  EXPECT_EQ(writeCallback(part1, 1, 3, &mem), 3u);
  EXPECT_EQ(writeCallback(const_cast<char*>("cdef"), 2, 2, &mem), 4u);
  ASSERT_EQ(mem.size, 7u);
  EXPECT_EQ(std::string(mem.memory, mem.size), std::string("a\0bcdef", 7));
  free(mem.memory);
}

TEST(MemorySink, RefusesAnswersPastItsCap) {
  MemoryStruct mem{nullptr, 0};
  std::vector<char> block(kMemorySinkMax / 2 + 1, 'x');
  EXPECT_EQ(writeCallback(block.data(), 1, block.size(), &mem), block.size());
  EXPECT_EQ(writeCallback(block.data(), 1, block.size(), &mem), 0u);  // ends the transfer
  EXPECT_EQ(mem.size, block.size());
  // size x count overflowing size_t is refused, not wrapped.
  EXPECT_EQ(writeCallback(block.data(), SIZE_MAX / 2, 4, &mem), 0u);
  free(mem.memory);
}

}  // namespace
