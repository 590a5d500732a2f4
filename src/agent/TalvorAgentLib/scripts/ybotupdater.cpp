#include "scripts/ybotupdater.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "files/dirs.h"
#include "files/fs.h"
#include "log/ylog.h"
#include "scripts/ybotcache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCheckInterval = std::chrono::seconds(60);
constexpr auto kFullInterval = std::chrono::hours(1);
constexpr auto kLinkPoll = std::chrono::seconds(1);

// The thread sleeps in poll() on this pipe: a relative time-out that a change of the wall clock
// does not stretch, and a byte written by StopYbotUpdater ends the sleep at once.
int s_wake[2] = {-1, -1};
std::atomic<bool> s_stop{false};
std::thread s_thread;  // event-loop thread only

// Waits up to `delay`; false when the updater is to stop.
bool Sleep(Clock::duration delay) {
  const auto until = Clock::now() + delay;
  while (!s_stop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{s_wake[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return !s_stop;
  }
  return false;
}

bool LinkIsUp() {
  std::string marker = AppDataDir() + "VEQ_CONNECTED";
  return FileExists(marker.c_str());
}

void ScriptUpdaterLoop() {
  std::string answer;  // the last answer applied
  bool applied = false;
  Clock::time_point lastFull;
  while (!applied && Sleep(kLinkPoll)) {
    if (!LinkIsUp()) continue;
    YLOG(LOG_NORMAL, "Script updater: refreshing the script cache");
    applied = RefreshYbotCache("", true, &answer) == YbotRefresh::kRefreshed;
    if (applied) {
      lastFull = Clock::now();
    } else {
      YLOG(LOG_NORMAL, "Script updater: refresh failed, trying again in a minute");
      if (!Sleep(kCheckInterval)) return;
    }
  }
  while (Sleep(kCheckInterval)) {
    bool full = Clock::now() - lastFull >= kFullInterval;
    std::string fetched;
    switch (RefreshYbotCache(answer, full, &fetched)) {
      case YbotRefresh::kRefreshed:
        if (!full) YLOG(LOG_NORMAL, "Script updater: the script configuration changed");
        answer = fetched;
        lastFull = Clock::now();
        break;
      case YbotRefresh::kUnchanged:
        break;
      case YbotRefresh::kFailed:
        YLOG(LOG_VERBOSE, "Script updater: refresh failed");
        break;
    }
  }
}

}  // namespace

bool StartYbotUpdater() {
  s_stop = false;
  CancelYbotFetches(false);
  if (s_wake[0] < 0 && pipe2(s_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    s_wake[0] = s_wake[1] = -1;
    YLOG(LOG_NORMAL, "Unable to create the script updater thread");
    return false;
  }
  char drain[16];
  while (read(s_wake[0], drain, sizeof drain) > 0) {
  }
  try {
    s_thread = std::thread(ScriptUpdaterLoop);
  } catch (const std::system_error&) {
    YLOG(LOG_NORMAL, "Unable to create the script updater thread");
    return false;
  }
  return true;
}

void StopYbotUpdater() {
  s_stop = true;
  // A fetch that drips from a slow service would hold the join for minutes.
  CancelYbotFetches(true);
  if (s_wake[1] >= 0) {
    ssize_t ignored = write(s_wake[1], "x", 1);
    (void)ignored;
  }
  if (s_thread.joinable()) s_thread.join();
}
