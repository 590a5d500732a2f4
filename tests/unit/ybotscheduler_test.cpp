// ctest-labels: threaded
// Script runs without the daemon: the runner's command line (quoting, event option), runs by
// event and by NOW, and the timer callback's one-pass-at-a-time rule with the tear-down that
// waits for a running pass. The runner is a recording shell script in the program directory.
#include "ybotscheduler.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "TalvorAgentLib.h"
#include "executionstate.h"
#include "lock.h"
#include "test_util.h"
#include "util.h"
#include "ybotscommon.h"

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
    testutil::WriteFile(runner,
                        "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                        "echo \"$line\" >> \"$VEQ_ROOT/runs.txt\"\n"
                        "[ -f \"$VEQ_ROOT/hold\" ] && while [ -f \"$VEQ_ROOT/hold\" ]; do sleep 0.05; done\n"
                        "exit 3\n");
    chmod(runner.c_str(), 0755);
    char dir[1024];
    ASSERT_EQ(GetYbotCacheDir(dir, sizeof dir), 1);
    cache_ = dir;
  }
  void TearDown() override {
    DestroyLock(g_TalvorOfflineSchedulerLock);
    DestroyLock(g_TalvorLocalExecutionStateLock);
    g_TalvorOfflineSchedulerLock = g_TalvorLocalExecutionStateLock = nullptr;
  }
  void AddScript(int id, const std::string& version, const std::string& execute) {
    testutil::WriteFile(cache_ + std::to_string(id) + "-" + version + ".xml",
                        "<ybots><ybot><config version=\"" + version + "\"><execute>" + execute +
                            "</execute></config></ybot></ybots>");
    list_ += "<YBotDesc><id>" + std::to_string(id) + "</id><version>" + version + "</version></YBotDesc>";
    testutil::WriteFile(cache_ + "ybots.xml", "<ArrayOfYBotDesc>" + list_ + "</ArrayOfYBotDesc>");
  }
  std::string Runs() { return testutil::ReadFile(runs_); }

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
  AddScript(2, "1", "<schedule minutes=\"*\" hours=\"*\" daysOfMonth=\"*\" months=\"*\" daysOfWeek=\"*\"/>"
                    "<event name=\"BOOTUP\"/>");
  AddScript(8, "1", "<event name=\"BOOTUP\"/><event name=\"LOGON\"/>");
  AddScript(9, "1", "<schedule minutes=\"0\" hours=\"0\" daysOfMonth=\"1\" months=\"1\"/><event name=\"NOW\"/>");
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
  AddScript(9, "1", "<schedule minutes=\"0\" hours=\"0\" daysOfMonth=\"1\" months=\"1\"/><event name=\"NOW\"/>");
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
