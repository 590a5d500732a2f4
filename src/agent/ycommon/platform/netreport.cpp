#include "platform/netreport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/handles.h"
#include "base/ystring.h"

namespace platform {

namespace {

constexpr char kSysClassNet[] = "/sys/class/net";
constexpr size_t kMaxAttribute = 256;  // sysfs attributes read here are a few bytes long

// A sysfs attribute without surrounding white space; empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::string();
  char buf[kMaxAttribute];
  ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  std::string text(buf, static_cast<size_t>(n));
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

int ReadInt(const std::string& path, int fallback) {
  std::string text = ReadAttribute(path);
  if (text.empty()) return fallback;
  char* end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  return (*end == '\0' && n >= 0 && n <= 0x7fffffff) ? static_cast<int>(n) : fallback;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Only six-byte hardware addresses are MAC addresses; all zeros names none.
std::string CleanMac(const std::string& text) {
  unsigned b[6];
  char extra;
  if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
             &extra) != 6) {
    return std::string();
  }
  if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) return std::string();
  return StringPrintf("%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

bool IsLoopback(const NetLink& link) {
  return link.arpType == ARPHRD_LOOPBACK || link.name == "lo";
}

NetLink* FindLink(std::vector<NetLink>* links, const std::string& name) {
  for (NetLink& l : *links) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

}  // namespace

std::vector<NetLink> ReadSysfsLinks(const std::string& sysClassNet) {
  std::vector<NetLink> links;
  DirHandle dir(opendir(sysClassNet.c_str()));
  if (!dir) return links;
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string base = sysClassNet + "/" + name + "/";
    if (!Exists(base + "ifindex")) continue;  // not a link directory
    NetLink link;
    link.name = name;
    link.ifindex = ReadInt(base + "ifindex", 0);
    link.arpType = ReadInt(base + "type", -1);
    link.wireless = Exists(base + "wireless") || Exists(base + "phy80211");
    link.mac = CleanMac(ReadAttribute(base + "address"));
    links.push_back(link);
  }
  return links;
}

void AddInterfaceAddresses(std::vector<NetLink>* links) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return;
  IfAddrsHandle all(raw);
  for (ifaddrs* a = all.get(); a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr) continue;
    // Labelled IPv4 aliases ("eth0:1") belong to their link.
    std::string name = a->ifa_name;
    name = name.substr(0, name.find(':'));
    if (a->ifa_addr->sa_family == AF_PACKET) {
      if (FindLink(links, name)) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      NetLink link;
      link.name = name;
      link.ifindex = ll->sll_ifindex;
      link.arpType = ll->sll_hatype;
      if (ll->sll_halen == 6) {
        link.mac = CleanMac(StringPrintf("%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0],
                                         ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3],
                                         ll->sll_addr[4], ll->sll_addr[5]));
      }
      links->push_back(link);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {0};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) continue;
      NetLink* link = FindLink(links, name);
      if (!link) {
        links->push_back(NetLink());
        link = &links->back();
        link->name = name;
        link->ifindex = 0x7fffffff;  // index unknown: after every known link
      }
      if (std::find(link->ipv4.begin(), link->ipv4.end(), text) == link->ipv4.end()) {
        link->ipv4.push_back(text);
      }
    }
  }
}

std::string FormatNetworkReport(std::vector<NetLink> links) {
  links.erase(std::remove_if(links.begin(), links.end(), IsLoopback), links.end());
  std::stable_sort(links.begin(), links.end(),
                   [](const NetLink& a, const NetLink& b) { return a.ifindex < b.ifindex; });
  std::string out = "Network:\n\n";
  std::map<std::string, int> seen;
  int order = 0;
  for (const NetLink& link : links) {
    const char* kind = "Other";
    std::string service = link.name;
    if (link.wireless) {
      kind = "AirPort";
      service = "Wi-Fi";
    } else if (link.arpType == ARPHRD_ETHER) {
      kind = "Ethernet";
      service = "Ethernet";
    }
    int n = ++seen[service];
    if (n > 1) service += StringPrintf(" %d", n);

    out += "    " + service + ":\n\n";
    out += StringPrintf("      Type: %s\n      Hardware: %s\n", kind, kind);
    out += "      BSD Device Name: " + link.name + "\n";
    if (!link.ipv4.empty()) {
      std::string joined;
      for (const std::string& ip : link.ipv4) joined += (joined.empty() ? "" : ", ") + ip;
      out += "      IPv4 Addresses: " + joined + "\n";
      out += "      IPv4:\n          Addresses: " + joined + "\n";
      out += "          Interface Name: " + link.name + "\n";
    }
    if (!link.mac.empty()) out += "      Ethernet:\n          MAC Address: " + link.mac + "\n";
    out += StringPrintf("      Service Order: %d\n\n", order++);
  }
  return out;
}

std::string NetworkReport() {
  std::vector<NetLink> links = ReadSysfsLinks(kSysClassNet);
  AddInterfaceAddresses(&links);
  return FormatNetworkReport(std::move(links));
}

}  // namespace platform
