#include "process/yrun.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/ylog.h"
#include "test_util.h"

namespace {

TEST(RunCommandArgv, ArgumentsReachTheProgramLiterally) {
  std::vector<std::string> argv = {"printf", "%s|", "a b", "; echo injected", "$(id)", "'\"", ""};
  int status = -1;
  std::string out;
  ASSERT_TRUE(RunCommandArgv(argv, &status, &out));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "a b|; echo injected|$(id)|'\"||");
}

TEST(RunCommandArgv, ReportsStatusOutputAndStartFailures) {
  int status = -1;
  std::string out;
  ASSERT_TRUE(RunCommandArgv({"sh", "-c", "echo out; echo err >&2; exit 3"}, &status, &out));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "out\nerr\n");
  ASSERT_TRUE(RunCommandArgv({"sh", "-c", "kill -9 $$"}, &status, &out));
  EXPECT_EQ(status, 128 + 9);
  EXPECT_FALSE(RunCommandArgv({"no-such-program-veq"}, &status, &out));
  EXPECT_FALSE(RunCommandArgv({}, &status, &out));
  // Standard input is /dev/null: a program that reads it ends at once.
  ASSERT_TRUE(RunCommandArgv({"cat"}, &status, &out));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
}

TEST(RunCommandArgv, CapsOutputAndKillsOnTimeout) {
  int status = -1;
  std::string out;
  ASSERT_TRUE(RunCommandArgv({"head", "-c", "200000", "/dev/zero"}, &status, &out));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.size(), kRunOutputMax);
  ASSERT_TRUE(RunCommandArgv({"sleep", "30"}, &status, &out, 1));
  EXPECT_EQ(status, 128 + 9);
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Reading a command's output ends at the deadline however the command behaves, and keeps at
// most the cap.
TEST(ReadCommandOutput, IsCappedAndBoundedInTime) {
  setenv("VEQ_TEST_COMMAND_TIMEOUT_MS", "300", 1);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    size_t cap;
    bool timedOut;
    int status;
    std::string out;
    bool cut;
  } cases[] = {
      {"never ends",
       {"sh", "-c", "echo partial; exec sleep 300"},
       100,
       true,
       128 + SIGKILL,
       "partial\n",
       false},
      // The command itself has ended; its child, holding the pipe, is ended with its group.
      {"a child keeps the pipe",
       {"sh", "-c", "sleep 300 & echo gone"},
       100,
       true,
       0,
       "gone\n",
       false},
      // Its output closed, the command is still held to its deadline, with its child.
      {"closes its output, then sleeps",
       {"sh", "-c", "echo bye; exec >/dev/null 2>&1; sleep 300"},
       100,
       true,
       128 + SIGKILL,
       "bye\n",
       false},
      {"prints past the cap forever",
       {"yes", "y"},
       1000,
       true,
       128 + SIGKILL,
       Repeat("y\n", 500),
       true},
      {"prints past the cap, then ends",
       {"head", "-c", "5000", "/dev/zero"},
       10,
       false,
       0,
       std::string(10, '\0'),
       true},
      {"ends at once", {"echo", "done"}, 100, false, 0, "done\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = ReadCommandOutput(c.argv, c.cap);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(r.ran());
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.outCut, c.cut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(ExitStatus(r), c.status);
  }
  unsetenv("VEQ_TEST_COMMAND_TIMEOUT_MS");
}

TEST(ReadCommandOutput, StopsReadingWhenTheCallerHasEnough) {
  ProcessResult r = ReadCommandOutput(
      {"sh", "-c", "echo one; echo two; exec yes"}, 1 << 20, ChildStream::kInherit,
      [](const std::string& out) { return out.find("two\n") != std::string::npos; });
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.rfind("one\ntwo\n", 0), 0u);
  EXPECT_EQ(ExitStatus(r), 128 + SIGPIPE);  // `yes` met the closed pipe
  EXPECT_FALSE(ReadCommandOutput({"no-such-program-veq"}, 10).ran());
}

// A cancel flag ends the run as a deadline would, the child's whole group with it.
TEST(RunProcess, CancelKillsTheGroup) {
  std::atomic<bool> cancel{false};
  ProcessRequest request;
  request.argv = {"sh", "-c", "sleep 30 & echo $!; wait"};
  request.out = ChildStream::kCapture;
  request.cancel = &cancel;
  std::thread flip([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  ProcessResult r;
  ASSERT_TRUE(RunProcess(request, &r));
  flip.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(ExitStatus(r), 128 + SIGKILL);
  const pid_t sleeper = static_cast<pid_t>(atol(r.out.c_str()));
  ASSERT_GT(sleeper, 0);
  // Gone, or a zombie waiting for init to reap it.
  auto running = [sleeper] {
    std::string stat = testutil::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  EXPECT_TRUE(testutil::WaitUntil([&] { return !running(); }))
      << "the step's child outlived the cancel";
}

// A given environment is the child's whole environment; the agent's own stays out of it.
TEST(RunProcess, GivenEnvironmentReplacesTheAgents) {
  setenv("VEQ_TEST_AGENT_ONLY", "1", 1);
  const std::vector<std::string> environment = {"ONE=1", "TWO=two words"};
  ProcessRequest request;
  request.argv = {"/usr/bin/env"};
  request.environment = &environment;
  request.out = ChildStream::kCapture;
  ProcessResult r;
  ASSERT_TRUE(RunProcess(request, &r));
  EXPECT_EQ(r.out, "ONE=1\nTWO=two words\n");
  unsetenv("VEQ_TEST_AGENT_ONLY");
}

TEST(ArgvForLog, QuotesWhatNeedsIt) {
  EXPECT_EQ(ArgvForLog({"mount", "-t", "cifs", "a b", "", "it's"}),
            "mount -t cifs 'a b' '' 'it'\\''s'");
}

}  // namespace
