// Every test runs with a fresh, private VEQ_ROOT so that no test touches the real agent paths
// or sees another test's files, and under a deadline: a test still running after
// VEQ_TEST_DEADLINE seconds (default 120) ends the process, naming itself, instead of hanging
// until the runner's time-out.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

char g_runningTest[512];

void OnDeadline(int) {
  static const char kPrefix[] = "\n*** deadline passed, test still running: ";
  (void)!write(STDERR_FILENO, kPrefix, sizeof(kPrefix) - 1);
  (void)!write(STDERR_FILENO, g_runningTest, strlen(g_runningTest));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(124);
}

class DeadlineListener : public ::testing::EmptyTestEventListener {
 public:
  DeadlineListener() {
    const char* text = getenv("VEQ_TEST_DEADLINE");
    seconds_ = text && atoi(text) > 0 ? static_cast<unsigned>(atoi(text)) : 120;
    signal(SIGALRM, OnDeadline);
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    snprintf(g_runningTest, sizeof(g_runningTest), "%s.%s (%u s)", info.test_suite_name(),
             info.name(), seconds_);
    alarm(seconds_);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }

 private:
  unsigned seconds_;
};

class FreshRootListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    char tmpl[] = "/tmp/veqtest.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    setenv("VEQ_ROOT", root_.c_str(), 1);
    unsetenv("YLTXINSTANCE");
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    if (!getenv("VEQ_KEEP_ROOT")) std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRootListener);
  ::testing::UnitTest::GetInstance()->listeners().Append(new DeadlineListener);
  return RUN_ALL_TESTS();
}
