#include "scripts/ybotsteps.h"

#include <string>

#include "scripts/ybotscommon.h"

long YbotStepLimitSeconds(xmlNode* step) {
  YbotStep parsed;
  std::string error;
  if (!step || step->type != XML_ELEMENT_NODE || !ParseYbotStep(step, &parsed, &error)) return 0;
  if (parsed.kind == YbotStepKind::kRun) return parsed.timeoutSeconds;
  return parsed.kind == YbotStepKind::kDownload ? kYbotDownloadSeconds : 0;
}

long YbotRunLimitSeconds(const char* path) {
  long total = kYbotRunnerSlackSeconds;
  XmlDocHandle doc = path ? ReadXmlDocument(path, nullptr) : XmlDocHandle();
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  xmlNode* ybot = FindConfigElement(root) ? FirstElementChild(root, "ybot") : nullptr;
  xmlNode* steps = ybot ? FirstElementChild(ybot, "steps") : nullptr;
  for (xmlNode* step = steps ? steps->children : nullptr; step; step = step->next) {
    total += YbotStepLimitSeconds(step);
    if (total >= kYbotRunMaxSeconds) return kYbotRunMaxSeconds;
  }
  return total;
}
