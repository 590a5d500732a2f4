#include "TalvorAgentLib.h"

#include <curl/curl.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlversion.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/lock.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "config/yuid.h"
#include "files/dirs.h"
#include "link/TalvorAgentLink.h"
#include "link/net.h"
#include "log/ylog.h"
#include "plugins/plugins.h"
#include "process/WorkerThread.h"
#include "scripts/executionstate.h"
#include "scripts/ybotevents.h"
#include "scripts/ybotscheduler.h"
#include "scripts/ybotscommon.h"
#include "scripts/ybotupdater.h"
#include "transfer/web.h"

std::atomic<uint8_t> g_Stopping{0};
event_base* g_EventLoop = nullptr;

namespace {

// A stop lets the loop run for kStopTimerMs more (the link writes what is left, plugins finish
// their notices), then kLoopExitMs after the stop timer. VEQ_TEST_STOP_MS (1 to 60000) replaces
// the 4 s total for tests: three quarters go to the timer, a quarter to the loop's exit.
constexpr int kStopTimerMs = 3000;
constexpr int kLoopExitMs = 1000;

int StopTotalMs() {
  return static_cast<int>(
      EnvironmentNumber("VEQ_TEST_STOP_MS", 1, 60000, kStopTimerMs + kLoopExitMs));
}

timeval Milliseconds(int ms) {
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

bool s_logInitialized = false;

// Self-pipe from the OS-level signal handler to the event loop. Created once, before the first
// handler is installed, and kept for the life of the process so that a signal that arrives
// between passes waits in the pipe for the next pass.
int s_signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe (tens of thousands of unread signals) drops this one; nothing else can go wrong.
  ssize_t written = write(s_signalPipe[1], &byte, 1);
  (void)written;
  errno = saved;
}

bool EnsureSignalPipe() {
  if (s_signalPipe[0] >= 0) return true;
  if (pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    YLOG(LOG_NORMAL, "Unable to create the signal pipe: (%d) %s", error, ErrnoText(error).c_str());
    s_signalPipe[0] = s_signalPipe[1] = -1;
    return false;
  }
  return true;
}

bool InstallHandler(int sig) {
  if (!EnsureSignalPipe()) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, nullptr) != 0) {
    int error = errno;
    YLOG(LOG_NORMAL, "Unable to install the handler of signal %d: (%d) %s", sig, error,
         ErrnoText(error).c_str());
    return false;
  }
  return true;
}

// Runs the signals that arrived since the last call, in order, on the event-loop thread.
void OnSignalPipe(evutil_socket_t fd, short, void*) {
  if (fd < 0) return;
  unsigned char signals[64];
  ssize_t count;
  while ((count = read(fd, signals, sizeof signals)) > 0) {
    for (ssize_t i = 0; i < count; ++i) {
      switch (signals[i]) {
        case SIGTERM:
          process_signal(SIGTERM);
          break;
        case SIGINT:
          ConsoleSignalHandler(SIGINT);
          break;
        case SIGUSR2:
          DebugSignalHandler(SIGUSR2);
          break;
        default:
          break;
      }
    }
  }
}

// The link's calls into the daemon.
bool StopUnderWay() {
  return g_Stopping != 0;
}

void HandlePendingSignals() {
  OnSignalPipe(s_signalPipe[0], EV_READ, nullptr);
}

// The pass's parts log under the name of the pass loop, as its lines always did.
#define PASS_LOG(flags, ...) LogMsgEx(&g_ls, (flags), "TalvorAgentProcess", __VA_ARGS__)

// Logs the part a pass could not start; the pass then fails.
bool PassPartFailed(const char* part) {
  PASS_LOG(LOG_NORMAL, "Unable to start the %s: the agent pass fails", part);
  return false;
}

// Builds a pass in its fixed order, up to the link. False at the first part that cannot start:
// a pass without its worker, scheduler, script updater or stop signal would run half-built.
// What was built is torn down by EndPass either way.
bool StartPass(const char* machineId, event** signalEvent) {
  g_EventLoop = event_base_new();
  if (!g_EventLoop || !EnsureSignalPipe()) return PassPartFailed("event loop");
  // Signals reach the pass through this event; it also keeps the loop running while nothing
  // else is registered.
  *signalEvent =
      event_new(g_EventLoop, s_signalPipe[0], EV_READ | EV_PERSIST, OnSignalPipe, nullptr);
  if (!*signalEvent || event_add(*signalEvent, nullptr) != 0) return PassPartFailed("event loop");

  ConfigLogAll();
  if (!WorkerThreadStart()) return PassPartFailed("worker thread");
  if (!InstallHandler(SIGTERM)) return PassPartFailed("SIGTERM handler");
  PASS_LOG(LOG_NORMAL, "Machine ID: %s", machineId);
  LoadPlugins(machineId);
  ShouldWeYrashNow();
  PASS_LOG(LOG_NORMAL, "Creating Agent Listener...");
  CreateAgentListener();
  g_TalvorOfflineSchedulerLock = CreateLock("TalvorOfflineSchedulerLock");
  g_TalvorLocalExecutionStateLock = CreateLock("TalvorLocalExecutionStateLock");
  if (!g_TalvorOfflineSchedulerLock || !g_TalvorLocalExecutionStateLock) {
    return PassPartFailed("scheduler locks");
  }
  CreateStartUpEventThread();
  PASS_LOG(LOG_NORMAL, "Creating scheduler...");
  if (!StartSchedulerTimer(g_EventLoop)) return PassPartFailed("scheduler timer");
  if (!StartYbotUpdater()) return PassPartFailed("script updater");
  return true;
}

// Opens the link and runs the event loop until a stop or restart ends it; false when the loop
// itself failed.
bool RunPass(const char* machineId) {
  PASS_LOG(LOG_NORMAL, "Creating connection...");
  LinkHost link;
  link.base = g_EventLoop;
  link.stop = TalvorAgentStop;
  link.stopping = StopUnderWay;
  link.handleSignals = HandlePendingSignals;
  LinkPassBegin(link);
  CreateConn(machineId);

  if (event_base_dispatch(g_EventLoop) != 0) {
    int error = errno;
    char text[128];
    FormatCut(text, sizeof text, "Event dispatch returned. (%s)", ErrnoText(error).c_str());
    PASS_LOG(LOG_VERBOSE, "%s", text);
    return false;
  }
  PASS_LOG(LOG_VERBOSE, "Event dispatch returned");
  return true;
}

// Tears a pass down in its fixed order; every step also copes with a part that never started.
void EndPass(event* signalEvent) {
  // The worker is normally stopped by TalvorAgentStop already; a pass that ended any other way
  // stops it here, so no work item runs into a released plugin.
  WorkerThreadStop();
  StopYbotUpdater();
  StopSchedulerTimer();       // before the scheduler locks go
  HoldEventPasses();          // before libxml2 is cleaned up
  LinkPassEnd();              // a client left open (restart) and a pending reconnect
  PluginsRelease(g_Plugins);  // plugin zero too, even without a plugin list
  free(g_YMsgrCallbacks);
  g_YMsgrCallbacks = nullptr;
  xmlCleanupParser();
  DestroyLock(g_TalvorOfflineSchedulerLock);
  g_TalvorOfflineSchedulerLock = nullptr;
  DestroyLock(g_TalvorLocalExecutionStateLock);
  g_TalvorLocalExecutionStateLock = nullptr;
  if (signalEvent) event_free(signalEvent);
  if (g_EventLoop) event_base_free(g_EventLoop);
  g_EventLoop = nullptr;
}

}  // namespace

// Each pass builds everything the agent runs in a fixed order, runs the event loop until a stop
// or restart ends it, and tears everything down again; a restart runs the next pass. A pass that
// cannot start one of its parts, or whose loop fails, ends the agent with a failure (the service
// manager starts it again after a pause): a second pass at once would most likely fail the same
// way.
int TalvorAgentProcess() {
  if (!s_logInitialized) {
    LogInitEx(&g_ls, nullptr, "VEQAgent", ConfigGetValueBool("debug") ? 1 : 0,
              static_cast<uint32_t>(ConfigGetInt("debugflags", 0)));
    s_logInitialized = true;
    PrepareUserDataDir();  // shared with local users: checked before anything is written there
    PrepareUserAgent();    // before the first thread starts
  }

  bool ran = true;
  while (!g_Stopping && ran) {
    YLOG(LOG_VERBOSE, "starting agent processing");

    char machineId[kYuidSize] = {0};
    if (!GetYuid(machineId)) {
      YLOG(LOG_NORMAL, "Unable to find Machine ID: creating one");
      CreateYuid(machineId);
      SaveYuid(machineId);
    }
    KeepYbotCachePrivate();

    // libcurl's global set-up once per process, before any other thread starts.
    static const CURLcode kCurlInit = curl_global_init(CURL_GLOBAL_ALL);
    if (kCurlInit != CURLE_OK)
      YLOG(LOG_NORMAL, "curl_global_init failed: %s", curl_easy_strerror(kCurlInit));
    xmlCheckVersion(20902);

    event* signalEvent = nullptr;
    ran = StartPass(machineId, &signalEvent) && RunPass(machineId);
    EndPass(signalEvent);
  }

  g_Stopping = 0;
  return ran ? 1 : 0;
}

void TalvorAgentStop(uint8_t restart) {
  if (!restart) g_Stopping = 1;
  YLOG(LOG_NORMAL, "Shutting down agent daemon");
  PluginsNotify(g_Plugins, NotifyStopping);
  WorkerThreadStop();

  if (g_EventLoop) {
    timeval delay = Milliseconds(StopTotalMs() * 3 / 4);
    if (event_base_once(g_EventLoop, -1, EV_TIMEOUT, TalvorAgentStopCB, nullptr, &delay) != 0) {
      // Without the timer the pass would never end; end it after the same total delay.
      YLOG(LOG_NORMAL, "TalvorAgentStop: unable to schedule the stop timer");
      timeval total = Milliseconds(StopTotalMs());
      event_base_loopexit(g_EventLoop, &total);
    }
  }

  LinkReleaseHandle();
}

void TalvorAgentStopCB(evutil_socket_t, short, void*) {
  YLOG(LOG_VERBOSE, "Shutting down agent callback fired");
  if (g_EventLoop) {
    timeval delay = Milliseconds(StopTotalMs() - StopTotalMs() * 3 / 4);
    event_base_loopexit(g_EventLoop, &delay);
  }
}

void process_signal(int sig) {
  YLOG(LOG_NORMAL, "Recieved SIGNAL: %d - shutting down", sig);
  TalvorAgentStop(0);
}

void ConsoleSignalHandler(int) {
  TalvorAgentStop(0);
}

void DebugSignalHandler(int) {
  bool on = false;
  uint32_t flags = 0;
  ConfigToggleDebug(&on, &flags);
  if (on) {
    LogSetDebug(&g_ls, 1, LOG_DETAIL | LOG_EVENTS | LOG_PAYLOAD);
    YLOG(LOG_VERBOSE, "Turning Debug On");
  } else {
    // Written while the log's switch is still on.
    YLOG(LOG_VERBOSE, "Turning Debug Off");
    LogSetDebug(&g_ls, 0, 0);
  }
}

void InstallStartupSignalHandlers() {
  signal(SIGPIPE, SIG_IGN);
  InstallHandler(SIGUSR2);

  // A process started with SIGINT ignored (in the background of a shell) keeps ignoring it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous {};
  if (sigaction(SIGINT, &ignore, &previous) == 0 && previous.sa_handler != SIG_IGN)
    InstallHandler(SIGINT);
}

void ShouldWeYrashNow() {
  if (!ConfigGetValueBool("yrash")) return;
  YLOG(LOG_NORMAL, "Yrashing ourselves now!");
  printf("K = %d", 0);
  fflush(stdout);
}

void Daemonize() {
  // Output still buffered would otherwise be written twice, by the parent and by the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) exit(1);
  if (pid > 0) _exit(0);

  umask(022);
  if (setsid() < 0) exit(1);

  // The standard descriptors stay inheritable: launched programs expect 0, 1 and 2 open.
  if (!freopen("/dev/null", "r", stdin)) {
    int error = errno;
    YLOG(LOG_NORMAL, "freopen failed, //dev//null r stdin: errno=(%d) %s", error,
         ErrnoText(error).c_str());
  }
  if (!freopen("/dev/null", "w", stdout)) {
    int error = errno;
    YLOG(LOG_NORMAL, "freopen failed, //dev//null w stdout: errno=(%d) %s", error,
         ErrnoText(error).c_str());
  }
  if (!freopen("/dev/null", "w", stderr)) {
    int error = errno;
    YLOG(LOG_NORMAL, "freopen failed, //dev//null w stderr: errno=(%d) %s", error,
         ErrnoText(error).c_str());
  }
}
