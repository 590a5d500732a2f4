#include "ybotupdater.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fs.h"
#include "util.h"
#include "ybotcache.h"
#include "ylog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCheckInterval = std::chrono::seconds(60);
constexpr auto kFullInterval = std::chrono::hours(1);
constexpr auto kLinkPoll = std::chrono::seconds(1);

std::mutex s_mutex;
std::condition_variable s_wake;
bool s_stop = false;  // under s_mutex
std::thread s_thread;  // event-loop thread only

// Waits up to `delay`; false when the updater is to stop.
bool Sleep(Clock::duration delay) {
  std::unique_lock<std::mutex> lock(s_mutex);
  return !s_wake.wait_for(lock, delay, [] { return s_stop; });
}

bool LinkIsUp() {
  std::string marker = AppDataDir() + "VEQ_CONNECTED";
  return FileExists(marker.c_str());
}

void Run() {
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
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_stop = false;
  }
  try {
    s_thread = std::thread(Run);
  } catch (const std::system_error&) {
    YLOG(LOG_NORMAL, "Unable to create the script updater thread");
    return false;
  }
  return true;
}

void StopYbotUpdater() {
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_stop = true;
  }
  s_wake.notify_all();
  if (s_thread.joinable()) s_thread.join();
}
