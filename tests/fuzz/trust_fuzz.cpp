// libFuzzer target for the pin file's parser. For any input:
// - a parse that succeeds gives at most the entry cap, each entry a host name, a service of
//   link, web or *, a valid pin or "-", and a known way of learning;
// - what it gives, written out and read back, is the same entries (the file the agent rewrites
//   never changes what it said);
// - a parse that fails gives no entries and says which line.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "trust.h"
#include "yhostname.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  return 0;
}

namespace {

bool Same(const TrustEntry& a, const TrustEntry& b) {
  return a.host == b.host && a.service == b.service && a.pin == b.pin && a.when == b.when &&
         a.how == b.how;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<TrustEntry> entries;
  std::string error;
  if (!TrustParse(text, &entries, &error)) {
    Check(entries.empty());
    Check(error.compare(0, 5, "line ") == 0);
    return 0;
  }
  Check(entries.size() <= kTrustEntriesMax);
  for (const TrustEntry& e : entries) {
    Check(IsAcceptableHostName(e.host.c_str()));
    Check(e.service == "link" || e.service == "web" || e.service == "*");
    Check(e.pin == "-" || IsValidPin(e.pin));
    Check(e.how == "enrolled" || e.how == "first-contact" || e.how.rfind("vouched-by:", 0) == 0);
    Check(e.when >= 0);
  }
  std::vector<TrustEntry> again;
  Check(TrustParse(TrustFormat(entries), &again, &error));
  Check(again.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) Check(Same(entries[i], again[i]));
  return 0;
}
