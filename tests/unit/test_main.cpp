// Every test runs with a fresh, private VEQ_ROOT so that no test touches the real agent paths
// or sees another test's files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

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
  return RUN_ALL_TESTS();
}
