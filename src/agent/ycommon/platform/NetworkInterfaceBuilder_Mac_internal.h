// Test hook of the network interface builder.
#pragma once

#include <string>

namespace ycommon {

// Makes GetNetworkInterfaces parse `report` instead of the machine's own report; null restores
// the machine's. Tests call it before any other thread can ask for the interfaces.
void SetNetworkReportForTest(const std::string* report);

}  // namespace ycommon
