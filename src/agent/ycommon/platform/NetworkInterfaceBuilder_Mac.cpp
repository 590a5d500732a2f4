#include "platform/NetworkInterfaceBuilder_Mac.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "base/loadtesting.h"
#include "base/ystring.h"
#include "platform/NetworkInterfaceBuilder_Mac_internal.h"
#include "platform/netreport.h"
#include "process/cmdoutput.h"

namespace ycommon {

namespace {

// Set only by tests, before other threads run.
const std::string* s_reportForTest = nullptr;

int32_t ConfigMethodCode(const std::string& value) {
  if (value == "DHCP") return 1;
  if (value == "Link Local") return 2;
  if (value == "Automatic") return 3;
  if (value == "PPP") return 4;
  return 0;
}

// A decimal integer with only white space around it; -1 otherwise.
int32_t ParseServiceOrder(const std::string& value) {
  size_t begin = value.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return -1;
  size_t end = value.find_last_not_of(" \t\r\n") + 1;
  std::string digits = value.substr(begin, end - begin);
  errno = 0;
  char* stop = nullptr;
  long n = strtol(digits.c_str(), &stop, 10);
  if (errno != 0 || stop == digits.c_str() || *stop != '\0' || n < INT32_MIN || n > INT32_MAX) {
    return -1;
  }
  return static_cast<int32_t>(n);
}

std::string ServiceName(const std::string& header) {
  size_t begin = header.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  size_t end = header.find_last_not_of(':');
  if (end == std::string::npos || end < begin) return std::string();
  return header.substr(begin, end - begin + 1);
}

NetworkInterface ParseService(const Lines& block, bool loadTesting, int instance) {
  NetworkInterface nic;
  nic.name = ServiceName(block.front());
  for (const Lines& section : SplitBlocksAtIndent(block.begin() + 1, block.end(), 6)) {
    auto kv = SplitKeyValue(section.front(), ":");
    const std::string& key = kv.first;
    if (key == "BSD Device Name") {
      nic.bsdName = kv.second;
    } else if (key == "Hardware") {
      if (kv.second == "Ethernet") nic.nicType = "e";
      if (kv.second == "AirPort") nic.nicType = "w";
    } else if (key == "Ethernet") {
      for (const std::string& line : section) {
        auto detail = SplitKeyValue(line, ":");
        if (detail.first == "MAC Address") nic.macAddress = detail.second;
      }
    } else if (key == "IPv4") {
      for (const std::string& line : section) {
        auto detail = SplitKeyValue(line, ":");
        if (detail.first == "Addresses") nic.ipv4Addresses = SplitString(detail.second, ", ");
        if (detail.first == "Configuration Method") {
          nic.configMethod = ConfigMethodCode(detail.second);
        }
      }
    } else if (key == "Service Order") {
      nic.serviceOrder = ParseServiceOrder(kv.second);
    }
  }
  nic.displayName = nic.bsdName.empty() ? nic.name : nic.name + " (" + nic.bsdName + ")";
  if (loadTesting) nic.macAddress = GetLoadTestingMacAddress(instance, nic.serviceOrder);
  return nic;
}

}  // namespace

void SetNetworkReportForTest(const std::string* report) {
  s_reportForTest = report;
}

std::vector<NetworkInterface> GetNetworkInterfaces() {
  if (s_reportForTest) return GetNetworkInterfacesForSystemProfile(*s_reportForTest);
  return GetNetworkInterfacesForSystemProfile(platform::NetworkReport());
}

std::vector<NetworkInterface> GetNetworkInterfacesForSystemProfile(const std::string& report) {
  std::vector<NetworkInterface> result;
  int instance = 0;
  bool loadTesting = LoadTestingInstance(&instance);
  for (const Lines& block : SplitBlocksAtIndent(SplitString(report, "\n"), 4)) {
    result.push_back(ParseService(block, loadTesting, instance));
  }
  return result;
}

}  // namespace ycommon

std::string GetLoadTestingMacAddress(int instance, int serviceOrder) {
  uint32_t n = static_cast<uint32_t>(instance);
  return StringPrintf("%02X:%02X:%02X:%02X:%02X:%02X", 0u,
                      static_cast<unsigned>(serviceOrder) & 0xFFu, (n >> 24) & 0xFFu,
                      (n >> 16) & 0xFFu, (n >> 8) & 0xFFu, n & 0xFFu);
}
