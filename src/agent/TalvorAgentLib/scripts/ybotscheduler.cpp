#include "scripts/ybotscheduler.h"
#include "scripts/ybotscheduler_internal.h"

#include <event2/event.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/lock.h"
#include "base/ystring.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "log/ylog.h"
#include "process/ylaunch_client.h"
#include "process/ylaunch_client_interface.h"
#include "scripts/executionstate.h"
#include "scripts/ybotcache.h"
#include "scripts/ybotschedule.h"
#include "scripts/ybotscommon.h"
#include "scripts/ybotsteps.h"

Lock* g_TalvorOfflineSchedulerLock = nullptr;
uint8_t g_SchedulerThreadRunning = 0;
pthread_t g_SchedulerThread;

namespace {

constexpr size_t kArgumentsSize = 1024;

// The timer of the current daemon pass (event-loop thread only).
event* s_timer = nullptr;
// Scheduler threads started and not yet ended; StopSchedulerTimer waits for 0 so that the locks
// the threads use outlive them.
std::atomic<int> s_activePasses{0};
// Set while the daemon pass ends: a running scheduler pass stops after its current script.
std::atomic<bool> s_stopRequested{false};
// Set when a stop has waited kStopGraceSeconds for the running script: the runner is ended, so
// that the agent stops within its service's stop time-out whatever the script does.
std::atomic<bool> s_endRunningScript{false};
constexpr int kStopGraceSeconds = 20;

struct PathText {
  char* text = nullptr;
  ~PathText() { free(text); }
};

void ArmTimer(event* timer) {
  timeval interval{kSchedulerIntervalSeconds, 0};
  if (timer && event_add(timer, &interval) != 0)
    YLOG(LOG_NORMAL, "Unable to arm the scheduler timer");
}

std::string LocalTimeText(time_t when) {
  struct tm parts;
  char text[64];
  sprintftime(text, localtime_r(&when, &parts));
  return text;
}

bool IsStar(const char* field) {
  return field && strcmp(field, "*") == 0;
}

}  // namespace

bool StartSchedulerTimer(event_base* base) {
  s_stopRequested = false;
  s_endRunningScript = false;
  {
    ScopedLock hold(g_TalvorOfflineSchedulerLock);
    g_SchedulerThreadRunning = 0;
  }
  if (!base) return false;
  s_timer = event_new(base, -1, 0, CBSchedulerTimeOut, event_self_cbarg());
  if (!s_timer) {
    YLOG(LOG_NORMAL, "Unable to create the scheduler timer");
    return false;
  }
  ArmTimer(s_timer);
  return true;
}

void StopSchedulerTimer() {
  if (s_timer) {
    event_free(s_timer);  // also takes it off the loop
    s_timer = nullptr;
  }
  s_stopRequested = true;
  if (s_activePasses.load() > 0) YLOG(LOG_NORMAL, "Waiting for the running scheduler pass to end");
  for (int waitedMs = 0; s_activePasses.load() > 0; waitedMs += 20) {
    if (waitedMs == kStopGraceSeconds * 1000) {
      YLOG(LOG_NORMAL, "The running script did not end within %d seconds of the stop: ending it",
           kStopGraceSeconds);
      s_endRunningScript = true;
    }
    usleep(20000);
  }
}

void CBSchedulerTimeOut(evutil_socket_t fd, short, void* timer) {
  if (fd != -1) YLOG(LOG_VERBOSE, "fd is %d", static_cast<int>(fd));
  event* self = static_cast<event*>(timer);
  {
    ScopedLock hold(g_TalvorOfflineSchedulerLock);
    if (!hold.held()) {
      ArmTimer(self);
      return;
    }
    if (g_SchedulerThreadRunning) {
      ArmTimer(self);
      return;
    }
    g_SchedulerThreadRunning = 1;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) != 0)
    YLOG(LOG_NORMAL, "Unable to setdetachstate for thread, should never get here");
  ++s_activePasses;
  int created = pthread_create(&g_SchedulerThread, &attributes, SchedulerThreadProcess, nullptr);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    --s_activePasses;
    YLOG(LOG_NORMAL, "Unable to create scheduler thread");
    return;
  }
  ArmTimer(self);
}

void* SchedulerThreadProcess(void*) {
  ExecuteBySchedule();
  {
    ScopedLock hold(g_TalvorOfflineSchedulerLock);
    g_SchedulerThreadRunning = 0;
  }
  --s_activePasses;
  return nullptr;
}

// Lines of a pass carry the name of the public function that does the same for one script.
#define SCHEDULE_LOG(flags, ...) LogMsgEx(&g_ls, (flags), "RunNowBySchedule", __VA_ARGS__)
#define EVENT_LOG(flags, ...) LogMsgEx(&g_ls, (flags), "RunNowByEvent", __VA_ARGS__)

namespace {

time_t SystemClock() {
  return time(nullptr);
}
SchedulerClock s_clock = SystemClock;

// A next time that the pass computed and the state file does not hold yet. It is kept for the
// life of the process and stored with the next pass that can write the file, so that a full or
// read-only disk never lets a due script run again for the same due time.
struct Unstored {
  ExecStateChange change;
  bool announce = false;       // "Setting Next to" is logged once the time is stored
  bool failureLogged = false;  // the failure to store is logged once per script
};

// A script document as a pass needs it, parsed again only when the file changed.
struct ParsedDoc {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  uint64_t seenInPass = 0;
  YbotRunConditions conditions{};
  // The latest next time a run could have stored at `boundAt` (see StoredTimeIsPlausible).
  bool hasBound = false;
  time_t boundAt = 0;
  time_t bound = 0;

  ParsedDoc() = default;
  ParsedDoc(const ParsedDoc&) = delete;
  ParsedDoc& operator=(const ParsedDoc&) = delete;
  ~ParsedDoc() { ybotScheduleFree(&conditions.schedule); }
};

// All below belong to the pass that holds s_passMutex (one at a time: the scheduler thread).
std::mutex s_passMutex;
std::map<int32_t, Unstored> s_unstored;
std::unordered_map<std::string, std::unique_ptr<ParsedDoc>> s_docs;
uint64_t s_passNumber = 0;

// The document at `path`, parsed when it is new or changed since the last look; null when it
// cannot be read.
ParsedDoc* Document(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return nullptr;
  std::unique_ptr<ParsedDoc>& doc = s_docs[path];
  if (!doc || doc->dev != st.st_dev || doc->ino != st.st_ino || doc->size != st.st_size ||
      doc->mtime.tv_sec != st.st_mtim.tv_sec || doc->mtime.tv_nsec != st.st_mtim.tv_nsec) {
    doc = std::make_unique<ParsedDoc>();
    doc->dev = st.st_dev;
    doc->ino = st.st_ino;
    doc->size = st.st_size;
    doc->mtime = st.st_mtim;
    GetYbotRunConditions(path, &doc->conditions);
  }
  doc->seenInPass = s_passNumber;
  return doc.get();
}

time_t NextFrom(time_t when, const YbotSchedule& s) {
  return GetNextExecutionTime(when, s.minutes, s.hours, s.daysOfMonth, s.months, s.daysOfWeek);
}

// After a run the next time is searched from a minute on, or a day on for a weekly schedule, so
// that the run's own minute (or day) is not found again.
time_t AfterRun(time_t now, const YbotSchedule& s) {
  return now + (IsStar(s.daysOfWeek) ? 60 : 86400);
}

// A stored time can be at most what a run now would store; one further ahead was stored before
// the clock was set back, and trusting it would hold the script for the size of the correction.
// The latest plausible time grows with the clock, so it is computed again only when the clock
// went back or the stored time passes it.
bool StoredTimeIsPlausible(ParsedDoc* doc, time_t stored, time_t now) {
  const YbotSchedule& s = doc->conditions.schedule;
  if (doc->hasBound && now >= doc->boundAt && stored <= doc->bound) return true;
  doc->bound = NextFrom(AfterRun(now, s), s);
  doc->boundAt = now;
  doc->hasBound = true;
  return stored <= doc->bound;
}

class SchedulePass {
 public:
  SchedulePass() : lastStore_(std::chrono::steady_clock::now()) {
    ++s_passNumber;
    state_.Load();
  }
  ~SchedulePass() { Store(); }

  // A script by its schedule; true when it ran.
  bool BySchedule(int32_t id, const char* version);
  // A script by its NOW event; true when it ran.
  bool ByNow(int32_t id, const char* version);
  // Drops what the documents of scripts no longer listed cost.
  static void ForgetUnseenDocuments();

 private:
  bool StoredNext(int32_t id, const char* version, time_t* next) const;
  void Change(int32_t id, time_t next, const char* version, bool remove, bool announce);
  void StoreIfDue();
  void Store();

  ExecStateSnapshot state_;
  std::chrono::steady_clock::time_point lastStore_;
};

// The cached path of a script's document, or null (logged) when it is not in the cache.
char* CachedDocument(int32_t id, const char* version, const char* tag) {
  char* path = GetYbot(id, version, 1);
  if (!path || !FileExists(path)) {
    LogMsgEx(&g_ls, LOG_NORMAL, tag, "Failed to get ybot [%d-%s]", id, version ? version : "");
    free(path);
    return nullptr;
  }
  return path;
}

// Runs a script whose document declares an event of `mask`; a NOW event is removed after it.
void RunForEvent(int32_t id, const char* version, const char* path, uint16_t mask) {
  const char* name = mask == kYbotEventLogon    ? "LOGON"
                     : mask == kYbotEventBootup ? "BOOTUP"
                                                : nullptr;
  EVENT_LOG(LOG_NORMAL, "Execute by Event ybot[%d : %s] %s", id, version, name ? name : "");
  RunYbot(id, version, name);
  if (mask == kYbotEventNow) {
    if (RemoveNowEvent(path))
      EVENT_LOG(LOG_NORMAL, "ybot[%d : %s] - Removed NOW event", id, version);
    else
      EVENT_LOG(LOG_NORMAL, "ybot[%d : %s] - Failed to remove NOW event", id, version);
  }
}

bool SchedulePass::StoredNext(int32_t id, const char* version, time_t* next) const {
  auto unstored = s_unstored.find(id);
  if (unstored != s_unstored.end()) {
    const ExecStateChange& c = unstored->second.change;
    if (c.remove || c.next == 0 || c.version != version) return false;
    *next = static_cast<time_t>(c.next);
    return true;
  }
  const YbotExecState* record = state_.Find(id);
  if (!record || record->next == 0 || record->id == 0 || !ExecStateHasVersion(record, version))
    return false;
  *next = static_cast<time_t>(record->next);
  return true;
}

void SchedulePass::Change(int32_t id, time_t next, const char* version, bool remove,
                          bool announce) {
  Unstored& u = s_unstored[id];
  u.change = ExecStateChange{id, static_cast<int64_t>(next), version ? version : "", remove};
  u.announce = announce;
}

bool SchedulePass::BySchedule(int32_t id, const char* version) {
  PathText path;
  path.text = CachedDocument(id, version, "RunNowBySchedule");
  if (!path.text) return false;
  ParsedDoc* doc = Document(path.text);
  const time_t now = s_clock();
  time_t next = 0;
  if (StoredNext(id, version, &next)) {
    SCHEDULE_LOG(LOG_DETAIL_LINE, "Got Next Execution time from file");
    if (next > now && doc && doc->conditions.hasSchedule &&
        !StoredTimeIsPlausible(doc, next, now)) {
      SCHEDULE_LOG(LOG_NORMAL,
                   "ybot[%d : %s] - Next %s lies beyond the schedule: the clock went back", id,
                   version, LocalTimeText(next).c_str());
      next = 0;
    }
  }
  if (next == 0) {
    if (!doc || !doc->conditions.hasSchedule) return false;
    next = NextFrom(now, doc->conditions.schedule);
    Change(id, next, version, false, false);
    SCHEDULE_LOG(LOG_VERBOSE, "Calculated Next Execution time");
  }
  SCHEDULE_LOG(LOG_DETAIL_LINE, "ybot[%d : %s] - Now: %s  Next:%s", id, version,
               LocalTimeText(now).c_str(), LocalTimeText(next).c_str());
  if (next >= now) return false;

  SCHEDULE_LOG(LOG_NORMAL, "Execute by schedule ybot[%d : %s]", id, version);
  RunYbot(id, version, nullptr);

  doc = Document(path.text);
  if (!doc || !doc->conditions.hasSchedule) {
    SCHEDULE_LOG(LOG_NORMAL, "No schedule found in ybot[%d : %s]", id, version);
    Change(id, 0, version, true, false);
    StoreIfDue();
    return false;
  }
  const YbotSchedule& schedule = doc->conditions.schedule;
  Change(id, NextFrom(AfterRun(s_clock(), schedule), schedule), version, false, true);
  StoreIfDue();
  return true;
}

bool SchedulePass::ByNow(int32_t id, const char* version) {
  if (!version) return false;
  PathText path;
  path.text = CachedDocument(id, version, "RunNowByEvent");
  if (!path.text) return false;
  ParsedDoc* doc = Document(path.text);
  if (!doc || !doc->conditions.hasEvents || !(doc->conditions.events & kYbotEventNow)) return false;
  RunForEvent(id, version, path.text, kYbotEventNow);
  return true;
}

// Called after each run: what the runs changed is stored at once, so that a crash after a run
// does not run the script again for the same due time; at most once a second, so that a pass
// in which a large catalogue is due does not rewrite the whole state for every quick run.
void SchedulePass::StoreIfDue() {
  if (std::chrono::steady_clock::now() - lastStore_ >= std::chrono::seconds(1)) Store();
}

void SchedulePass::Store() {
  lastStore_ = std::chrono::steady_clock::now();
  if (s_unstored.empty()) return;
  std::vector<ExecStateChange> changes;
  std::set<int32_t> kept;  // versions no record can hold stay in memory
  for (const auto& entry : s_unstored) {
    const ExecStateChange& c = entry.second.change;
    if (!c.remove && c.version.size() > kExecStateVersionMax)
      kept.insert(c.id);
    else
      changes.push_back(c);
  }
  bool stored = changes.empty() || StoreExecStateChanges(changes, nullptr) == 1;
  for (auto it = s_unstored.begin(); it != s_unstored.end();) {
    Unstored& u = it->second;
    const ExecStateChange& c = u.change;
    if (stored && !kept.count(it->first)) {
      if (u.announce)
        SCHEDULE_LOG(LOG_NORMAL, "ybot[%d : %s] - Setting Next to %s", c.id, c.version.c_str(),
                     LocalTimeText(c.next).c_str());
      else if (u.failureLogged)
        SCHEDULE_LOG(LOG_NORMAL, "ybot[%d : %s] - Stored next time, kept in memory until now", c.id,
                     c.version.c_str());
      it = s_unstored.erase(it);
      continue;
    }
    if (!u.failureLogged) {
      SCHEDULE_LOG(LOG_NORMAL, "ybot[%d : %s] - Failed to store next time %s, kept in memory", c.id,
                   c.version.c_str(), c.remove ? "(none)" : LocalTimeText(c.next).c_str());
      u.failureLogged = true;
    }
    ++it;
  }
}

void SchedulePass::ForgetUnseenDocuments() {
  for (auto it = s_docs.begin(); it != s_docs.end();) {
    if (it->second->seenInPass != s_passNumber)
      it = s_docs.erase(it);
    else
      ++it;
  }
}

}  // namespace

void SetSchedulerClockForTest(SchedulerClock clock) {
  s_clock = clock ? clock : SystemClock;
}

void ResetSchedulerMemoryForTest() {
  std::lock_guard<std::mutex> hold(s_passMutex);
  s_unstored.clear();
  s_docs.clear();
  s_stopRequested = false;
}

void ExecuteBySchedule() {
  YBotDesc* list = nullptr;
  int32_t count = 0;
  GetActiveYbotsListFromCache(&list, &count);
  {
    std::lock_guard<std::mutex> hold(s_passMutex);
    SchedulePass pass;
    for (int32_t i = 0; i < count && !s_stopRequested; ++i) {
      // Ids 2 and 3 belong to the appliance's own inventory scripts: events only.
      if (list[i].id == 2 || list[i].id == 3) continue;
      if (!pass.BySchedule(list[i].id, list[i].version)) pass.ByNow(list[i].id, list[i].version);
    }
    if (!s_stopRequested) SchedulePass::ForgetUnseenDocuments();
  }
  FreeYBotDesc(&list, count);
}

void ExecuteByEvent(uint16_t mask) {
  if (mask & kYbotEventBootup)
    YLOG(LOG_NORMAL, "Execute By event BOOTUP");
  else if (mask & kYbotEventLogon)
    YLOG(LOG_NORMAL, "Execute By event LOGON");
  else
    YLOG(LOG_NORMAL, "Execute By event [%d]", mask);
  YBotDesc* list = nullptr;
  int32_t count = 0;
  GetActiveYbotsListFromCache(&list, &count);
  for (int32_t i = 0; i < count; ++i) RunNowByEvent(list[i].id, list[i].version, mask);
  FreeYBotDesc(&list, count);
}

int RunNowBySchedule(int32_t id, const char* version) {
  std::lock_guard<std::mutex> hold(s_passMutex);
  SchedulePass pass;
  return pass.BySchedule(id, version) ? 1 : 0;
}

int RunNowByEvent(int32_t id, const char* version, uint16_t mask) {
  if (!version) return 0;
  PathText path;
  path.text = CachedDocument(id, version, "RunNowByEvent");
  if (!path.text) return 0;
  uint16_t events = 0;
  if (!GetYbotEvents(path.text, &events) || (events & mask) == 0) return 0;
  RunForEvent(id, version, path.text, mask);
  return 1;
}

int RunYbot(int32_t id, const char* version, const char* event) {
  if (id == 0 || !version) {
    YLOG(LOG_NORMAL, "RunYbot : Invalid ybot filename");
    return 0;
  }
  // The version comes from the appliance: quoted, it reaches the runner as one argument.
  std::string quoted = ShellQuote(version);
  char arguments[kArgumentsSize];
  bool fits =
      event ? FormatCut(arguments, sizeof arguments, "%d %s -noLogUpload -event=%s", id,
                        quoted.c_str(), event)
            : FormatCut(arguments, sizeof arguments, "%d %s -noLogUpload", id, quoted.c_str());
  if (!fits) {
    // A cut argument text could end inside the quotes and mean something else to the shell.
    YLOG(LOG_NORMAL, "RunYbot : arguments of ybot [%d] too long", id);
    return 0;
  }
  YLOG(LOG_NORMAL, "Running : runybot %s", arguments);
  void* client = YLaunchClient_Setup();
  if (!client) {
    YLOG(LOG_NORMAL, "YLaunchClient_Setup failed");
    return 0;
  }
  YLaunchClient_SetShouldDetach(client, 0);
  YLaunchClient_SetShowWindow(client, 0);
  // The runner bounds each step itself; this bounds the whole run, so a runner that hangs
  // cannot hold the scheduler.
  char path[PATH_MAX];
  const long limit =
      YbotRunLimitSeconds(GetYbotLocalPath(id, version, path, sizeof path) ? path : nullptr);
  YLOG(LOG_VERBOSE, "RunYbot : ybot [%d] may run for %ld seconds", id, limit);
  YLaunchClient_SetTimeout(client, static_cast<int>(limit * 1000));
  YLaunchClient_SetCancel(client, &s_endRunningScript);
  // "./runybot" means the runner of the program directory, also when no plugin has made that
  // directory the agent's working directory.
  YLaunchClient_SetWorkingDirectory(client, InstalledDir().c_str());
  int result = YLaunchClient_Launch(client, "./runybot", arguments);
  YLaunchClient_Teardown(client);
  if (result == kLaunchTimedOut) {
    YLOG(LOG_NORMAL, "RunYbot : ybot [%d] did not end within %ld seconds, killed", id, limit);
    return 0;
  }
  if (result == kLaunchCancelled) {
    YLOG(LOG_NORMAL, "RunYbot : ybot [%d] ended by the agent's stop", id);
    return 0;
  }
  if (result != 0) {
    YLOG(LOG_NORMAL, "RunYbot : Failed to create ybot process");
    return 0;
  }
  return 1;
}
