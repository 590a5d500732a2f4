#include "platform/NetworkInterfaceBuilder_Mac.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "test_util.h"

using ycommon::NetworkInterface;

namespace {

std::vector<NetworkInterface> ParseFixture(const char* name) {
  std::string text =
      testutil::ReadFile(std::string(TEST_SOURCE_DIR) + "/fixtures/netreport/" + name);
  if (std::string(name) != "empty.txt") {
    EXPECT_FALSE(text.empty()) << name;
  }
  return ycommon::GetNetworkInterfacesForSystemProfile(text);
}

TEST(NetworkInterfaceParser, TwoServices) {
  auto nics = ParseFixture("two_services.txt");
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].name, "Ethernet");
  EXPECT_EQ(nics[0].bsdName, "en0");
  EXPECT_EQ(nics[0].displayName, "Ethernet (en0)");
  EXPECT_EQ(nics[0].macAddress, "00:1c:42:aa:bb:cc");
  EXPECT_EQ(nics[0].ipv4Addresses, (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
  EXPECT_EQ(nics[0].configMethod, 1);
  EXPECT_EQ(nics[0].nicType, "e");
  EXPECT_EQ(nics[0].serviceOrder, 0);

  EXPECT_EQ(nics[1].displayName, "Wi-Fi (en1)");
  EXPECT_EQ(nics[1].macAddress, "60:33:4b:11:22:33");
  EXPECT_TRUE(nics[1].ipv4Addresses.empty());
  EXPECT_EQ(nics[1].configMethod, 1);
  EXPECT_EQ(nics[1].nicType, "w");
  EXPECT_EQ(nics[1].serviceOrder, 1);
}

TEST(NetworkInterfaceParser, MissingSectionsKeepFreshValues) {
  auto nics = ParseFixture("no_ethernet_section.txt");
  ASSERT_EQ(nics.size(), 3u);
  // Report order, not service order.
  EXPECT_EQ(nics[0].displayName, "Thunderbolt Bridge (bridge0)");
  EXPECT_EQ(nics[0].macAddress, "");
  EXPECT_EQ(nics[0].configMethod, 2);
  EXPECT_EQ(nics[0].serviceOrder, 3);
  EXPECT_EQ(nics[1].nicType, "u");
  EXPECT_EQ(nics[1].configMethod, 3);
  EXPECT_EQ(nics[1].macAddress, "00:0a:95:ff:fe:01");
  EXPECT_EQ(nics[2].displayName, "Bluetooth DUN");  // no BSD name
  EXPECT_EQ(nics[2].configMethod, 4);
  EXPECT_EQ(nics[2].nicType, "u");
}

TEST(NetworkInterfaceParser, OnlyExactIndentationStartsBlocksAndSections) {
  auto nics = ParseFixture("odd_indent.txt");
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].name, "Ethernet 2");
  EXPECT_EQ(nics[0].bsdName, "en4");  // the five-space line belongs to the section before
  EXPECT_EQ(nics[0].nicType, "e");    // the seven-space "Hardware" starts no section
  EXPECT_EQ(nics[0].macAddress, "00:11:22:33:44:66");  // the last one in the section wins
  EXPECT_EQ(nics[0].serviceOrder, -1);                 // "7x" is not a number

  EXPECT_EQ(nics[1].name, "USB Ethernet");
  EXPECT_EQ(nics[1].nicType, "u");  // a tab is not indentation
  EXPECT_EQ(nics[1].serviceOrder, 12);
  EXPECT_EQ(nics[1].ipv4Addresses, std::vector<std::string>{"192.168.5.5"});
  EXPECT_EQ(nics[1].configMethod, 0);  // "Manually" has no code
}

TEST(NetworkInterfaceParser, EmptyAndTitleOnlyReports) {
  EXPECT_TRUE(ParseFixture("empty.txt").empty());
  EXPECT_TRUE(ycommon::GetNetworkInterfacesForSystemProfile("Network:\n\n").empty());
  auto nics = ycommon::GetNetworkInterfacesForSystemProfile("    :\n    Bare\n");
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].name, "");
  EXPECT_EQ(nics[1].displayName, "Bare");
}

TEST(LoadTestingMac, Table) {
  struct {
    int instance, order;
    const char* mac;
  } cases[] = {
      {3, 1, "00:01:00:00:00:03"},
      {3, -1, "00:FF:00:00:00:03"},
      {0x12345678, 0x1ff, "00:FF:12:34:56:78"},
      {-1, 0, "00:00:FF:FF:FF:FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLoadTestingMacAddress(c.instance, c.order), c.mac);
  }
}

TEST(LoadTestingMac, ReplacesEveryAddressInLoadTestingMode) {
  setenv("YLTXINSTANCE", "3", 1);
  auto nics = ParseFixture("odd_indent.txt");
  unsetenv("YLTXINSTANCE");
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].macAddress, "00:FF:00:00:00:03");  // service order -1
  EXPECT_EQ(nics[1].macAddress, "00:0C:00:00:00:03");  // none in the report, made up anyway
}

}  // namespace
