#include "yrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "ylog.h"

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

TEST(ArgvForLog, QuotesWhatNeedsIt) {
  EXPECT_EQ(ArgvForLog({"mount", "-t", "cifs", "a b", "", "it's"}),
            "mount -t cifs 'a b' '' 'it'\\''s'");
}

}  // namespace
