// The platform folder: the small layers that stand in for interfaces of the system the agent was
// designed for: the network report and the agent information built from it (netreport.h,
// NetworkInterfaceBuilder_Mac.h, agentinfo.h) and who is logged in (loggedin.h).
//
// The network report on Linux: the same indented text the parser of the network interface
// builder reads (a title line, one block per service at four spaces with "Type", "Hardware",
// "BSD Device Name", "IPv4", "Ethernet" and "Service Order" sections), built from
// /sys/class/net and getifaddrs instead of a system reporting tool.
#pragma once

#include <string>
#include <vector>

namespace platform {

// One network link of the machine.
struct NetLink {
  std::string name;  // kernel interface name, e.g. "eth0"
  int ifindex = 0;   // service order follows it
  int arpType = -1;  // ARPHRD_* of the link; -1 when unknown
  bool wireless = false;
  std::string mac;                // "aa:bb:cc:dd:ee:ff", empty when the link has none
  std::vector<std::string> ipv4;  // dotted quads
};

// The report of this machine's links (loopback skipped), in interface order.
std::string NetworkReport();

// The links listed under a /sys/class/net style directory (name, index, type, address and
// whether it is wireless); missing or unreadable entries give what could be read.
std::vector<NetLink> ReadSysfsLinks(const std::string& sysClassNet);

// Adds links that only getifaddrs knows of, and every link's IPv4 addresses.
void AddInterfaceAddresses(std::vector<NetLink>* links);

// The report text for these links: loopback links are skipped, the rest sorted by index.
std::string FormatNetworkReport(std::vector<NetLink> links);

}  // namespace platform
