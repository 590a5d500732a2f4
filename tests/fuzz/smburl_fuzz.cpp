// libFuzzer target for the SMB URL parser and the URL form that may be logged.
// - An URL is put together from generated parts (domain, user, password, host, share, path; the
//   password sometimes a protected value) and must split back into exactly those parts, with the
//   protected value replaced by what the decryption gives.
// - The logged form of that URL holds no byte of a plain password: the password starts with the
//   byte 0x01, which no other part holds.
// - Any text (the raw input) either fails or gives results that keep the buffer sizes and the
//   shapes of the parts ("\\host\share", full text starting with the share text).
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/ystring.h"
#include "config/aes.h"
#include "fuzz_check.h"
#include "log/ylog.h"
#include "transfer/ysamba.h"

// The target links only the SMB module and the helpers it calls; log lines go nowhere.
LogStruct g_ls;
void LogMsgEx(LogStruct*, uint32_t, const char*, const char*, ...) {}

// Stands in for the decryption: every "!ENC!x!ENC!" becomes "<x>".
int ScanBase64DecodeAndDecrypt(const char* text, char** result) {
  std::string in(text ? text : ""), out;
  size_t pos = 0;
  for (;;) {
    size_t open = in.find("!ENC!", pos);
    size_t close = open == std::string::npos ? open : in.find("!ENC!", open + 5);
    if (close == std::string::npos) break;
    out += in.substr(pos, open - pos) + "<" + in.substr(open + 5, close - open - 5) + ">";
    pos = close + 5;
  }
  out += in.substr(pos);
  *result = strdup(out.c_str());
  return 0;
}

namespace {

// A text without the given bytes, NULs and the password marker 0x01.
std::string Part(FuzzedDataProvider& in, size_t max, const char* excluded) {
  std::string out;
  for (char c : in.ConsumeRandomLengthString(max))
    if (c != '\0' && c != '\x01' && !strchr(excluded, c)) out += c;
  return out;
}

struct Buffers {
  char user[kSmbCredentialSize], password[kSmbCredentialSize], domain[kSmbCredentialSize];
  char share[kSmbShareSize], full[kSmbShareSize];
};

void CheckShapes(const Buffers& b) {
  Check(strnlen(b.user, sizeof b.user) < sizeof b.user);
  Check(strnlen(b.password, sizeof b.password) < sizeof b.password);
  Check(strnlen(b.domain, sizeof b.domain) < sizeof b.domain && b.domain[0] != 0);
  Check(strnlen(b.share, sizeof b.share) < sizeof b.share);
  Check(strnlen(b.full, sizeof b.full) < sizeof b.full);
  Check(strncmp(b.share, "\\\\", 2) == 0 && strchr(b.share + 2, '\\') != nullptr);
  Check(strncmp(b.full, b.share, strlen(b.share)) == 0);
  Check(!strchr(b.user, ':') && !strchr(b.domain, ':') && !strchr(b.domain, ';'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  {
    // The raw input as an URL, with the scheme put in front when it is missing.
    std::string raw(reinterpret_cast<const char*>(data), size);
    raw = raw.c_str();
    if (!IsSmbUrl(raw.c_str())) raw = "smb://" + raw;
    Buffers b;
    if (ParseSMBUrl(raw.c_str(), b.user, b.password, b.domain, b.share, b.full)) CheckShapes(b);
    UrlForLog(raw.c_str());
  }

  FuzzedDataProvider in(data, size);
  const bool withDomain = in.ConsumeBool(), withPassword = in.ConsumeBool();
  const bool protectedValue = in.ConsumeBool(), withPath = in.ConsumeBool();
  // No "!" outside the protected value: a stray marker would make an URL of another shape.
  std::string domain = Part(in, 40, ":;@/!");
  std::string user = Part(in, 40, ":;@/!");
  // "@" may stand in a plain password (the last "@" before the host ends the credentials); "/"
  // only inside a protected value, whose Base64 text never holds an "@".
  std::string secret = Part(in, 40, protectedValue ? "!@" : "/!");
  // No ":" in the host: "smb://h:x/s@y" reads as user "h" with the password "x/s".
  std::string host = Part(in, 40, "@/!:");
  std::string share = Part(in, 40, "/!");
  std::string path = Part(in, 200, "");
  std::string password = protectedValue ? "!ENC!" + secret + "!ENC!" : "\x01" + secret;
  std::string expectedPassword = protectedValue ? "<" + secret + ">" : password;

  std::string url = "smb://";
  if (withDomain) url += domain + ";";
  url += user;
  if (withPassword) url += ":" + password;
  url += "@" + host + "/" + share;
  if (withPath) url += "/" + path;

  Buffers b;
  Check(ParseSMBUrl(url.c_str(), b.user, b.password, b.domain, b.share, b.full) == 1);
  CheckShapes(b);
  Check(b.user == user);
  Check(b.password == (withPassword ? expectedPassword : ""));
  Check(b.domain == (withDomain && !domain.empty() ? domain : "."));
  Check(b.share == "\\\\" + host + "\\" + share);
  Check(b.full == std::string(b.share) + (withPath ? "/" + path : ""));

  std::string logged = UrlForLog(url.c_str());
  Check(logged.find('\x01') == std::string::npos);
  // Without credentials nothing is hidden.
  std::string open = "smb://" + host + "/" + share;
  Check(UrlForLog(open.c_str()) == open);
  return 0;
}
