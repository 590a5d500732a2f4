// libFuzzer target for plugin zero's command payloads: every field the parse fills ends inside
// its buffer, a path is either valid or empty, and the reboot rest keeps its 2048-byte cap.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "commands/TalvorPluginZero_internal.h"
#include "fuzz_check.h"
#include "fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static PluginZeroPayload p;
  PluginZeroParse result =
      ParsePluginZeroPayload(std::string_view(reinterpret_cast<const char*>(data), size), &p);
  Check(memchr(p.command, 0, sizeof p.command) != nullptr);
  if (result == PluginZeroParse::kMissingCommand) return 0;
  Check(memchr(p.path, 0, sizeof p.path) && memchr(p.host, 0, sizeof p.host) &&
        memchr(p.identifier, 0, sizeof p.identifier));
  Check(p.rest.size() <= 2048);
  if (p.kind == PluginZeroArgument::kPath && !p.pathValid) Check(p.path[0] == '\0');
  if (result == PluginZeroParse::kOk && p.kind == PluginZeroArgument::kReboot) {
    Check(strnlen(p.reboot.message, sizeof p.reboot.message) < sizeof p.reboot.message);
  }
  return 0;
}
