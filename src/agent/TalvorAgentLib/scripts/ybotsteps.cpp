#include "scripts/ybotsteps.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "base/handles.h"
#include "base/ystring.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "files/safepath.h"
#include "log/ylog.h"
#include "process/yrun.h"
#include "scripts/ybotscommon.h"
#include "transfer/location.h"
#include "transfer/web.h"

namespace {

constexpr size_t kOutputMax = 64 * 1024;
constexpr int kStatusTimedOut = 124;

// <run timeout="seconds">command</run>: a command for /bin/sh -c, limited to its timeout.
bool ParseRunStep(xmlNode* element, YbotStep* out, std::string* error) {
  std::string limit = XmlAttributeText(element, "timeout");
  long seconds = limit.empty() ? kYbotStepDefaultSeconds : strtol(limit.c_str(), nullptr, 10);
  out->limitSeconds =
      seconds <= 0 || seconds > kYbotStepMaxSeconds ? kYbotStepDefaultSeconds : seconds;
  out->command = XmlNodeText(element);
  if (out->command.size() <= kYbotCommandMax) return true;
  *error = StringPrintf("command of %zu bytes refused, at most %zu", out->command.size(),
                        kYbotCommandMax);
  return false;
}

int RunCommandStep(const YbotStep& step, const YbotStepContext& context) {
  context.log(StringPrintf("run (limit %ld s): %s\n", step.limitSeconds, step.command.c_str()));
  setenv("YBOT_ID", std::to_string(context.id).c_str(), 1);
  setenv("YBOT_VERSION", context.version.c_str(), 1);
  setenv("YBOT_EVENT", context.event.c_str(), 1);
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", step.command};
  request.workdir = AppDataDir();
  request.out = ChildStream::kCapture;
  request.err = ChildStream::kWithStdout;
  request.captureMax = kOutputMax;
  request.timeoutMs = static_cast<int>(step.limitSeconds * 1000);
  request.failStatus = 126;
  ProcessResult r;
  if (!RunProcess(request, &r)) {
    context.log("status 1: " + RunFailureText(r) + "\n");
    return 1;
  }
  int status = r.timedOut ? kStatusTimedOut : ExitStatus(r);
  context.log(StringPrintf("status %d%s\n", status, r.timedOut ? " (time limit reached)" : ""));
  if (!r.out.empty()) context.log("output:\n" + r.out + (r.out.back() == '\n' ? "" : "\n"));
  return status;
}

// <download url="..." file="..."/>: a transfer through the agent's own code.
bool ParseDownloadStep(xmlNode* element, YbotStep* out, std::string* error) {
  out->limitSeconds = kYbotDownloadSeconds;
  out->url = XmlAttributeText(element, "url");
  out->file = XmlAttributeText(element, "file");
  if (out->url.size() <= kYbotStepValueMax && out->file.size() <= kYbotStepValueMax) return true;
  *error = StringPrintf("url or file longer than %zu bytes refused", kYbotStepValueMax);
  return false;
}

int DownloadStep(const YbotStep& step, const YbotStepContext& context) {
  // The run log is no log facility line: it gets the URL without its password itself.
  context.log(
      StringPrintf("download: %s -> %s\n", UrlForLog(step.url.c_str()).c_str(), step.file.c_str()));
  char target[1024];
  if (step.file.empty() || !CopyCut(target, sizeof target, step.file.c_str()) ||
      !ExpandFilePath(target, sizeof target)) {
    context.log("status 1: bad file name\n");
    return 1;
  }
  // A later step may run what lands here: only a folder that no one but root can change will do.
  const std::string path = target;
  const size_t slash = path.rfind('/');
  std::string folder =
      slash == std::string::npos ? path : path.substr(0, std::max<size_t>(slash, 1));
  std::string why;
  if (SchemeOf(target) == LocationScheme::kLocal && !IsRootOnlyFolder(folder, &why)) {
    YLOG(LOG_NORMAL, "runybot: download to %s refused: %s", target, why.c_str());
    context.log("status 1: destination refused: " + why + "\n");
    return 1;
  }
  uint32_t code = 0;
  TransferOptions options;
  options.maxSeconds = step.limitSeconds;
  int ok = DownloadFile(step.url.c_str(), target, &code, options);
  context.log(StringPrintf("status %d (result code %u)\n", ok ? 0 : 1, code));
  return ok ? 0 : 1;
}

// Every kind of step: the element's name, its parse (texts and time limit), its run.
constexpr YbotStepKind kYbotStepKinds[] = {
    {"run", ParseRunStep, RunCommandStep},
    {"download", ParseDownloadStep, DownloadStep},
};

}  // namespace

const YbotStepKind* FindYbotStepKind(const char* name) {
  for (const YbotStepKind& kind : kYbotStepKinds) {
    if (name && strcmp(kind.name, name) == 0) return &kind;
  }
  return nullptr;
}

bool ParseYbotStep(xmlNode* step, YbotStep* out, std::string* error) {
  *out = YbotStep{};
  out->name = reinterpret_cast<const char*>(step->name);
  out->kind = FindYbotStepKind(out->name.c_str());
  if (!out->kind) {
    *error = "unknown step <" + out->name + ">";
    return false;
  }
  if (out->kind->parse(step, out, error)) return true;
  *error = "<" + out->name + "> " + *error;
  return false;
}

long YbotStepLimitSeconds(xmlNode* step) {
  YbotStep parsed;
  std::string error;
  if (!step || step->type != XML_ELEMENT_NODE || !ParseYbotStep(step, &parsed, &error)) return 0;
  return parsed.limitSeconds;
}

namespace {

xmlNode* StepsElement(xmlNode* root) {
  xmlNode* ybot = FindConfigElement(root) ? FirstElementChild(root, "ybot") : nullptr;
  return ybot ? FirstElementChild(ybot, "steps") : nullptr;
}

}  // namespace

long YbotRunLimitSeconds(const char* path) {
  long total = kYbotRunnerSlackSeconds;
  XmlDocHandle doc = path ? ReadXmlDocument(path, nullptr) : XmlDocHandle();
  xmlNode* steps = StepsElement(doc ? xmlDocGetRootElement(doc.get()) : nullptr);
  for (xmlNode* step = steps ? steps->children : nullptr; step; step = step->next) {
    total += YbotStepLimitSeconds(step);
    if (total >= kYbotRunMaxSeconds) return kYbotRunMaxSeconds;
  }
  return total;
}

int RunYbotSteps(xmlNode* steps, const YbotStepContext& context) {
  int index = 0;
  for (xmlNode* step = steps ? steps->children : nullptr; step; step = step->next) {
    if (step->type != XML_ELEMENT_NODE) continue;
    context.log(StringPrintf("step %d: ", ++index));
    YbotStep parsed;
    std::string error;
    if (!ParseYbotStep(step, &parsed, &error)) {
      context.log(error + "\nstatus 1\n");
      return 1;
    }
    if (parsed.kind->run(parsed, context) != 0) return 1;
  }
  return 0;
}
