// ctest-labels: slow
#include "TalvorAgentLib.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "config/veqconfig.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "process/WorkerThread.h"
#include "test_util.h"

namespace {

class TalvorAgentLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigSetDefaults();
    LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0);
  }
  void TearDown() override {
    LogSetDebug(&g_ls, 0, 0);
    ConfigSetDefaults();
    g_Stopping = 0;
  }
  std::string Log() { return testutil::ReadFile(UserDataDir() + "YAgent.log"); }
};

struct ToggleCase {
  const char* debugValue;  // "-d" value at start, nullptr: debug off
  bool onAfter;
  int configFlagsAfter;
  uint32_t logFlagsAfter;
};

// The configuration's flag word keeps its categories when debug goes off; the log's goes to 0.
TEST_F(TalvorAgentLibTest, DebugSignalTogglesConfigAndLog) {
  const ToggleCase cases[] = {
      {nullptr, true, 0x74, 0x70},
      {"detail", false, 0x10, 0},
      {"all", false, 0x70, 0},
  };
  for (const ToggleCase& c : cases) {
    SCOPED_TRACE(c.debugValue ? c.debugValue : "(off)");
    ConfigSetDefaults();
    if (c.debugValue) SetNameValue("-d", c.debugValue);
    LogSetDebug(&g_ls, ConfigGetValueBool("debug") ? 1 : 0,
                static_cast<uint32_t>(ConfigGetValueInt("debugflags")));

    DebugSignalHandler(SIGUSR2);
    EXPECT_EQ(ConfigGetValueBool("debug"), c.onAfter ? 1 : 0);
    EXPECT_EQ(ConfigGetValueInt("debugflags"), c.configFlagsAfter);
    EXPECT_EQ(g_ls.debug, c.onAfter ? 1 : 0);
    EXPECT_EQ(g_ls.debugFlags, c.logFlagsAfter);
  }
}

TEST_F(TalvorAgentLibTest, DebugSignalTwiceLeavesCategoriesInConfigOnly) {
  DebugSignalHandler(SIGUSR2);
  DebugSignalHandler(SIGUSR2);
  EXPECT_EQ(ConfigGetValueBool("debug"), 0);
  EXPECT_EQ(ConfigGetValueInt("debugflags"), 0x70);
  EXPECT_EQ(g_ls.debug, 0);
  EXPECT_EQ(g_ls.debugFlags, 0u);
  std::string log = Log();
  EXPECT_NE(log.find("] Turning Debug On\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Turning Debug Off\n"), std::string::npos) << log;
  // Debug output is off again.
  YLOG(LOG_VERBOSE, "not written");
  EXPECT_EQ(Log().find("not written"), std::string::npos);
}

// A restart request ends the loop about 4 seconds later without setting the stop flag, and
// events that fall due in between still run.
TEST_F(TalvorAgentLibTest, StopSequenceEndsLoopAfterFourSeconds) {
  g_EventLoop = event_base_new();
  ASSERT_NE(g_EventLoop, nullptr);
  bool lateEventRan = false;
  timeval late{3, 500000};
  ASSERT_EQ(event_base_once(
                g_EventLoop, -1, EV_TIMEOUT,
                [](evutil_socket_t, short, void* arg) { *static_cast<bool*>(arg) = true; },
                &lateEventRan, &late),
            0);

  auto start = std::chrono::steady_clock::now();
  TalvorAgentStop(1);
  EXPECT_EQ(g_Stopping, 0);
  EXPECT_EQ(event_base_dispatch(g_EventLoop), 0);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  event_base_free(g_EventLoop);
  g_EventLoop = nullptr;

  EXPECT_GE(elapsed, 3.9);
  EXPECT_LT(elapsed, 30.0);
  EXPECT_TRUE(lateEventRan);
  EXPECT_NE(Log().find("] Shutting down agent daemon\n"), std::string::npos);

  // Without a loop a stop only sets the flag; the timer callback has nothing to end.
  TalvorAgentStop(0);
  EXPECT_EQ(g_Stopping, 1);
  TalvorAgentStopCB(-1, EV_TIMEOUT, nullptr);
}

// A pass that cannot start one of its parts fails whole: it names the part, tears down what it
// built and ends the agent with a failure instead of running half-built.
TEST_F(TalvorAgentLibTest, APassThatCannotStartItsWorkerFails) {
  ASSERT_EQ(WorkerThreadStart(), 1);  // the pass's own worker then cannot start
  EXPECT_EQ(TalvorAgentProcess(), 0);
  EXPECT_EQ(WorkerThreadEnqueue(nullptr, nullptr, nullptr), 0) << "torn down with the pass";
  EXPECT_EQ(g_EventLoop, nullptr);
  std::string log = Log();
  EXPECT_NE(log.find("] Unable to start the worker thread: the agent pass fails\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Creating connection..."), std::string::npos) << log;
}

}  // namespace
