#include "ybotsteps.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ybotscommon.h"

namespace {

bool Named(const xmlNode* node, const char* name) {
  return strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

}  // namespace

long YbotStepLimitSeconds(xmlNode* step) {
  if (!step || step->type != XML_ELEMENT_NODE) return 0;
  if (Named(step, "download")) return kYbotDownloadSeconds;
  if (!Named(step, "run")) return 0;
  xmlChar* value = xmlGetNoNsProp(step, reinterpret_cast<const xmlChar*>("timeout"));
  long seconds = value ? strtol(reinterpret_cast<const char*>(value), nullptr, 10) : 0;
  xmlFree(value);
  return seconds > 0 && seconds <= kYbotStepMaxSeconds ? seconds : kYbotStepDefaultSeconds;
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
