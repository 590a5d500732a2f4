#include "scripts/ybotevents.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/ystring.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "files/safefile.h"
#include "log/ylog.h"
#include "scripts/ybotscheduler.h"
#include "scripts/ybotscommon.h"

pthread_t g_BootupUpEventThread;
pthread_t g_LogonUpEventThread;

namespace {

constexpr size_t kEventReadMax = 255;

// One gate per kind of event, held by that kind's event pass, and by the event-loop thread
// between HoldEventPasses and the next CreateStartUpEventThread. A gate per kind lets a logon
// pass run while a long boot pass is under way; the two passes share only the script cache,
// which they read, and the runner launches, which are independent.
std::mutex s_bootGate;
std::mutex s_logonGate;

// What tells the two threads apart: pipe names, the event word and mask, their log texts and
// their gate.
struct EventPipe {
  const char* tag;
  const char* eventName;
  const char* statusName;
  const char* word;
  uint16_t mask;
  const char* creating;
  const char* opened;
  const char* got;
  const char* creatingStatus;
  std::mutex* gate;
};

const EventPipe kBoot = {"BootUpEventThread",
                         "_yagent_bootup_event",
                         "_yagent_bootup_event_status",
                         "BOOTUP",
                         kYbotEventBootup,
                         "BootUpEventThread: Creating bootup event fifo ...",
                         "BootUpEventThread: Opened bootup event named pipe for read...",
                         "BootUpEventThread: Got Bootup event.",
                         "BootUpEventThread: Creating bootup status fifo ...",
                         &s_bootGate};
const EventPipe kLogon = {"LogonEventThread",
                          "_yagent_logon_event",
                          "_yagent_logon_event_status",
                          "LOGON",
                          kYbotEventLogon,
                          "LogonEventThread: Creating logon event fifo ...",
                          "LogonEventThread: Opened logon events named pipe for read...",
                          "LogonEventThread: Got Logon event.",
                          "LogonEventThread: Creating logon status fifo ...",
                          &s_logonGate};

// The pipes carry a user's logon and the agent's answer: the agent's own, for its user alone.
constexpr mode_t kFifoMode = 0600;

bool IsOwnFifo(const struct stat& st) {
  return S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == kFifoMode;
}

// Opens one of the agent's pipes without following a link; anything but the agent's own FIFO
// is refused (EPERM).
int OpenOwnFifo(const char* path, int flags) {
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !IsOwnFifo(st)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

std::once_flag s_started;
bool s_held = false;  // event-loop thread only

void Log(const EventPipe& p, uint32_t flags, const char* text) {
  LogMsgEx(&g_ls, flags, p.tag, "%s", text);
}

void ServeEvents(const EventPipe& p) {
  std::string dir = AppDataDir();
  if (dir.empty()) dir = ".";
  const std::string eventPath = dir + p.eventName;
  const std::string statusPath = dir + p.statusName;
  // A status pipe an older agent left with another mode is put right before any notifier can
  // send an event and find it refused.
  struct stat st;
  if (lstat(statusPath.c_str(), &st) == 0) CreateFifo(statusPath.c_str());
  for (;;) {
    Log(p, LOG_NORMAL, p.creating);
    CreateFifo(eventPath.c_str());
    int fd = OpenOwnFifo(eventPath.c_str(), O_RDONLY);
    if (fd < 0 && errno == EPERM) {
      // Only a writer in the data folder could have swapped it since it was made: made anew,
      // at a pace that keeps a swapping writer from spinning the thread.
      LogMsgEx(&g_ls, LOG_NORMAL, p.tag, "%s: %s is not the agent's own pipe, made anew.", p.tag,
               eventPath.c_str());
      unlink(eventPath.c_str());
      sleep(1);
      continue;
    }
    if (fd < 0) {
      LogMsgEx(&g_ls, LOG_VERBOSE, p.tag, "%s: Failed to open named pipe.", p.tag);
      WriteDoneStatus(statusPath.c_str());
      unlink(eventPath.c_str());
      return;
    }
    Log(p, LOG_VERBOSE, p.opened);
    char text[kEventReadMax + 1] = {0};
    ssize_t got;
    do {
      got = read(fd, text, kEventReadMax);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      LogMsgEx(&g_ls, LOG_NORMAL, p.tag, "%s: Failed to read from pipe.", p.tag);
    } else {
      text[got] = '\0';
      LogMsgEx(&g_ls, LOG_NORMAL, p.tag, "%s: Got %s .", p.tag, text);
      if (strcmp(text, p.word) != 0) {
        LogMsgEx(&g_ls, LOG_NORMAL, p.tag, "%s: Got Unknown event, Ignoring ...", p.tag);
      } else {
        Log(p, LOG_NORMAL, p.got);
        Log(p, LOG_NORMAL, p.creatingStatus);
        CreateFifo(statusPath.c_str());
        {
          std::lock_guard<std::mutex> pass(*p.gate);
          ExecuteByEvent(p.mask);
        }
        WriteDoneStatus(statusPath.c_str());
      }
    }
    close(fd);
    unlink(eventPath.c_str());
  }
}

}  // namespace

void* BootUpEventThread(void*) {
  ServeEvents(kBoot);
  return nullptr;
}

void* LogonEventThread(void*) {
  ServeEvents(kLogon);
  return nullptr;
}

void HoldEventPasses() {
  if (s_held) return;
  // Only this thread ever holds both gates, so the order cannot deadlock with a pass.
  s_bootGate.lock();
  s_logonGate.lock();
  s_held = true;
}

void CreateStartUpEventThread() {
  if (s_held) {
    s_held = false;
    s_logonGate.unlock();
    s_bootGate.unlock();
  }
  // A restarted daemon pass keeps the threads of the first: they hold no state of a pass.
  bool first = false;
  std::call_once(s_started, [&first] { first = true; });
  if (!first) return;
  YLOG(LOG_NORMAL, "Creating startup events threads ...");
  if (pthread_create(&g_BootupUpEventThread, nullptr, BootUpEventThread, nullptr) != 0 ||
      pthread_create(&g_LogonUpEventThread, nullptr, LogonEventThread, nullptr) != 0) {
    YLOG(LOG_NORMAL, "Unable to create bootup up event thread thread");
  }
}

int CreateFifo(const char* path) {
  if (!path) {
    YLOG(LOG_VERBOSE, "CreateFifo: Invalid Arguments");
    return 0;
  }
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (IsOwnFifo(st)) {
      YLOG(LOG_VERBOSE, "Fifo already exists: %s", path);
      return 1;
    }
    YLOG(LOG_NORMAL, "%s is a %s of uid %u with mode %04o, not the agent's own pipe: replaced",
         path, FileKindName(st.st_mode), static_cast<unsigned>(st.st_uid),
         static_cast<unsigned>(st.st_mode & 07777));
    if (!SafeClear(path, "CreateFifo")) return 0;
  }
  if (mkfifo(path, kFifoMode) == 0 && lstat(path, &st) == 0 && IsOwnFifo(st)) return 1;
  YLOG(LOG_VERBOSE, "Failed to create fifo: %s", path);
  return 0;
}

void WriteDoneStatus(const char* path) {
  if (!path) {
    YLOG(LOG_VERBOSE, "Invalid Arguments");
    return;
  }
  int fd = OpenOwnFifo(path, O_WRONLY);
  if (fd < 0) {
    YLOG(LOG_NORMAL, "Failed to open status fifo: %s.", path);
    return;
  }
  static const char kDone[5] = {'D', 'O', 'N', 'E', '\0'};
  if (write(fd, kDone, sizeof kDone) != static_cast<ssize_t>(sizeof kDone))
    YLOG(LOG_NORMAL, "Failed to write DONE to status fifo: %s.", path);
  close(fd);
}
