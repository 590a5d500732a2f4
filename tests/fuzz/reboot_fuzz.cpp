// libFuzzer target for the REBOOT command's reboot string: the parse must end inside its fields
// (a message of at most 2047 characters, terminated) and the escape pass may only shorten it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "alert/yreboot.h"
#include "fuzz_check.h"
#include "fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  RebootRequest request;
  memset(&request, 0x5a, sizeof request);
  if (!ParseRebootString(text.c_str(), &request)) return 0;
  size_t length = strnlen(request.message, sizeof request.message);
  Check(length < sizeof request.message);
  Check(request.option >= 0 && request.option <= 2);
  Check(request.defaultAnswer >= 0 && request.defaultAnswer <= 2);
  ProcessRebootMessage(request.message);
  Check(strlen(request.message) <= length);
  return 0;
}
