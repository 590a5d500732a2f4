// libFuzzer target for the network report parser and the agent information built from it. The
// input's first byte chooses load-testing mode and its instance number; the rest is the report.
// The records must equal those of a reference reader written here as a one-pass state machine
// over the lines (services at exactly four spaces, sections at exactly six, details deeper), and
// the three agent-information lists must hold the same number of entries in the same order.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "log/ylog.h"
#include "platform/NetworkInterfaceBuilder_Mac.h"
#include "platform/NetworkInterfaceBuilder_Mac_internal.h"
#include "platform/agentinfo.h"

// The target links only the parser and its helpers; log lines go nowhere.
LogStruct g_ls;
void LogMsgEx(LogStruct*, uint32_t, const char*, const char*, ...) {}

namespace {

int Indent(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i == line.size() ? -1 : static_cast<int>(i);
}

// Key before the first ":" that is not the first visible character, value after it without its
// leading spaces; no ":" gives an empty key and the whole visible line as value.
std::pair<std::string, std::string> KeyValue(const std::string& line) {
  int start = Indent(line);
  if (start < 0) return {};
  size_t colon = line.find(':', static_cast<size_t>(start) + 1);
  if (colon == std::string::npos) return {"", line.substr(static_cast<size_t>(start))};
  size_t value = colon + 1;
  while (value < line.size() && line[value] == ' ') ++value;
  return {line.substr(static_cast<size_t>(start), colon - static_cast<size_t>(start)),
          line.substr(value)};
}

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find(separator, pos);
    pieces.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) break;
    pos = at + separator.size();
  }
  return pieces;
}

// A decimal integer with only white space around it, else -1. The value is read as a C text (it
// ends at a NUL) and, as strtol does, vertical tab and form feed may stand before the number.
int32_t ServiceOrder(const std::string& value) {
  const char* ws = " \t\r\n";
  size_t b = value.find_first_not_of(ws);
  if (b == std::string::npos) return -1;
  std::string t = value.substr(b, value.find_last_not_of(ws) + 1 - b).c_str();
  size_t i = t.find_first_not_of(" \t\r\n\v\f");
  if (i == std::string::npos) return -1;
  bool negative = t[i] == '-';
  if (t[i] == '+' || t[i] == '-') ++i;
  if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos) return -1;
  long long n = 0;
  for (size_t k = i; k < t.size(); ++k) {
    n = n * 10 + (t[k] - '0');
    if (n > 2147483648LL) return -1;
  }
  if (negative) n = -n;
  return (n < INT32_MIN || n > INT32_MAX) ? -1 : static_cast<int32_t>(n);
}

std::vector<ycommon::NetworkInterface> Reference(const std::string& report, bool testing,
                                                 int instance) {
  std::vector<ycommon::NetworkInterface> out;
  std::string section;  // key of the current section
  for (const std::string& line : Split(report, "\n")) {
    int indent = Indent(line);
    if (indent == 4) {
      out.emplace_back();
      size_t end = line.find_last_not_of(':');
      out.back().name = end == std::string::npos || end < 4 ? "" : line.substr(4, end - 3);
      section.clear();
      continue;
    }
    if (out.empty()) continue;
    ycommon::NetworkInterface& nic = out.back();
    auto [key, value] = KeyValue(line);
    if (indent == 6) {
      section = key;
      if (key == "BSD Device Name") nic.bsdName = value;
      if (key == "Hardware" && value == "Ethernet") nic.nicType = "e";
      if (key == "Hardware" && value == "AirPort") nic.nicType = "w";
      if (key == "Service Order") nic.serviceOrder = ServiceOrder(value);
      continue;
    }
    if (section == "Ethernet" && key == "MAC Address") nic.macAddress = value;
    if (section == "IPv4" && key == "Addresses") nic.ipv4Addresses = Split(value, ", ");
    if (section == "IPv4" && key == "Configuration Method") {
      nic.configMethod = value == "DHCP"         ? 1
                         : value == "Link Local" ? 2
                         : value == "Automatic"  ? 3
                         : value == "PPP"        ? 4
                                                 : 0;
    }
  }
  for (ycommon::NetworkInterface& nic : out) {
    nic.displayName = nic.bsdName.empty() ? nic.name : nic.name + " (" + nic.bsdName + ")";
    if (testing) {
      char mac[32];
      uint32_t n = static_cast<uint32_t>(instance);
      snprintf(mac, sizeof mac, "00:%02X:%02X:%02X:%02X:%02X", nic.serviceOrder & 0xFF, n >> 24,
               (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
      nic.macAddress = mac;
    }
  }
  return out;
}

bool Same(const ycommon::NetworkInterface& a, const ycommon::NetworkInterface& b) {
  return a.name == b.name && a.bsdName == b.bsdName && a.displayName == b.displayName &&
         a.macAddress == b.macAddress && a.ipv4Addresses == b.ipv4Addresses &&
         a.configMethod == b.configMethod && a.nicType == b.nicType &&
         a.serviceOrder == b.serviceOrder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const bool testing = data[0] & 1;
  const int instance = (data[0] >> 1) * 0x01010101 - 3;
  if (testing)
    setenv("YLTXINSTANCE", std::to_string(instance).c_str(), 1);
  else
    unsetenv("YLTXINSTANCE");
  const std::string report(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<ycommon::NetworkInterface> nics =
      ycommon::GetNetworkInterfacesForSystemProfile(report);
  std::vector<ycommon::NetworkInterface> expected = Reference(report, testing, instance);
  Check(nics.size() == expected.size());
  for (size_t i = 0; i < nics.size(); ++i) Check(Same(nics[i], expected[i]));

  // The agent information lists, fed from the same report, uncut and cut.
  ycommon::SetNetworkReportForTest(&report);
  std::string types, macs, ips;
  for (const auto& nic : expected) {
    if (nic.macAddress.empty()) continue;
    const char* comma = types.empty() ? "" : ",";
    types += comma + nic.nicType;
    macs += comma + nic.macAddress;
    ips += comma + (nic.ipv4Addresses.empty() ? std::string("0.0.0.0") : nic.ipv4Addresses[0]);
  }
  for (size_t length : {size_t{4096}, size_t{7}}) {
    std::vector<char> t(length + 2, 'Z'), m(length + 2, 'Z'), p(length + 2, 'Z');
    GetNicInfo(t.data(), m.data(), p.data(), length);
    for (auto [buffer, list] : {std::make_pair(&t, &types), {&m, &macs}, {&p, &ips}}) {
      size_t n = std::min(length, list->size());
      Check(memcmp(buffer->data(), list->data(), n) == 0 && (*buffer)[n] == 0);
      Check((*buffer)[length + 1] == 'Z');  // nothing written past length + 1 bytes
    }
  }
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  auto listText = [](const std::string& list) { return std::string(list.substr(0, 1023).c_str()); };
  const std::string info = std::string("ver=6.4.180&os=mac&arch=x86_64&host=") + host +
                           "&nictype=" + listText(types) + "&ip=" + listText(ips) +
                           "&mac=" + listText(macs);
  for (size_t bufferSize : {size_t{2048}, size_t{40}, size_t{2}, size_t{1}}) {
    std::vector<char> buffer(bufferSize + 1, 'Z');
    GetAgentInfo(buffer.data(), bufferSize);
    Check(std::string(buffer.data()) == info.substr(0, bufferSize < 2 ? 0 : bufferSize - 2));
    Check(buffer[bufferSize] == 'Z');
  }
  ycommon::SetNetworkReportForTest(nullptr);
  return 0;
}
