// libFuzzer target for the exit-code list as plugin zero reads it back for EXITCODE. The first
// line of the input is the asked id, the rest the list. The answer must be what a reference
// reader of the "<id> <status>\n" lines gives: the status of the first whole line naming the id
// with two numbers of 32 bits, else 999.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "commands/TalvorPluginZero_internal.h"
#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

bool RefNumber(const std::string& text, uint32_t* value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

uint32_t RefExitCode(const std::string& list, uint32_t asked) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    bool ended = end != std::string::npos;
    std::string line = list.substr(start, ended ? end - start : std::string::npos);
    size_t length = line.size() + (ended ? 1 : 0);
    start = ended ? end + 1 : list.size();
    if (length > 64) continue;
    line = line.c_str();  // the reader's text ends at a NUL
    size_t space = line.find(' ');
    uint32_t id = 0, status = 0;
    if (space != std::string::npos && RefNumber(line.substr(0, space), &id) &&
        RefNumber(line.substr(space + 1), &status) && id == asked) {
      return status;
    }
  }
  return 999;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  std::string asked = input.substr(0, newline);
  std::string list = input.substr(newline + 1);
  uint32_t id = 0;
  bool parsed = ParseMessageId(asked.c_str(), &id);
  uint32_t refId = 0;
  Check(parsed == RefNumber(std::string(asked.c_str()), &refId) && (!parsed || id == refId));
  if (!parsed) return 0;
  FILE* file = fmemopen(list.empty() ? nullptr : list.data(), list.size(), "r");
  if (!file) return 0;
  Check(GetExitCode(file, id) == RefExitCode(list, id));
  fclose(file);
  return 0;
}
