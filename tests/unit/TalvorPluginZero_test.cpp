// ctest-labels: threaded
#include "TalvorPluginZero.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "TalvorPluginZero_internal.h"
#include "WorkerThread.h"
#include "fs.h"
#include "plugins.h"
#include "test_util.h"
#include "util.h"
#include "ylog.h"

namespace {

using MsgDone = std::tuple<uint32_t, uint32_t, void*>;
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<MsgDone> g_dones;

int RecordMsgDone(uint32_t msgId, uint32_t status, void* connection) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_dones.emplace_back(msgId, status, connection);
  g_changed.notify_all();
  return 1;
}

std::vector<MsgDone> WaitForDones(size_t count) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_changed.wait_for(lock, testutil::kWaitDeadline, [&] { return g_dones.size() >= count; });
  return g_dones;
}

TEST(PluginZeroGrammarTest, SplitsCommandArgumentAndRest) {
  const std::string data = AppDataDir();
  struct Case {
    std::string text;
    PluginZeroParse result;
    const char* command;
    PluginZeroArgument kind;
    std::string argument;  // the filled field
    std::string rest;
  } cases[] = {
      {"no newline at all", PluginZeroParse::kMissingCommand, "", PluginZeroArgument::kIdentifier,
       "", ""},
      {"STATUS\nabc", PluginZeroParse::kMissingArgument, "STATUS", PluginZeroArgument::kIdentifier,
       "", ""},
      {"STATUS\nabc\n", PluginZeroParse::kOk, "STATUS", PluginZeroArgument::kIdentifier, "abc", ""},
      // Identifiers live in a 20-byte field: longer ones are cut.
      {"EXITCODE\n123456789012345678901234\n", PluginZeroParse::kOk, "EXITCODE",
       PluginZeroArgument::kIdentifier, "1234567890123456789", ""},
      {"delete\n/tmp/x\n", PluginZeroParse::kOk, "delete", PluginZeroArgument::kPath, "/tmp/x", ""},
      {"DELETE\nsub/file.txt\n", PluginZeroParse::kOk, "DELETE", PluginZeroArgument::kPath,
       data + "sub/file.txt", ""},
      {"deleteBatch\nhttps://h/m.zip\n", PluginZeroParse::kOk, "deleteBatch",
       PluginZeroArgument::kPath, "https://h/m.zip", ""},
      {"resetagent\nnewhub\n", PluginZeroParse::kOk, "resetagent", PluginZeroArgument::kHost,
       "newhub", ""},
      {"REBOOT\nr1\nflags line\nmore\n", PluginZeroParse::kOk, "REBOOT",
       PluginZeroArgument::kIdentifier, "r1", "flags line\nmore\n"},
      {"\n\n", PluginZeroParse::kOk, "", PluginZeroArgument::kIdentifier, "", ""},
  };
  for (const Case& c : cases) {
    PluginZeroPayload p;
    ASSERT_EQ(ParsePluginZeroPayload(c.text, &p), c.result) << c.text;
    if (c.result == PluginZeroParse::kMissingCommand) continue;
    EXPECT_STREQ(p.command, c.command) << c.text;
    if (c.result != PluginZeroParse::kOk) continue;
    EXPECT_EQ(p.kind, c.kind) << c.text;
    const char* field = c.kind == PluginZeroArgument::kPath   ? p.path
                        : c.kind == PluginZeroArgument::kHost ? p.host
                                                              : p.identifier;
    EXPECT_EQ(field, c.argument) << c.text;
    if (c.kind == PluginZeroArgument::kPath) {
      EXPECT_TRUE(p.pathValid) << c.text;
    }
    EXPECT_EQ(p.rest, c.rest) << c.text;
  }
}

TEST(PluginZeroGrammarTest, OverlongFieldsAreCutOrRefused) {
  PluginZeroPayload p;
  std::string word(100, 'w');
  ASSERT_EQ(ParsePluginZeroPayload(word + "\nx\n", &p), PluginZeroParse::kOk);
  EXPECT_EQ(std::string(p.command), std::string(63, 'w'));

  // A path cut to fit would name another file: it is refused instead.
  std::string path = "/" + std::string(1100, 'p');
  ASSERT_EQ(ParsePluginZeroPayload("delete\n" + path + "\n", &p), PluginZeroParse::kOk);
  EXPECT_FALSE(p.pathValid);
  EXPECT_STREQ(p.path, "");

  std::string rest(3000, 'r');
  ASSERT_EQ(ParsePluginZeroPayload("REBOOT\nid\n" + rest, &p), PluginZeroParse::kOk);
  EXPECT_EQ(p.rest.size(), 2048u);
}

class PluginZeroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = testutil::Root() + "/test.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
    data_ = AppDataDir();
    table_.version = HOST_CALLBACKS_VERSION;
    table_.msgDone = RecordMsgDone;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_dones.clear();
    }
    ASSERT_EQ(WorkerThreadStart(), 1);
    PluginZeroInit(InstalledDir().c_str(), data_.c_str(), UserDataDir().c_str(), &table_, "M");
  }
  void TearDown() override {
    WorkerThreadStop();
    PluginZeroRelease();
  }
  int Send(const std::string& bytes, uint32_t length, uint32_t msgId) {
    return PluginZeroRecvPayload(length, bytes.data(), msgId, this);
  }
  std::string Log() { return testutil::ReadFile(logPath_); }

  std::string logPath_, data_;
  HostCallbacks table_{};
};

TEST_F(PluginZeroTest, EveryWellFormedCommandIsAnsweredWithStatusOne) {
  EXPECT_EQ(Send("STATUS\nid\n", 10, 1), 1);
  EXPECT_EQ(Send("unknownword\n\n", 13, 2), 1);
  // Bytes past the length are not part of the payload (the buffer need not be terminated).
  EXPECT_EQ(Send("delete\nx\nTRAILING", 9, 3), 1);
  std::vector<MsgDone> want = {{1, 1, this}, {2, 1, this}, {3, 1, this}};
  EXPECT_EQ(WaitForDones(3), want);
  EXPECT_NE(Log().find("pluginZero: payload 'STATUS\nid\n' "), std::string::npos);
  EXPECT_EQ(Log().find("TRAILING"), std::string::npos);
}

TEST_F(PluginZeroTest, MalformedPayloadsAreLoggedAndGetNoMessageDone) {
  EXPECT_EQ(PluginZeroRecvPayload(4, nullptr, 1, this), 0);
  EXPECT_EQ(Send("STATUS", 6, 2), 0);
  EXPECT_EQ(Send("STATUS\nid", 9, 3), 0);
  // The length cuts the second newline off.
  EXPECT_EQ(Send("STATUS\nid\n", 9, 4), 0);
  // Queued behind the refused ones: had any of them queued a message-done, it would come first.
  EXPECT_EQ(Send("x\ny\n", 4, 5), 1);
  EXPECT_EQ(WaitForDones(1), (std::vector<MsgDone>{{5, 1, this}}));
  std::string log = Log();
  EXPECT_NE(log.find("pluginZero: ProcessPayload: Error, null message received"),
            std::string::npos);
  EXPECT_NE(log.find("pluginZero: Invalid payload received, missing command: 'STATUS'"),
            std::string::npos);
  EXPECT_NE(log.find("pluginZero: Invalid payload received, missing newline after command "
                     "'STATUS'"),
            std::string::npos);
}

TEST_F(PluginZeroTest, RunAsSecretIsMaskedInThePayloadLogLine) {
  std::string payload = "runas\n3;admin;hunter2\n";
  EXPECT_EQ(Send(payload, static_cast<uint32_t>(payload.size()), 1), 1);
  WaitForDones(1);
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);
}

TEST_F(PluginZeroTest, ConnectedMarkerFollowsTheNotifications) {
  const std::string marker = data_ + "VEQ_CONNECTED";
  PluginZeroRecvNotification(NotifyConnected);
  EXPECT_TRUE(FileExists(marker.c_str()));
  PluginZeroRecvNotification(NotifyDisconnected);
  EXPECT_FALSE(FileExists(marker.c_str()));
  PluginZeroRecvNotification(NotifyDisconnected);  // already gone: logged, nothing else
  EXPECT_NE(Log().find("couldn't remove " + marker + ", unlink("), std::string::npos);

  // A directory given without its trailing "/" gets one.
  std::string bare = data_.substr(0, data_.size() - 1);
  PluginZeroInit("", bare.c_str(), "", &table_, "M");
  PluginZeroRecvNotification(NotifyConnected);
  EXPECT_TRUE(FileExists(marker.c_str()));
  PluginZeroRecvNotification(NotifyStopping);
  EXPECT_FALSE(FileExists(marker.c_str()));
  EXPECT_EQ(Send("STATUS\nid\n", 10, 9), 0) << "stopping: payloads are refused";
}

TEST_F(PluginZeroTest, MessageDoneAfterReleaseIsDropped) {
  auto* item = static_cast<MessageDoneItem*>(calloc(1, sizeof(MessageDoneItem)));
  *item = {4, 1, this};
  PluginZeroRelease();
  EXPECT_EQ(SendMessageDoneCallback(0, item), 0);  // freed all the same (LeakSanitizer)
  EXPECT_EQ(SendMessageDoneCallback(0, nullptr), 0);
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_TRUE(g_dones.empty());
}

}  // namespace
