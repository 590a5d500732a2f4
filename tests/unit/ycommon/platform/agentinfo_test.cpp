#include "platform/agentinfo.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/NetworkInterfaceBuilder_Mac_internal.h"
#include "test_util.h"

namespace {

class AgentInfoTest : public ::testing::Test {
 protected:
  void UseFixture(const char* name) {
    report_ = testutil::ReadFile(std::string(TEST_SOURCE_DIR) + "/fixtures/netreport/" + name);
    ycommon::SetNetworkReportForTest(&report_);
  }
  void TearDown() override { ycommon::SetNetworkReportForTest(nullptr); }

  std::string Host() {
    char host[256] = {0};
    EXPECT_EQ(gethostname(host, sizeof(host) - 1), 0);
    return host;
  }
  std::string report_;
};

TEST_F(AgentInfoTest, Lists) {
  struct {
    const char* fixture;
    const char* types;
    const char* macs;
    const char* ips;
  } cases[] = {
      {"two_services.txt", "e,w", "00:1c:42:aa:bb:cc,60:33:4b:11:22:33", "10.1.2.3,0.0.0.0"},
      {"no_ethernet_section.txt", "u", "00:0a:95:ff:fe:01", "0.0.0.0"},
      {"empty.txt", "", "", ""},
  };
  for (const auto& c : cases) {
    UseFixture(c.fixture);
    char types[64] = {0}, macs[64] = {0}, ips[64] = {0};
    GetNicInfo(types, macs, ips, 63);
    EXPECT_STREQ(types, c.types) << c.fixture;
    EXPECT_STREQ(macs, c.macs) << c.fixture;
    EXPECT_STREQ(ips, c.ips) << c.fixture;
  }
}

TEST_F(AgentInfoTest, ListsAreCutAtLength) {
  UseFixture("two_services.txt");
  char types[4], macs[6], ips[6];
  memset(types, 'X', sizeof(types));
  memset(macs, 'X', sizeof(macs));
  memset(ips, 'X', sizeof(ips));
  GetNicInfo(types, macs, ips, 5);  // types needs only 4 bytes: its list is shorter
  EXPECT_STREQ(types, "e,w");
  EXPECT_STREQ(macs, "00:1c");
  EXPECT_STREQ(ips, "10.1.");
}

TEST_F(AgentInfoTest, AgentInfoString) {
  UseFixture("two_services.txt");
  char info[2048];
  GetAgentInfo(info, sizeof(info));
  EXPECT_EQ(std::string(info), "ver=6.4.180&os=mac&arch=x86_64&host=" + Host() +
                                   "&nictype=e,w&ip=10.1.2.3,0.0.0.0"
                                   "&mac=00:1c:42:aa:bb:cc,60:33:4b:11:22:33");

  UseFixture("empty.txt");
  GetAgentInfo(info, sizeof(info));
  EXPECT_EQ(std::string(info),
            "ver=6.4.180&os=mac&arch=x86_64&host=" + Host() + "&nictype=&ip=&mac=");

  char small[12];
  memset(small, 'X', sizeof(small));
  GetAgentInfo(small, sizeof(small));
  EXPECT_STREQ(small, "ver=6.4.18");  // cut at size - 2
  char one[1] = {'X'};
  GetAgentInfo(one, sizeof(one));
  EXPECT_EQ(one[0], '\0');
}

// Without an injected report the agent info describes this machine through the Linux report.
TEST(AgentInfoLive, DescribesThisMachine) {
  char info[2048];
  GetAgentInfo(info, sizeof(info));
  std::string text = info;
  EXPECT_EQ(text.rfind("ver=6.4.180&os=mac&arch=x86_64&host=", 0), 0u) << text;
  EXPECT_NE(text.find("&nictype="), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << "loopback must not be reported";
}

}  // namespace
