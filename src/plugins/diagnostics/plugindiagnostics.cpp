// The diagnostics plugin, shipped in the agent's program directory. It answers the appliance's
// questions about this agent on plugin id 20: a request is one word (VERSION, UPTIME, LINK,
// SCHEDULER, CACHE or ALL); the answer is a payload of "key=value" lines for the same plugin id,
// followed by the request's message-done with status 0. An unknown word gets status 1 and no
// answer; status 2 means the answer could not be handed to the link.
//
// Threads: the host calls the entry points on its event-loop thread (init and free on the main
// thread, around the loop). Every answer is built and sent on the host's worker thread, from a
// job that carries its own copy of the link state, so nothing here is shared between threads
// except what init sets before the first payload.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <new>
#include <string>
#include <string_view>

#include "api/plugin_api.h"
#include "diagnostics_report.h"

#define YPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint16_t kPluginId = 20;
constexpr uint32_t kStatusAnswered = 0;
constexpr uint32_t kStatusUnknownRequest = 1;
constexpr uint32_t kStatusNotSent = 2;
constexpr size_t kWordMax = 32;

enum Section : unsigned {
  kVersion = 1u << 0,
  kUptime = 1u << 1,
  kLink = 1u << 2,
  kScheduler = 1u << 3,
  kCache = 1u << 4,
};

struct Request {
  const char* word;
  unsigned sections;
};

const Request kRequests[] = {
    {"VERSION", kVersion}, {"UPTIME", kUptime},
    {"LINK", kLink},       {"SCHEDULER", kScheduler},
    {"CACHE", kCache},     {"ALL", kVersion | kUptime | kLink | kScheduler | kCache},
};

struct Job {
  uint32_t msgId;
  void* connection;
  const Request* request;   // null for an unknown word
  char word[kWordMax + 1];  // as received, for the log
  diagnostics::LinkSnapshot link;
};

// Set by ypiInit before the first payload; read-only afterwards (also on the worker thread).
const HostCallbacks* s_host = nullptr;
std::string s_installDir;
std::string s_appDataDir;
std::string s_machineId;
// Event-loop thread only.
diagnostics::LinkSnapshot s_link{"disconnected", 0, 0, 0};
bool s_stopping = false;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Log(const char* format, ...) {
  if (!s_host) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  s_host->log(kPluginId, text);
}

// The request is the payload's first line without surrounding blanks, matched ignoring case; the
// payload is text, so a NUL ends it. The word is kept for the log, cut, with unprintable bytes
// shown as "?".
const Request* FindRequest(const char* payload, uint32_t length, char* word) {
  std::string_view text = payload ? std::string_view(payload, length) : std::string_view();
  text = text.substr(0, text.find_first_of(std::string_view("\n\0", 2)));
  size_t first = text.find_first_not_of(" \t\r");
  text = first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  size_t shown = text.size() < kWordMax ? text.size() : kWordMax;
  for (size_t i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    word[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  word[shown] = '\0';
  for (const Request& request : kRequests) {
    if (strlen(request.word) == text.size() &&
        strncasecmp(request.word, text.data(), text.size()) == 0) {
      return &request;
    }
  }
  return nullptr;
}

std::string BuildAnswer(const Job& job) {
  std::string answer;
  diagnostics::AddLine(&answer, "msgid", std::to_string(job.msgId));
  diagnostics::AddLine(&answer, "request", job.request->word);
  unsigned sections = job.request->sections;
  int64_t now = time(nullptr);
  if (sections & kVersion) diagnostics::ReportVersion(s_machineId, &answer);
  if (sections & kUptime) diagnostics::ReportUptime(&answer);
  if (sections & kLink) diagnostics::ReportLink(job.link, now, &answer);
  if (sections & kScheduler) diagnostics::ReportScheduler(s_appDataDir, now, &answer);
  if (sections & kCache) diagnostics::ReportCache(s_installDir, s_appDataDir, &answer);
  return answer;
}

// The job's only step, queued as a completion without a work function: the worker runs it in
// queue order, and the host runs such an item even when its worker stops with the item still
// queued, so every job is answered and freed exactly once.
int Answer(int /*result*/, void* argument) {
  Job* job = static_cast<Job*>(argument);
  uint32_t status;
  if (!job->request) {
    Log("diagnostics: unknown request '%s' (message %u)", job->word, job->msgId);
    status = kStatusUnknownRequest;
  } else {
    try {
      std::string answer = BuildAnswer(*job);
      Log("diagnostics: answering %s (message %u, %zu bytes)", job->request->word, job->msgId,
          answer.size());
      bool sent = s_host->sendPayload(kPluginId, static_cast<uint32_t>(answer.size()),
                                      answer.data(), job->connection) != 0;
      status = sent ? kStatusAnswered : kStatusNotSent;
    } catch (const std::bad_alloc&) {
      Log("diagnostics: out of memory answering message %u", job->msgId);
      status = kStatusNotSent;
    }
  }
  int done = s_host->msgDone(job->msgId, status, job->connection);
  delete job;
  return done;
}

bool TableComplete(const HostCallbacks* callbacks) {
  return callbacks && callbacks->version == HOST_CALLBACKS_VERSION && callbacks->sendPayload &&
         callbacks->log && callbacks->workerEnqueue && callbacks->msgDone;
}

}  // namespace

YPI_EXPORT int ypiInit(const char* installedDir, const char* appDataDir, const char* /*userData*/,
                       const HostCallbacks* callbacks, const char* machineId,
                       PluginRecord* record) {
  if (!TableComplete(callbacks) || !installedDir || !appDataDir || !record) {
    if (callbacks && callbacks->log) callbacks->log(kPluginId, "diagnostics: unusable host table");
    return 0;
  }
  try {
    s_installDir = installedDir;
    s_appDataDir = appDataDir;
    s_machineId = machineId ? machineId : "";
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // A restart of the agent loads the plugin again, and the library may have stayed mapped.
  s_host = callbacks;
  s_link = diagnostics::LinkSnapshot{"disconnected", time(nullptr), 0, 0};
  s_stopping = false;
  record->id = kPluginId;
  return 1;
}

YPI_EXPORT int ypiFree(void) {
  s_host = nullptr;
  return 1;
}

YPI_EXPORT int ypiRecvPayload(uint32_t length, const char* payload, uint32_t msgId,
                              void* connection) {
  // The worker stops with the agent: a job queued now could outlive this library.
  if (s_stopping || !s_host) return 0;
  Job* job = new (std::nothrow) Job{};
  if (!job) return 0;
  job->msgId = msgId;
  job->connection = connection;
  job->request = FindRequest(payload, length, job->word);
  job->link = s_link;
  if (!s_host->workerEnqueue(nullptr, job, Answer)) {
    Log("diagnostics: unable to queue message %u", msgId);
    delete job;
    return 0;
  }
  return 1;
}

YPI_EXPORT void ypiRecvNotification(int code) {
  int64_t now = time(nullptr);
  switch (code) {
    case NotifyConnected:
      s_link.state = "connected";
      s_link.since = now;
      ++s_link.connects;
      break;
    case NotifyDisconnected:
      // Also sent after a connect attempt that failed; only a change of state counts.
      if (strcmp(s_link.state, "connected") == 0) {
        s_link.state = "disconnected";
        s_link.since = now;
      }
      break;
    case NotifyRedirected:
      ++s_link.redirects;
      break;
    case NotifyStopping:
      s_stopping = true;
      s_link.state = "stopping";
      s_link.since = now;
      break;
    default:
      break;
  }
}
