#include "platform/netreport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/NetworkInterfaceBuilder_Mac.h"
#include "process/cmdoutput.h"
#include "test_util.h"

using platform::NetLink;

namespace {

NetLink Link(const char* name, int index, int type, const char* mac,
             std::vector<std::string> ips = {}, bool wireless = false) {
  NetLink l;
  l.name = name;
  l.ifindex = index;
  l.arpType = type;
  l.mac = mac;
  l.ipv4 = ips;
  l.wireless = wireless;
  return l;
}

TEST(NetReport, FormatsWhatTheParserReads) {
  std::vector<NetLink> links = {
      Link("docker0", 7, 1, "02:42:ac:11:00:01", {"172.17.0.1"}),
      Link("lo", 1, 772, "", {"127.0.0.1"}),
      Link("wlan0", 3, 1, "60:33:4b:11:22:33", {}, true),
      Link("eth0", 2, 1, "00:1c:42:aa:bb:cc", {"10.1.2.3", "10.1.2.4"}),
      Link("tun0", 9, 65534, "", {"10.8.0.2"}),
  };
  std::string report = platform::FormatNetworkReport(links);
  EXPECT_EQ(report.rfind("Network:\n\n    Ethernet:\n\n      Type: Ethernet\n", 0), 0u) << report;
  EXPECT_NE(report.find("      IPv4:\n          Addresses: 10.1.2.3, 10.1.2.4\n"),
            std::string::npos);
  EXPECT_NE(report.find("      Ethernet:\n          MAC Address: 00:1c:42:aa:bb:cc\n"),
            std::string::npos);

  auto nics = ycommon::GetNetworkInterfacesForSystemProfile(report);
  ASSERT_EQ(nics.size(), 4u);  // loopback skipped
  struct {
    const char* display;
    const char* type;
    const char* mac;
    const char* firstIp;
  } want[] = {
      {"Ethernet (eth0)", "e", "00:1c:42:aa:bb:cc", "10.1.2.3"},
      {"Wi-Fi (wlan0)", "w", "60:33:4b:11:22:33", ""},
      {"Ethernet 2 (docker0)", "e", "02:42:ac:11:00:01", "172.17.0.1"},
      {"tun0 (tun0)", "u", "", "10.8.0.2"},
  };
  for (size_t i = 0; i < nics.size(); ++i) {
    EXPECT_EQ(nics[i].displayName, want[i].display);
    EXPECT_EQ(nics[i].nicType, want[i].type);
    EXPECT_EQ(nics[i].macAddress, want[i].mac);
    EXPECT_EQ(nics[i].ipv4Addresses.empty() ? "" : nics[i].ipv4Addresses[0], want[i].firstIp);
    EXPECT_EQ(nics[i].serviceOrder, static_cast<int>(i));
  }
  EXPECT_EQ(platform::FormatNetworkReport({}), "Network:\n\n");
}

TEST(NetReport, ReadsSysfsLinks) {
  std::string net = testutil::Root() + "/class/net";
  struct {
    const char* name;
    const char* ifindex;
    const char* type;
    const char* address;
    bool wireless;
  } fake[] = {
      {"eth0", "2\n", "1\n", "00:1C:42:AA:BB:CC\n", false},
      {"wlan0", "3\n", "1\n", "60:33:4b:11:22:33\n", true},
      {"lo", "1\n", "772\n", "00:00:00:00:00:00\n", false},
      {"tun0", "5\n", "65534\n", "\n", false},
      {"ipip0", "6\n", "768\n", "00:00:00:00\n", false},
  };
  for (const auto& f : fake) {
    std::string dir = net + "/" + f.name;
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    testutil::WriteFile(dir + "/ifindex", f.ifindex);
    testutil::WriteFile(dir + "/type", f.type);
    testutil::WriteFile(dir + "/address", f.address);
    if (f.wireless) mkdir((dir + "/wireless").c_str(), 0755);
  }
  mkdir((net + "/not-a-link").c_str(), 0755);
  testutil::WriteFile(net + "/bonding_masters", "bond0\n");

  std::map<std::string, NetLink> byName;
  for (const NetLink& l : platform::ReadSysfsLinks(net)) byName[l.name] = l;
  ASSERT_EQ(byName.size(), 5u);
  EXPECT_EQ(byName["eth0"].ifindex, 2);
  EXPECT_EQ(byName["eth0"].arpType, 1);
  EXPECT_EQ(byName["eth0"].mac, "00:1c:42:aa:bb:cc");
  EXPECT_FALSE(byName["eth0"].wireless);
  EXPECT_TRUE(byName["wlan0"].wireless);
  EXPECT_EQ(byName["lo"].mac, "");  // all zeros: no address
  EXPECT_EQ(byName["tun0"].mac, "");
  EXPECT_EQ(byName["ipip0"].mac, "");  // four bytes are not a MAC address
  EXPECT_TRUE(platform::ReadSysfsLinks(net + "/missing").empty());
}

// This machine's report against iproute2, an independent view of the same kernel state.
TEST(NetReport, MatchesIpRoute2OnThisMachine) {
  std::string links = ycommon::GetResultForSystem("ip -o link show 2>/dev/null");
  std::string addrs = ycommon::GetResultForSystem("ip -o -4 addr show 2>/dev/null");
  if (links.empty()) GTEST_SKIP() << "ip is not installed";

  auto nics = ycommon::GetNetworkInterfacesForSystemProfile(platform::NetworkReport());
  std::map<std::string, ycommon::NetworkInterface> byBsd;
  for (const auto& n : nics) byBsd[n.bsdName] = n;
  EXPECT_EQ(byBsd.count("lo"), 0u);

  for (const std::string& line : SplitString(links, "\n")) {
    // "4: eth0@if5: <...> ... link/ether 02:fc:00:00:00:01 brd ..."
    std::istringstream in(line);
    std::string index, name;
    in >> index >> name;
    name = name.substr(0, name.find_first_of("@:"));
    if (name == "lo") continue;
    ASSERT_EQ(byBsd.count(name), 1u) << name << " missing from\n" << platform::NetworkReport();
    size_t ether = line.find("link/ether ");
    if (ether != std::string::npos && line.compare(ether + 11, 17, "00:00:00:00:00:00") != 0) {
      EXPECT_EQ(byBsd[name].macAddress, line.substr(ether + 11, 17)) << name;
    }
  }
  for (const std::string& line : SplitString(addrs, "\n")) {
    // "4: eth0    inet 192.0.2.2/24 brd ..."
    std::istringstream in(line);
    std::string index, name, family, cidr;
    in >> index >> name >> family >> cidr;
    if (name == "lo" || family != "inet") continue;
    std::string ip = cidr.substr(0, cidr.find('/'));
    const auto& have = byBsd[name].ipv4Addresses;
    EXPECT_NE(std::find(have.begin(), have.end(), ip), have.end()) << name << " " << ip;
  }
}

}  // namespace
