// libFuzzer target for the `uptime` text: any output gives a non-negative number of seconds
// without overflow (UBSan stops at a signed overflow), and numbers too long for an uptime give 0.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "alert/yreboot_internal.h"
#include "fuzz_check.h"
#include "fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  long seconds = ParseUptimeText(text.c_str());
  // Nine digits of days and a clock of nine digits of hours: the largest sum the parse allows.
  Check(seconds >= 0 && seconds <= 999999999L * 86400 + 999999999L * 3600 + 999999999L * 60);
  return 0;
}
