#include "ybotscheduler.h"

#include <event2/event.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "TalvorAgentLib.h"
#include "executionstate.h"
#include "fs.h"
#include "lock.h"
#include "util.h"
#include "ybotcache.h"
#include "ybotschedule.h"
#include "ybotscommon.h"
#include "ybotsteps.h"
#include "ylaunch_client.h"
#include "ylaunch_client_interface.h"
#include "ylog.h"
#include "ystring.h"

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

struct PathText {
  char* text = nullptr;
  ~PathText() { free(text); }
};

void ArmTimer(event* timer) {
  timeval interval{kSchedulerIntervalSeconds, 0};
  if (timer && event_add(timer, &interval) != 0) YLOG(LOG_NORMAL, "Unable to arm the scheduler timer");
}

std::string LocalTimeText(time_t when) {
  struct tm parts;
  char text[64];
  sprintftime(text, localtime_r(&when, &parts));
  return text;
}

bool IsStar(const char* field) { return field && strcmp(field, "*") == 0; }

}  // namespace

bool StartSchedulerTimer(event_base* base) {
  s_stopRequested = false;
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
  while (s_activePasses.load() > 0) usleep(20000);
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

void ExecuteBySchedule() {
  YBotDesc* list = nullptr;
  int32_t count = 0;
  GetActiveYbotsListFromCache(&list, &count);
  for (int32_t i = 0; i < count && !s_stopRequested; ++i) {
    // Ids 2 and 3 belong to the appliance's own inventory scripts: events only.
    if (list[i].id == 2 || list[i].id == 3) continue;
    if (!RunNowBySchedule(list[i].id, list[i].version))
      RunNowByEvent(list[i].id, list[i].version, kYbotEventNow);
  }
  FreeYBotDesc(&list, count);
}

void ExecuteByEvent(uint16_t mask) {
  if (mask & kYbotEventBootup) YLOG(LOG_NORMAL, "Execute By event BOOTUP");
  else if (mask & kYbotEventLogon) YLOG(LOG_NORMAL, "Execute By event LOGON");
  else YLOG(LOG_NORMAL, "Execute By event [%d]", mask);
  YBotDesc* list = nullptr;
  int32_t count = 0;
  GetActiveYbotsListFromCache(&list, &count);
  for (int32_t i = 0; i < count; ++i) RunNowByEvent(list[i].id, list[i].version, mask);
  FreeYBotDesc(&list, count);
}

int RunNowBySchedule(int32_t id, const char* version) {
  PathText path;
  path.text = GetYbot(id, version, 1);
  if (!path.text || !FileExists(path.text)) {
    YLOG(LOG_NORMAL, "Failed to get ybot [%d-%s]", id, version ? version : "");
    return 0;
  }
  time_t now = time(nullptr);
  time_t next = 0;
  YbotExecState state;
  if (GetLocalExecutionState(id, &state) && state.next != 0 && state.id != 0 &&
      ExecStateHasVersion(&state, version)) {
    next = static_cast<time_t>(state.next);
    YLOG(LOG_DETAIL_LINE, "Got Next Execution time from file");
  } else {
    YbotSchedule schedule;
    if (!GetYbotSchedule(path.text, &schedule)) return 0;
    next = GetNextExecutionTime(now, schedule.minutes, schedule.hours, schedule.daysOfMonth,
                                schedule.months, schedule.daysOfWeek);
    SetNextExecutionTime(id, next, version);
    ybotScheduleFree(&schedule);
    YLOG(LOG_VERBOSE, "Calculated Next Execution time");
  }
  YLOG(LOG_DETAIL_LINE, "ybot[%d : %s] - Now: %s  Next:%s", id, version, LocalTimeText(now).c_str(),
       LocalTimeText(next).c_str());
  if (next >= now) return 0;

  YLOG(LOG_NORMAL, "Execute by schedule ybot[%d : %s]", id, version);
  RunYbot(id, version, nullptr);

  YbotSchedule schedule;
  if (!GetYbotSchedule(path.text, &schedule)) {
    YLOG(LOG_NORMAL, "No schedule found in ybot[%d : %s]", id, version);
    RemoveLocalExecutionState(id);
    return 0;
  }
  // A weekly schedule moves on by a day, so the run's own day is not found again.
  time_t from = time(nullptr) + (IsStar(schedule.daysOfWeek) ? 60 : 86400);
  next = GetNextExecutionTime(from, schedule.minutes, schedule.hours, schedule.daysOfMonth,
                              schedule.months, schedule.daysOfWeek);
  SetNextExecutionTime(id, next, version);
  ybotScheduleFree(&schedule);
  YLOG(LOG_NORMAL, "ybot[%d : %s] - Setting Next to %s", id, version, LocalTimeText(next).c_str());
  return 1;
}

int RunNowByEvent(int32_t id, const char* version, uint16_t mask) {
  if (!version) return 0;
  PathText path;
  path.text = GetYbot(id, version, 1);
  if (!path.text || !FileExists(path.text)) {
    YLOG(LOG_NORMAL, "Failed to get ybot [%d-%s]", id, version);
    return 0;
  }
  uint16_t events = 0;
  if (!GetYbotEvents(path.text, &events) || (events & mask) == 0) return 0;
  const char* name = mask == kYbotEventLogon ? "LOGON" : mask == kYbotEventBootup ? "BOOTUP" : nullptr;
  YLOG(LOG_NORMAL, "Execute by Event ybot[%d : %s] %s", id, version, name ? name : "");
  RunYbot(id, version, name);
  if (mask == kYbotEventNow) {
    if (RemoveNowEvent(path.text)) YLOG(LOG_NORMAL, "ybot[%d : %s] - Removed NOW event", id, version);
    else YLOG(LOG_NORMAL, "ybot[%d : %s] - Failed to remove NOW event", id, version);
  }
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
  bool fits = event ? FormatCut(arguments, sizeof arguments, "%d %s -noLogUpload -event=%s", id,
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
  const long limit = YbotRunLimitSeconds(
      GetYbotLocalPath(id, version, path, sizeof path) ? path : nullptr);
  YLOG(LOG_VERBOSE, "RunYbot : ybot [%d] may run for %ld seconds", id, limit);
  YLaunchClient_SetTimeout(client, static_cast<int>(limit * 1000));
  // "./runybot" means the runner of the program directory, also when no plugin has made that
  // directory the agent's working directory.
  YLaunchClient_SetWorkingDirectory(client, InstalledDir().c_str());
  int result = YLaunchClient_Launch(client, "./runybot", arguments);
  YLaunchClient_Teardown(client);
  if (result == kLaunchTimedOut) {
    YLOG(LOG_NORMAL, "RunYbot : ybot [%d] did not end within %ld seconds, killed", id, limit);
    return 0;
  }
  if (result != 0) {
    YLOG(LOG_NORMAL, "RunYbot : Failed to create ybot process");
    return 0;
  }
  return 1;
}
