#include "platform/agentinfo.h"

#include <string.h>
#include <unistd.h>

#include <string>

#include "base/ystring.h"
#include "platform/NetworkInterfaceBuilder_Mac.h"

namespace {

void CopyList(char* dst, const std::string& list, size_t length) {
  if (!dst) return;
  size_t n = list.size() < length ? list.size() : length;
  memcpy(dst, list.data(), n);
  dst[n] = '\0';
}

}  // namespace

void GetNicInfo(char* types, char* macs, char* ips, size_t length) {
  std::string typeList, macList, ipList;
  size_t taken = 0;
  for (const ycommon::NetworkInterface& nic : ycommon::GetNetworkInterfaces()) {
    if (nic.macAddress.empty()) continue;
    if (taken++ > 0) {
      typeList += ",";
      macList += ",";
      ipList += ",";
    }
    typeList += nic.nicType;
    macList += nic.macAddress;
    ipList += nic.ipv4Addresses.empty() ? std::string("0.0.0.0") : nic.ipv4Addresses.front();
  }
  CopyList(types, typeList, length);
  CopyList(macs, macList, length);
  CopyList(ips, ipList, length);
}

void GetAgentInfo(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  char host[256] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  char types[1024] = {0};
  char macs[1024] = {0};
  char ips[1024] = {0};
  GetNicInfo(types, macs, ips, sizeof(types) - 1);
  std::string info = StringPrintf("ver=%s&os=%s&arch=%s&host=%s&nictype=%s&ip=%s&mac=%s",
                                  kAgentInfoVersion, "mac", kAgentInfoArch, host, types, ips, macs);
  size_t keep = size >= 2 ? size - 2 : 0;
  if (info.size() > keep) info.resize(keep);
  memcpy(buffer, info.c_str(), info.size() + 1);
}
