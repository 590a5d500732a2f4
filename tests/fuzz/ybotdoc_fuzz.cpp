// libFuzzer target for script documents as the agent and runybot read them: the schedule, the
// events, the version and every step. No text read out of a document may be longer than the
// document itself (an expanded entity would be), and a step the parse accepts keeps its caps.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "scripts/ybotscommon.h"
#include "scripts/ybotsteps.h"

namespace {

size_t s_size = 0;

void CheckTexts(xmlNode* node, int depth) {
  for (xmlNode* n = node; n && depth < 64; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    Check(XmlNodeText(n).size() <= s_size);
    for (xmlAttr* a = n->properties; a; a = a->next)
      Check(XmlNodeText(a->children).size() <= s_size);
    CheckTexts(n->children, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  s_size = size;
  XmlDocHandle doc = ParseXmlDocument(std::string_view(reinterpret_cast<const char*>(data), size),
                                      "fuzz", nullptr);
  if (!doc) return 0;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  CheckTexts(root, 0);
  FindScheduleElement(root);
  Check(XmlAttributeText(FindConfigElement(root), "version").size() <= size);
  xmlNode* steps = FirstElementChild(FirstElementChild(root, "ybot"), "steps");
  for (xmlNode* step = steps ? steps->children : nullptr; step; step = step->next) {
    if (step->type != XML_ELEMENT_NODE) continue;
    YbotStep parsed;
    std::string error;
    if (!ParseYbotStep(step, &parsed, &error)) continue;
    Check(parsed.command.size() <= kYbotCommandMax && parsed.url.size() <= kYbotStepValueMax &&
          parsed.file.size() <= kYbotStepValueMax);
    Check(parsed.limitSeconds >= 1 && parsed.limitSeconds <= kYbotStepMaxSeconds);
  }
  return 0;
}
