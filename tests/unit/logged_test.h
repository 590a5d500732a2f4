// A test fixture whose agent log goes to a file of the test's private root, with the
// configuration at its defaults; Log() reads what was logged so far.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/veqconfig.h"
#include "log/ylog.h"
#include "test_util.h"

namespace testutil {

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = Root() + "/test.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
    ConfigSetDefaults();
  }
  void TearDown() override { LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0); }
  std::string Log() { return ReadFile(logPath_); }
  std::string logPath_;
};

}  // namespace testutil
