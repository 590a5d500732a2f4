#include "process/cmdoutput.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "log/ylog.h"
#include "test_util.h"

using ycommon::Lines;

namespace {

TEST(SplitKeyValue, Table) {
  struct Case {
    const char* line;
    std::pair<std::string, std::string> kv;
  } cases[] = {
      {"      Hardware: Ethernet", {"Hardware", "Ethernet"}},
      {"          MAC Address: 00:1c:42:aa:bb:cc", {"MAC Address", "00:1c:42:aa:bb:cc"}},
      {"      Ethernet:", {"Ethernet", ""}},
      {"      IPv4:   ", {"IPv4", ""}},
      {"  Key:value  ", {"Key", "value  "}},  // the value keeps trailing spaces
      {"Key :v", {"Key ", "v"}},              // the key is not trimmed on the right
      {"    :starts with separator", {"", ":starts with separator"}},
      {"    :a:b", {":a", "b"}},  // a separator right at the first character is not taken
      {"    no separator here", {"", "no separator here"}},
      {"      ", {"", ""}},
      {"", {"", ""}},
      {"\tTab: x", {"\tTab", "x"}},  // tabs are not indentation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ycommon::SplitKeyValue(c.line, ":"), c.kv) << "line '" << c.line << "'";
  }
}

TEST(SplitBlocksAtIndent, GroupsByExactIndentation) {
  const Lines report = {
      "Network:",
      "",
      "    Ethernet:",
      "",
      "      Type: Ethernet",
      "     five spaces belong to the block before",
      "      Ethernet:",
      "          MAC Address: 00:11:22:33:44:55",
      "  two spaces too",
      "    Wi-Fi:",
      "       seven spaces",
      "\tTabbed",
  };
  auto blocks = ycommon::SplitBlocksAtIndent(report, 4);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].front(), "    Ethernet:");
  EXPECT_EQ(blocks[0].size(), 7u);
  EXPECT_EQ(blocks[0].back(), "  two spaces too");
  EXPECT_EQ(blocks[1], (Lines{"    Wi-Fi:", "       seven spaces", "\tTabbed"}));

  auto sections = ycommon::SplitBlocksAtIndent(blocks[0].begin() + 1, blocks[0].end(), 6);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0],
            (Lines{"      Type: Ethernet", "     five spaces belong to the block before"}));
  EXPECT_EQ(sections[1].size(), 3u);

  EXPECT_TRUE(ycommon::SplitBlocksAtIndent(Lines{"title", "  x"}, 4).empty());
  EXPECT_TRUE(ycommon::SplitBlocksAtIndent(Lines{}, 4).empty());
  EXPECT_TRUE(ycommon::SplitBlocksAtIndent(Lines{"", "    "}, 4).empty());  // blank: no indent
  EXPECT_EQ(ycommon::SplitBlocksAtIndent(Lines{"a", "  b", "c"}, 0).size(), 2u);
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = testutil::Root() + "/cmd.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
  }
  void TearDown() override { LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0); }
  std::string Log() { return testutil::ReadFile(logPath_); }
  std::string logPath_;
};

TEST_F(CommandTest, GetResultForSystemReturnsOutputAndLogsFailure) {
  EXPECT_EQ(ycommon::GetResultForSystem("printf 'a\\nb\\n'"), "a\nb\n");
  EXPECT_EQ(Log().find("command failed"), std::string::npos);

  EXPECT_EQ(ycommon::GetResultForSystem("printf partial; exit 1"), "partial");
  EXPECT_NE(Log().find("Error: command failed, command: printf partial; exit 1, exitStatus(1), "
                       "result: partial"),
            std::string::npos)
      << Log();

  // Binary output keeps its NULs; output longer than one read chunk is kept whole.
  EXPECT_EQ(ycommon::GetResultForSystem("printf 'x\\0y'"), std::string("x\0y", 3));
  EXPECT_EQ(ycommon::GetResultForSystem("head -c 100000 /dev/zero").size(), 100000u);
}

TEST_F(CommandTest, GetResultForSystemCapsOutput) {
  std::string big = ycommon::GetResultForSystem(
      "head -c " + std::to_string(ycommon::kMaxCommandOutput + 5000) + " /dev/zero");
  EXPECT_EQ(big.size(), ycommon::kMaxCommandOutput - ycommon::kMaxCommandOutput % 1024);
  EXPECT_NE(Log().find("cut at"), std::string::npos);
  EXPECT_EQ(Log().find("command failed"), std::string::npos);  // drained, not broken off
}

TEST_F(CommandTest, Cmd2String) {
  struct Case {
    const char* command;
    const char* marker;
    bool result;
    const char* output;
  } cases[] = {
      {"printf 'one\\ntwo\\nthe MARK line\\nfour\\n'", "MARK", true, "the MARK line"},
      {"printf 'one\\ntwo\\r\\n\\n'", "", true, "one\ntwo"},
      {"printf 'one\\ntwo\\n'", "absent", true, "one\ntwo"},
      {"true", "", true, ""},
      {"true", "MARK", false, ""},  // no line read and a marker asked for
      {"printf 'out\\n'; exit 3", "", false, "out"},
      {"printf 'MARK\\n'; exit 3", "MARK", false, "MARK"},
      // Stopping at the marker while the command keeps writing is not its failure.
      {"echo MARK; yes", "MARK", true, "MARK"},
  };
  for (const auto& c : cases) {
    std::string out = "previous";
    EXPECT_EQ(ycommon::cmd2string(out, c.command, c.marker), c.result) << c.command;
    EXPECT_EQ(out, c.output) << c.command;
  }
}

TEST_F(CommandTest, Cmd2StringLongLinesArriveInPieces) {
  std::string out;
  ASSERT_TRUE(ycommon::cmd2string(out, "head -c 2000 /dev/zero | tr '\\0' a; echo", ""));
  EXPECT_EQ(out, std::string(2000, 'a'));
  // The marker is found in the 511-character piece that holds it, which alone is kept.
  ASSERT_TRUE(ycommon::cmd2string(out, "head -c 600 /dev/zero | tr '\\0' a; echo MARK", "MARK"));
  EXPECT_EQ(out, std::string(89, 'a') + "MARK");
}

}  // namespace
