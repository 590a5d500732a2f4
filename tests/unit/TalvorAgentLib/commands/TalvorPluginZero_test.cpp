// ctest-labels: threaded
#include "commands/TalvorPluginZero.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/TalvorPluginZero_internal.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "log/ylog.h"
#include "plugins/plugins.h"
#include "process/WorkerThread.h"
#include "test_util.h"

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
      {"reboot\nr1\nreboot=0,\"m\"\nmore\n", PluginZeroParse::kOk, "reboot",
       PluginZeroArgument::kReboot, "r1", "reboot=0,\"m\"\nmore\n"},
      // The reboot string is parsed with the payload: one that does not parse refuses it.
      {"REBOOT\nr1\nflags line\n", PluginZeroParse::kBadRebootString, "REBOOT",
       PluginZeroArgument::kReboot, "", ""},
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
  ASSERT_EQ(ParsePluginZeroPayload("STATUS\nid\n" + rest, &p), PluginZeroParse::kOk);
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

TEST_F(PluginZeroTest, CommandTable) {
  // A file under the data directory in a folder of its own, a folder that cannot be unlinked,
  // and an exit-code list with a repeated id and a line of the longest form.
  ASSERT_TRUE(mkdir_p((data_ + "sub/deeper").c_str()));
  testutil::WriteFile(data_ + "sub/deeper/file.txt", "x");
  std::string busy = testutil::Root() + "/busy";
  ASSERT_TRUE(mkdir_p((busy + "/inside").c_str()));
  testutil::WriteFile(UserDataDir() + "EXIT_CODE_LIST",
                      "7 5\n8 0\n7 6\n4294967295 4294967295\n12 3\n");
  struct Case {
    std::string payload;
    uint32_t status;
  } cases[] = {
      {"STATUS\nid\n", 0},
      {"unknownword\n\n", 1},
      {"delete\nsub/deeper/file.txt\n", 0},
      {"DELETE\nnothing/here\n", 0},
      {"delete\nhttp://example.invalid/file\n", 1},
      {"delete\nftp://example.invalid/file\n", 1},  // a URL, as http: no path to delete
      {"delete\n" + busy + "\n", 99},
      {"EXITCODE\n7\n", 5},
      {"exitcode\n4294967295\n", 4294967295u},
      {"EXITCODE\n12\n", 3},
      {"EXITCODE\n9\n", 999},
      {"EXITCODE\n4294967296\n", 999},
      {"EXITCODE\n-1\n", 999},
      {"CACHESTATUS\n\n", 3},
      {"STATUS\n../x\n", 1},
      {"REBOOT\na/b\nreboot=0,\"m\"", 1},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.payload, static_cast<uint32_t>(c.payload.size()), id), 1) << c.payload;
    auto dones = WaitForDones(id);
    EXPECT_EQ(std::get<1>(dones.back()), c.status) << c.payload;
    ++id;
  }
  EXPECT_FALSE(FileExists((data_ + "sub").c_str())) << "emptied folders are removed";
  EXPECT_TRUE(FileExists(data_.c_str()));
  EXPECT_NE(Log().find("Plugin zero detect CACHESTATUS: ybots.xml=NOT FOUND runybot.exe=NOT FOUND"),
            std::string::npos);
  EXPECT_NE(Log().find("identifier '../x' refused"), std::string::npos);
  // Bytes past the length are not part of the payload (the buffer need not be terminated).
  EXPECT_EQ(Send("bogus\nx\nTRAILING", 8, 100), 1);
  EXPECT_EQ(WaitForDones(id).back(), (MsgDone{100, 1, this}));
  EXPECT_EQ(Log().find("TRAILING"), std::string::npos);
}

TEST_F(PluginZeroTest, CacheStatusBits) {
  ASSERT_TRUE(mkdir_p((data_ + "ybots_cache").c_str()));
  testutil::WriteFile(data_ + "ybots_cache/ybots.xml", "<ybots/>");
  EXPECT_EQ(Send("CACHESTATUS\n\n", 13, 1), 1);
  ASSERT_TRUE(mkdir_p(InstalledDir().c_str()));
  testutil::WriteFile(InstalledDir() + "runybot.exe", "");
  EXPECT_EQ(Send("cachestatus\n\n", 13, 2), 1);
  auto dones = WaitForDones(2);
  EXPECT_EQ(std::get<1>(dones[0]), 2u);
  EXPECT_EQ(std::get<1>(dones[1]), 0u);
}

TEST_F(PluginZeroTest, StatusAfterRebootIsPendingAndSettlesInALaterRun) {
  setenv("VEQ_REBOOT_COMMAND", ("echo restart >> " + testutil::Root() + "/record").c_str(), 1);
  EXPECT_EQ(Send("REBOOT\nr1\nreboot=0,\"m\"", 22, 1), 1);
  EXPECT_EQ(Send("STATUS\nr1\n", 10, 2), 1);
  auto dones = WaitForDones(2);
  EXPECT_EQ(dones[0], (MsgDone{1, 0, this}));
  EXPECT_EQ(dones[1], (MsgDone{2, 92, this}));
  EXPECT_TRUE(FileExists((data_ + "YREBOOT_PENDING-r1").c_str()));
  // A later run with no reboot pending: STATUS answers 0 and removes the marker.
  PluginZeroInit(InstalledDir().c_str(), data_.c_str(), "", &table_, "M");
  EXPECT_EQ(Send("STATUS\nr1\n", 10, 3), 1);
  EXPECT_EQ(WaitForDones(3)[2], (MsgDone{3, 0, this}));
  EXPECT_FALSE(FileExists((data_ + "YREBOOT_PENDING-r1").c_str()));
  // A reboot string that does not parse is dropped on receipt: no message-done, no marker, and
  // STATUS answers as for an unknown id.
  EXPECT_EQ(Send("REBOOT\nr2\nbroken", 17, 4), 0);
  EXPECT_EQ(Send("REBOOT\nr3\nreboot=1,\"m\",0", 24, 5), 0);
  EXPECT_FALSE(FileExists((data_ + "YREBOOT_PENDING-r2").c_str()));
  EXPECT_FALSE(FileExists((data_ + "YREBOOT_PENDING-r3").c_str()));
  EXPECT_EQ(Send("STATUS\nr2\n", 10, 6), 1);
  EXPECT_EQ(Send("STATUS\nr3\n", 10, 7), 1);
  auto later = WaitForDones(5);
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[3], (MsgDone{6, 0, this}));
  EXPECT_EQ(later[4], (MsgDone{7, 0, this}));
  EXPECT_NE(Log().find("Failed to parse rebbot string: 'broken'"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(testutil::Root() + "/record"), "");
  unsetenv("VEQ_REBOOT_COMMAND");
}

// A REBOOT waits on the worker behind earlier work; a stop that comes first drops it with a log
// line and no message-done, while its marker, made on receipt, stays for the next start.
TEST_F(PluginZeroTest, ARebootStillQueuedAtAStopIsDropped) {
  static std::atomic<bool> release{false};
  static std::atomic<bool> entered{false};
  release = false;
  entered = false;
  auto block = [](void*) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  };
  ASSERT_EQ(WorkerThreadEnqueue(block, nullptr, nullptr), 1);
  while (!entered) std::this_thread::yield();
  EXPECT_EQ(Send("REBOOT\nr9\nreboot=0,\"m\"", 22, 3), 1);
  std::thread stopper([] { WorkerThreadStop(); });
  while (!g_WorkerThreadStopping) std::this_thread::yield();
  release = true;
  stopper.join();
  EXPECT_NE(Log().find("pluginZero: REBOOT of message 3 dropped: the worker stopped first"),
            std::string::npos);
  EXPECT_TRUE(FileExists((data_ + "YREBOOT_PENDING-r9").c_str()));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_TRUE(g_dones.empty());
}

TEST(PluginZeroFilesTest, EmptiedFoldersGoUpToTheMountPointOnly) {
  std::string mount = testutil::Root() + "/mntPt";
  ASSERT_TRUE(mkdir_p((mount + "/a/b").c_str()));
  testutil::WriteFile(mount + "/a/b/f", "x");
  EXPECT_TRUE(DeleteFileAndFoldersBelow((mount + "/a/b/f").c_str(), (mount + "/").c_str()));
  EXPECT_FALSE(FileExists((mount + "/a").c_str()));
  EXPECT_TRUE(FileExists(mount.c_str()));
  // Something that cannot be unlinked is still there: a failure, whatever unlink said.
  ASSERT_TRUE(mkdir_p((mount + "/dir/inside").c_str()));
  EXPECT_FALSE(DeleteFileAndFolders((mount + "/dir").c_str()));
  uint32_t status = 0;
  EXPECT_FALSE(FileDelete((mount + "/dir").c_str(), &status));
  EXPECT_EQ(status, 99u);
  EXPECT_FALSE(FileDelete("relative/path", &status));
  EXPECT_EQ(status, 1u);
}

TEST(PluginZeroFilesTest, ExitCodeLinesAreReadWhole) {
  // A line longer than the old 20-byte buffer must not leave a tail that reads as its own line.
  std::string path = testutil::Root() + "/list";
  testutil::WriteFile(path, "4294967295 4294967295\n" + std::string(100, '1') + " 7\n5 6\n");
  FILE* f = fopen(path.c_str(), "re");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(GetExitCode(f, 5), 6u);
  rewind(f);
  EXPECT_EQ(GetExitCode(f, 4294967295u), 4294967295u);
  rewind(f);
  EXPECT_EQ(GetExitCode(f, 7), 999u);
  fclose(f);
}

// Batches through the command: only the manifest is read, within its caps, and its relative
// lines name files under the data directory as `delete` reads them.
TEST_F(PluginZeroTest, DeleteBatchReadsOnlyABoundedManifest) {
  const std::string root = testutil::Root();
  const std::string src = root + "/batch";
  ASSERT_TRUE(mkdir_p((data_ + "rel").c_str()));
  ASSERT_TRUE(mkdir_p(src.c_str()));
  // A relative line must not resolve against the working directory.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(root.c_str()), 0);
  ASSERT_TRUE(mkdir_p((root + "/rel").c_str()));
  auto reset = [&] {
    testutil::WriteFile(root + "/abs.txt", "x");
    testutil::WriteFile(data_ + "rel/file.txt", "x");
    testutil::WriteFile(root + "/rel/file.txt", "cwd");
  };
  auto zip = [&](const std::string& name, const std::string& manifest, const std::string& extra) {
    testutil::WriteFile(src + "/manifest.txt", manifest);
    std::string command =
        "cd '" + src + "' && rm -f '" + name + "' && zip -q '" + name + "' manifest.txt" + extra;
    EXPECT_EQ(system(command.c_str()), 0);
    return src + "/" + name;
  };
  const std::string list = root + "/abs.txt\tsize\nrel/file.txt\n\n";
  ASSERT_EQ(system(("head -c 30M /dev/zero > '" + src + "/zeros.bin'").c_str()), 0);
  struct Case {
    std::string archive;
    uint32_t status;
    bool deleted;
    const char* logged;
  } cases[] = {
      {zip("good.zip", list, " zeros.bin"), 0, true, "DeleteBatch: Done. Deleted 2 files"},
      {zip("missing.zip", list + "no/such/file\n", ""), 999, true,
       "Deleted 2 files (but an additional 1 files gave an error on delete)"},
      // The manifest's own cap: 9 MiB of lines after the paths refuses the whole batch.
      {zip("bomb.zip", list + std::string(9 << 20, '\n'), ""), 999, false,
       "refused (more than 64 entries or a manifest over 8388608 bytes); nothing deleted"},
      {zip("noman.zip", "", " zeros.bin && zip -qd noman.zip manifest.txt"), 999, false,
       "DeleteBatch: Manifest file NOT FOUND"},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    reset();
    std::string payload = "DELETEBATCH\n" + c.archive + "\n";
    ASSERT_EQ(Send(payload, static_cast<uint32_t>(payload.size()), id), 1) << c.archive;
    EXPECT_EQ(std::get<1>(WaitForDones(id).back()), c.status) << c.archive;
    EXPECT_EQ(FileExists((root + "/abs.txt").c_str()), !c.deleted) << c.archive;
    EXPECT_EQ(FileExists((data_ + "rel/file.txt").c_str()), !c.deleted) << c.archive;
    EXPECT_EQ(testutil::ReadFile(root + "/rel/file.txt"), "cwd") << c.archive;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged;
    ++id;
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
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
