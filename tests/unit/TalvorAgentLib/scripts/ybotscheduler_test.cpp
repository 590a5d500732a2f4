// ctest-labels: threaded
// Script runs without the daemon: the runner's command line (quoting, event option), runs by
// event and by NOW, the timer callback's one-pass-at-a-time rule with the tear-down that waits
// for a running pass, and passes under an injected clock: a disk that cannot take the state,
// the autumn night of daylight saving, and a clock set back. The runner is a recording shell
// script in the program directory.
#include "scripts/ybotscheduler.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/lock.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "scripts/executionstate.h"
#include "scripts/ybotscheduler_internal.h"
#include "scripts/ybotscommon.h"
#include "test_util.h"

namespace {

// While set, every fsync of this process fails as on a full disk, so no state file can be
// replaced (the file replacer syncs before it renames).
std::atomic<bool> s_diskFull{false};

time_t s_now = 0;
time_t FakeNow() {
  return s_now;
}

}  // namespace

extern "C" int fsync(int fd) {
  if (s_diskFull.load()) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    g_TalvorOfflineSchedulerLock = CreateLock("TalvorOfflineSchedulerLock");
    g_TalvorLocalExecutionStateLock = CreateLock("TalvorLocalExecutionStateLock");
    runs_ = testutil::Root() + "/runs.txt";
    std::string runner = InstalledDir() + "runybot";
    mkdir((testutil::Root() + "/Library").c_str(), 0755);
    testutil::RunCapture("mkdir -p '" + InstalledDir() + "'");
    // One line per run: each argument in brackets, so that word splits show.
    testutil::WriteFile(
        runner,
        "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
        "echo \"$line\" >> \"$VEQ_ROOT/runs.txt\"\n"
        "[ -f \"$VEQ_ROOT/hold\" ] && while [ -f \"$VEQ_ROOT/hold\" ]; do sleep 0.05; done\n"
        "exit 3\n");
    chmod(runner.c_str(), 0755);
    char dir[1024];
    ASSERT_EQ(GetYbotCacheDir(dir, sizeof dir), 1);
    cache_ = dir;
    LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0);
  }
  void TearDown() override {
    s_diskFull = false;
    SetSchedulerClockForTest(nullptr);
    ResetSchedulerMemoryForTest();
    DestroyLock(g_TalvorOfflineSchedulerLock);
    DestroyLock(g_TalvorLocalExecutionStateLock);
    g_TalvorOfflineSchedulerLock = g_TalvorLocalExecutionStateLock = nullptr;
  }
  void AddScript(int id, const std::string& version, const std::string& execute) {
    testutil::WriteFile(cache_ + std::to_string(id) + "-" + version + ".xml",
                        "<ybots><ybot><config version=\"" + version + "\"><execute>" + execute +
                            "</execute></config></ybot></ybots>");
    list_ += "<YBotDesc><id>" + std::to_string(id) + "</id><version>" + version +
             "</version></YBotDesc>";
    testutil::WriteFile(cache_ + "ybots.xml", "<ArrayOfYBotDesc>" + list_ + "</ArrayOfYBotDesc>");
  }
  std::string Runs() { return testutil::ReadFile(runs_); }
  int CountRuns(const std::string& id) {
    std::string all = Runs(), line = "[" + id + "][";
    int n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
      n += at == 0 || all[at - 1] == '\n';
    return n;
  }
  int CountLog(const std::string& text) {
    std::string log = testutil::ReadFile(UserDataDir() + "YAgent.log");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::string runs_, cache_, list_;
};

}  // namespace

TEST_F(Scheduler, RunnerCommandLines) {
  struct Case {
    const char* version;
    const char* event;
    const char* expected;
  } cases[] = {
      {"3", nullptr, "[7][3][-noLogUpload]\n"},
      {"3", "LOGON", "[7][3][-noLogUpload][-event=LOGON]\n"},
      {"a b;$(touch x)'q", "BOOTUP", "[7][a b;$(touch x)'q][-noLogUpload][-event=BOOTUP]\n"},
  };
  for (const Case& c : cases) {
    unlink(runs_.c_str());
    // A runner that ends normally counts as run, whatever its status (3 here).
    EXPECT_EQ(RunYbot(7, c.version, c.event), 1);
    EXPECT_EQ(Runs(), c.expected);
  }
  struct stat st;
  EXPECT_NE(stat((InstalledDir() + "x").c_str(), &st), 0);  // nothing in the version ran
  EXPECT_EQ(RunYbot(0, "1", nullptr), 0);
  EXPECT_EQ(RunYbot(7, nullptr, nullptr), 0);
}

TEST_F(Scheduler, EventsAndNow) {
  AddScript(2, "1",
            "<schedule minutes=\"*\" hours=\"*\" daysOfMonth=\"*\" months=\"*\" daysOfWeek=\"*\"/>"
            "<event name=\"BOOTUP\"/>");
  AddScript(8, "1", "<event name=\"BOOTUP\"/><event name=\"LOGON\"/>");
  AddScript(
      9, "1",
      "<schedule minutes=\"0\" hours=\"0\" daysOfMonth=\"1\" months=\"1\"/><event name=\"NOW\"/>");
  ExecuteByEvent(kYbotEventLogon);
  EXPECT_EQ(Runs(), "[8][1][-noLogUpload][-event=LOGON]\n");
  unlink(runs_.c_str());
  ExecuteByEvent(kYbotEventBootup);
  EXPECT_EQ(Runs(), "[2][1][-noLogUpload][-event=BOOTUP]\n[8][1][-noLogUpload][-event=BOOTUP]\n");

  // A pass: 2 is never run by schedule; 9 is not due but runs once by its NOW event.
  unlink(runs_.c_str());
  ExecuteBySchedule();
  ExecuteBySchedule();
  EXPECT_EQ(Runs(), "[9][1][-noLogUpload]\n");
  YbotExecState state;
  ASSERT_EQ(GetLocalExecutionState(9, &state), 1);
  EXPECT_GT(state.next, time(nullptr));
  EXPECT_EQ(GetLocalExecutionState(2, &state), 1);
  EXPECT_EQ(state.id, 0);
}

TEST_F(Scheduler, OnePassAtATimeAndTearDownWaits) {
  AddScript(
      9, "1",
      "<schedule minutes=\"0\" hours=\"0\" daysOfMonth=\"1\" months=\"1\"/><event name=\"NOW\"/>");
  testutil::WriteFile(testutil::Root() + "/hold", "");
  event_base* base = event_base_new();
  ASSERT_TRUE(StartSchedulerTimer(base));
  event* timer = event_new(base, -1, 0, CBSchedulerTimeOut, event_self_cbarg());
  CBSchedulerTimeOut(-1, EV_TIMEOUT, timer);  // starts a pass, which blocks in the runner
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Runs().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Runs(), "[9][1][-noLogUpload]\n");
  // Two more firings while it runs: no second pass (it would run the NOW event again).
  CBSchedulerTimeOut(-1, EV_TIMEOUT, timer);
  CBSchedulerTimeOut(-1, EV_TIMEOUT, timer);
  EXPECT_TRUE(event_pending(timer, EV_TIMEOUT, nullptr));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unlink((testutil::Root() + "/hold").c_str());
  });
  StopSchedulerTimer();  // returns only once the pass has ended
  {
    ScopedLock hold(g_TalvorOfflineSchedulerLock);
    EXPECT_EQ(g_SchedulerThreadRunning, 0);
  }
  release.join();
  EXPECT_EQ(Runs(), "[9][1][-noLogUpload]\n");
  event_free(timer);
  event_base_free(base);
}

namespace {

// Runs a test body in a time zone; the previous zone comes back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A local time "YYYY-MM-DD HH:MM:SS" of the current zone (not one of a repeated hour).
time_t Local(const char* text) {
  struct tm t = {};
  EXPECT_TRUE(strptime(text, "%Y-%m-%d %H:%M:%S", &t)) << text;
  t.tm_isdst = -1;
  return mktime(&t);
}

std::string Schedule(const char* minutes, const char* hours, const char* daysOfWeek = "*") {
  return std::string("<schedule minutes=\"") + minutes + "\" hours=\"" + hours +
         "\" daysOfMonth=\"*\" months=\"*\" daysOfWeek=\"" + daysOfWeek + "\"/>";
}

}  // namespace

// A state file that cannot be replaced (every sync fails as on a full disk): the script that was
// due runs once, not at every pass; the failure is logged once; the time goes to disk as soon
// as the disk takes it.
TEST_F(Scheduler, NextTimesThatCannotBeStoredAreKeptInMemory) {
  ZoneScope zone("UTC");
  SetSchedulerClockForTest(FakeNow);
  s_now = Local("2024-05-02 10:00:30");
  AddScript(12, "1", "<schedule minutes=\"0\" hours=\"0\" daysOfMonth=\"1\" months=\"1\"/>");
  AddScript(13, "1", Schedule("*/5", "*"));
  ASSERT_EQ(SetNextExecutionTime(12, s_now - 3600, "1"), 1);  // yearly, due an hour ago
  const std::string stateFile = AppDataDir() + "YLocalExecutionState.dat";
  const std::string before = testutil::ReadFile(stateFile);

  s_diskFull = true;
  for (int pass = 0; pass < 3; ++pass, s_now += 30) ExecuteBySchedule();
  EXPECT_EQ(RunNowBySchedule(12, "1"), 0);
  EXPECT_EQ(CountRuns("12"), 1);
  EXPECT_EQ(CountRuns("13"), 1);
  EXPECT_EQ(testutil::ReadFile(stateFile), before);
  EXPECT_EQ(
      CountLog("ybot[12 : 1] - Failed to store next time 2025-01-01T00:00:00, kept in memory"), 1);
  EXPECT_EQ(
      CountLog("ybot[13 : 1] - Failed to store next time 2024-05-02T10:05:00, kept in memory"), 1);
  EXPECT_EQ(CountLog("Setting Next to"), 0);

  s_diskFull = false;
  ExecuteBySchedule();
  YbotExecState state;
  ASSERT_EQ(GetLocalExecutionState(12, &state), 1);
  EXPECT_EQ(state.next, Local("2025-01-01 00:00:00"));
  ASSERT_EQ(GetLocalExecutionState(13, &state), 1);
  EXPECT_EQ(state.next, Local("2024-05-02 10:05:00"));
  EXPECT_EQ(CountLog("ybot[12 : 1] - Setting Next to 2025-01-01T00:00:00"), 1);
  EXPECT_EQ(CountRuns("12"), 1);
  EXPECT_EQ(CountRuns("13"), 1);
}

// The night of a daylight-saving change, pass by pass every 30 seconds from just before midnight
// to 05:00 local time. Scripts that run every hour keep their interval in real time through the
// repeated hour of autumn; one due at a fixed hour inside it runs once; spring skips its hour.
TEST_F(Scheduler, DaylightSavingNights) {
  struct Night {
    const char* zone;
    const char* eve;  // 30 seconds before the first pass, the evening before
    const char* end;
    const char* fixedHour;  // inside the repeated (or skipped) hour
    int everyFive, everyTen, hourly;
  } nights[] = {
      {"Europe/Berlin", "2024-10-26 23:59:10", "2024-10-27 05:00:00", "2", 72, 36, 6},
      {"America/New_York", "2024-11-02 23:59:10", "2024-11-03 05:00:00", "1", 72, 36, 6},
      {"Europe/Berlin", "2024-03-30 23:59:10", "2024-03-31 05:00:00", "2", 48, 24, 4},
  };
  SetSchedulerClockForTest(FakeNow);
  for (const Night& n : nights) {
    ZoneScope zone(n.zone);
    ResetSchedulerMemoryForTest();
    unlink((AppDataDir() + "YLocalExecutionState.dat").c_str());
    unlink(runs_.c_str());
    list_.clear();
    AddScript(21, "1", Schedule("*/5", "*"));
    AddScript(22, "1", Schedule("*/10", "*"));
    AddScript(23, "1", Schedule("0", "*"));
    AddScript(24, "1", Schedule("30", n.fixedHour));
    std::map<std::string, std::vector<time_t>> at;
    const time_t end = Local(n.end);
    for (s_now = Local(n.eve) + 30; s_now < end; s_now += 30) {
      size_t seen = Runs().size();
      ExecuteBySchedule();
      std::string runs = Runs();
      for (size_t pos = seen; pos < runs.size(); pos = runs.find('\n', pos) + 1)
        at[runs.substr(pos + 1, 2)].push_back(s_now);
    }
    SCOPED_TRACE(std::string(n.zone) + " " + n.eve);
    EXPECT_EQ(at["21"].size(), static_cast<size_t>(n.everyFive));
    EXPECT_EQ(at["22"].size(), static_cast<size_t>(n.everyTen));
    EXPECT_EQ(at["23"].size(), static_cast<size_t>(n.hourly));
    EXPECT_EQ(at["24"].size(), 1u);
    // Every run within its pass of the due time: 5 real minutes apart, never two for one time.
    for (size_t i = 1; i < at["21"].size(); ++i) EXPECT_EQ(at["21"][i] - at["21"][i - 1], 300) << i;
  }
}

// A stored time further ahead than the schedule gives from now came from before the clock was
// set back: it is computed again from now. A jump forward keeps its one catch-up run.
TEST_F(Scheduler, ClockSetBackAndForward) {
  ZoneScope zone("UTC");
  SetSchedulerClockForTest(FakeNow);
  AddScript(31, "1", Schedule("0", "*"));
  AddScript(32, "1", Schedule("0", "5", "1"));  // Mondays at 05:00
  s_now = Local("2024-05-06 05:00:10");         // a Monday: both due
  ExecuteBySchedule();
  s_now += 30;
  ExecuteBySchedule();
  EXPECT_EQ(CountRuns("31"), 1);
  EXPECT_EQ(CountRuns("32"), 1);
  EXPECT_EQ(CountLog("the clock went back"), 0);  // a week ahead is what a weekly run stores

  s_now = Local("2024-05-04 05:20:10");  // two days back
  ExecuteBySchedule();
  EXPECT_EQ(CountLog("the clock went back"), 2);
  YbotExecState state;
  ASSERT_EQ(GetLocalExecutionState(31, &state), 1);
  EXPECT_EQ(state.next, Local("2024-05-04 06:00:00"));
  ASSERT_EQ(GetLocalExecutionState(32, &state), 1);
  EXPECT_EQ(state.next, Local("2024-05-06 05:00:00"));
  for (; s_now < Local("2024-05-04 06:00:30"); s_now += 30) ExecuteBySchedule();
  EXPECT_EQ(CountRuns("31"), 2);
  EXPECT_EQ(CountRuns("32"), 1);

  s_now += 86400;  // one day forward: one catch-up run, then the next hour
  for (int pass = 0; pass < 4; ++pass, s_now += 30) ExecuteBySchedule();
  EXPECT_EQ(CountRuns("31"), 3);
  ASSERT_EQ(GetLocalExecutionState(31, &state), 1);
  EXPECT_EQ(state.next, Local("2024-05-05 07:00:00"));
  EXPECT_EQ(CountLog("the clock went back"), 2);
}
