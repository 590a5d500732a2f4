#include "platform/loggedin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "log/ylog.h"
#include "test_util.h"

namespace {

// Puts a stand-in `users` first on PATH for the length of one test.
class LoggedInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    savedPath_ = path ? path : "/usr/bin:/bin";
    bin_ = testutil::Root() + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    setenv("PATH", (bin_ + ":" + savedPath_).c_str(), 1);
    setenv("VEQ_TEST_COMMAND_TIMEOUT_MS", "300", 1);
    logPath_ = testutil::Root() + "/users.log";
    LogInitEx(&g_ls, logPath_.c_str(), "", 1, 0);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    unsetenv("VEQ_TEST_COMMAND_TIMEOUT_MS");
  }

  void StandIn(const std::string& body) {
    std::string script = bin_ + "/users";
    testutil::WriteFile(script, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }

  std::string savedPath_;
  std::string bin_;
  std::string logPath_;
};

TEST_F(LoggedInTest, AnswersFromTheUsersCommand) {
  const struct {
    const char* body;
    bool loggedIn;
  } cases[] = {
      {"echo alice bob", true},
      {"exit 0", false},                  // nobody: prints nothing
      {"echo", true},                     // an empty line is output too
      {"printf 'x'; exit 3", true},       // output counts whatever the status
      {"seq 1 100000", true},             // more than one line is read to the end
      {"echo broken >&2; exit 1", true},  // the query failed: assume someone is there
      {"kill -9 $$", true},               // died before answering
      // Each is killed at the deadline, which the time check below bounds: a hung query, one that
      // prints forever, and one whose child holds the output open.
      {"exec sleep 300", true},
      {"exec yes alice", true},
      {"sleep 300 & exit 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    StandIn(c.body);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IsLoggedIn(), c.loggedIn);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(LoggedInTest, MissingCommandCountsAsLoggedIn) {
  setenv("PATH", bin_.c_str(), 1);  // holds no `users`
  EXPECT_TRUE(IsLoggedIn());
  EXPECT_NE(testutil::ReadFile(logPath_).find("assuming a user is logged in"), std::string::npos);
}

// No descriptor is left for a pipe, so `users` cannot be started; exits 0 for "logged in".
void AnswerWithoutDescriptors() {
  struct rlimit limit = {3, 3};
  setrlimit(RLIMIT_NOFILE, &limit);
  _exit(IsLoggedIn() ? 0 : 1);
}

TEST_F(LoggedInTest, PipeThatCannotBeOpenedCountsAsLoggedIn) {
  StandIn("exit 0");
  EXPECT_EXIT(AnswerWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
