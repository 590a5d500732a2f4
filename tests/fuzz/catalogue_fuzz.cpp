// libFuzzer target for the appliance's script configuration answer: it is turned into the cached
// list, which must then read back (the agent's own writing never makes a list it cannot parse,
// which would send it to the appliance at every pass) with no more entries than the answer had
// items and only versions that are safe in a file name.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "files/safefile.h"
#include "fuzz_check.h"
#include "fuzz_root.h"
#include "scripts/ybotcache.h"
#include "scripts/ybotscommon.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer = FuzzRoot() + "/answer.xml";
  char dir[1024];
  Check(GetYbotCacheDir(dir, sizeof dir) == 1);
  const std::string list = std::string(dir) + "ybots.xml";
  SafeRemove(list.c_str(), "fuzz");
  Check(SafeReplaceFile(answer.c_str(), std::string_view(reinterpret_cast<const char*>(data), size),
                        0600, "fuzz"));
  if (!ConvertToYbotsDescXml(answer.c_str(), list.c_str())) return 0;
  XmlDocHandle written = ReadXmlDocument(list.c_str(), nullptr);
  Check(written != nullptr);
  XmlDocHandle read = ReadXmlDocument(answer.c_str(), nullptr);
  Check(read != nullptr);
  size_t items = 0;
  xmlNode* array = FirstElementChild(xmlDocGetRootElement(read.get()), "ybotdesc_array");
  for (xmlNode* n = array ? array->children : nullptr; n; n = n->next) {
    items += n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "item");
  }
  YBotDesc* entries = nullptr;
  int32_t count = 0;
  GetActiveYbotsListFromCache(&entries, &count);
  Check(count >= 0 && static_cast<size_t>(count) <= items);
  for (int32_t i = 0; i < count; ++i) {
    Check(!entries[i].version || IsSafeYbotVersion(entries[i].version));
  }
  FreeYBotDesc(&entries, count);
  return 0;
}
