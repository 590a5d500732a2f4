// ctest-labels: threaded
#include "web.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "handles.h"
#include "test_util.h"
#include "util.h"
#include "veqconfig.h"
#include "ylog.h"

namespace {

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = testutil::Root() + "/test.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
    ConfigSetDefaults();
  }
  void TearDown() override { LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0); }
  std::string Log() { return testutil::ReadFile(logPath_); }
  std::string logPath_;
};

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
