// libFuzzer target for the log's credential masking. The input gives a text before, a user name,
// a password and a text after; the line "<before>smb://<user>:<password>@host/share<after>" is
// masked and
// - no byte of the password may be left: the password starts with the byte 0x01, which is
//   removed from every other part, so any 0x01 in the result is a leaked password byte;
// - the result may grow only by the masks: 6 bytes for each "@", each "password=" and each
//   "!ENC!" (in any case) of the line.
// The password holds no ":", "@" or "!" (the first two end it in any URL; a password starting
// with "!ENC!" is a protected value with its own marker rules).
#include <ctype.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz_check.h"
#include "log/ylog.h"

namespace {

std::string Without(std::string text, const char* bytes) {
  std::string out;
  for (char c : text)
    if (std::string(bytes).find(c) == std::string::npos && c != '\x01') out += c;
  return out;
}

// Occurrences of a lower-case word, in any case.
size_t Count(std::string text, const std::string& what) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The masking reports a protected value without its end marker on standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  FuzzedDataProvider in(data, size);
  // A "/" before the "@" makes the "@" part of a path, so a user name never has one.
  std::string user = Without(in.ConsumeRandomLengthString(32), ":@!/");
  std::string password = "\x01" + Without(in.ConsumeRandomLengthString(32), ":@!");
  std::string before = Without(in.ConsumeRandomLengthString(512), "");
  std::string after = Without(in.ConsumeRemainingBytesAsString(), "");

  std::string line = before + "smb://" + user + ":" + password + "@host/share" + after;
  std::string masked = ScrubSMBPasswords(line);
  Check(masked.find('\x01') == std::string::npos);
  Check(masked.size() <=
        line.size() + 6 * (Count(line, "@") + Count(line, "password=") + Count(line, "!enc!")));

  // Text without any URL marker, "password=" or protected-value marker passes unchanged.
  std::string plain = Without(before, "/=!");
  Check(ScrubSMBPasswords(plain) == plain);
  return 0;
}
