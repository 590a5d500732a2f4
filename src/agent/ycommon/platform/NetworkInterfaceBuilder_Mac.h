// The machine's network services as records, parsed from the indented network report (the
// report's layout is the one the system's own network report prints: a title, one block per
// service at four spaces, one section per key at six, section details deeper).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace ycommon {

struct NetworkInterface {
  std::string name;         // the service's block header without indentation and ":"
  std::string bsdName;      // "BSD Device Name", empty if absent
  std::string displayName;  // name, or "name (bsdName)"
  std::string macAddress;   // "MAC Address" of the "Ethernet" section (load testing: made up)
  std::vector<std::string> ipv4Addresses;  // "Addresses" of the "IPv4" section
  int32_t configMethod = 0;                // 1 DHCP, 2 Link Local, 3 Automatic, 4 PPP, else 0
  std::string nicType = "u";               // "e" Ethernet, "w" AirPort, "u" other
  int32_t serviceOrder = -1;               // "Service Order", -1 if absent or not a number
};

// The services of this machine, in service order (an empty list when no report can be made).
std::vector<NetworkInterface> GetNetworkInterfaces();

// Parses a report text; the records keep the report's order.
std::vector<NetworkInterface> GetNetworkInterfacesForSystemProfile(const std::string& report);

}  // namespace ycommon

// "00:SS:II:II:II:II": the made-up MAC address of load-testing instance `instance` for the
// service with that order (its low byte), so that instances on one machine look like machines.
std::string GetLoadTestingMacAddress(int instance, int serviceOrder);
