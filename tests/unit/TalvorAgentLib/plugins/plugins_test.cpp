// ctest-labels: threaded
// The plugin host against real plugin libraries built from C by the C compiler
// (tests/fixtures/plugins). Each test plugin appends what it sees to plugins.trace in the
// application data directory, one line per call, so the order across plugins shows.
#include "plugins/plugins.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "commands/TalvorPluginZero.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "link/TalvorAgentLink.h"
#include "log/ylog.h"
#include "plugins/plugins_internal.h"
#include "process/WorkerThread.h"
#include "test_util.h"

namespace {

const std::string kFixtureDir = TEST_BINARY_DIR "/fixtures/plugins/";
const char* const kFixtures[] = {"pluginalpha",    "pluginbeta",     "pluginalphatwin",
                                 "pluginfailinit", "pluginnonotify", "pluginfailfree"};
void* const kConnection = reinterpret_cast<void*>(0x5eed);

using MsgDone = std::tuple<uint32_t, uint32_t, void*>;

// What the host entries were asked to send; msgDone is called from the worker thread.
struct Outbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MsgDone> dones;
  std::vector<std::string> payloads;  // "<plugin id>:<text>"

  std::vector<MsgDone> WaitForDones(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, testutil::kWaitDeadline, [&] { return dones.size() >= count; });
    return dones;
  }
};
Outbox* g_outbox = nullptr;

int FakeMsgDone(uint32_t msgId, uint32_t status, void* connection) {
  std::lock_guard<std::mutex> lock(g_outbox->mutex);
  g_outbox->dones.emplace_back(msgId, status, connection);
  g_outbox->changed.notify_all();
  return 1;
}

int FakeSendPayload(uint16_t pluginId, uint32_t length, const char* payload, void* connection) {
  std::lock_guard<std::mutex> lock(g_outbox->mutex);
  EXPECT_EQ(connection, kConnection);
  g_outbox->payloads.push_back(std::to_string(pluginId) + ":" + std::string(payload, length));
  return 1;
}

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    startDir_ = cwd;
    logPath_ = testutil::Root() + "/test.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
    installed_ = InstalledDir();
    appData_ = AppDataDir();
    ASSERT_TRUE(mkdir_p(installed_.c_str()));
    for (const char* name : kFixtures) Link(name, installed_);
    // Not a library at all.
    testutil::WriteFile(installed_ + "plugingarbage.so", "not an ELF file\n");
    ASSERT_EQ(chdir(installed_.c_str()), 0);

    host_.version = HOST_CALLBACKS_VERSION;
    host_.sendPayload = FakeSendPayload;
    host_.log = ypiYmsgrLog;
    host_.workerEnqueue = ypiWorkerThreadEnqueue;
    host_.getBool = ConfigGetValueBool;
    host_.getString = ConfigGetValueStr;
    host_.getInt = ConfigGetValueInt;
    host_.msgDone = FakeMsgDone;
    g_outbox = &outbox_;
    ASSERT_EQ(WorkerThreadStart(), 1);
  }

  void TearDown() override {
    WorkerThreadStop();
    PluginsRelease(list_);
    g_outbox = nullptr;
    ASSERT_EQ(chdir(startDir_.c_str()), 0);
  }

  void Link(const char* name, const std::string& dir) {
    std::string target = kFixtureDir + name + ".so";
    ASSERT_TRUE(FileExists(target.c_str())) << target << " (the fixture plugins are not built)";
    ASSERT_EQ(symlink(target.c_str(), (dir + name + ".so").c_str()), 0) << name;
  }

  void Load(const char* list) { list_ = PluginsLoadList(&host_, "M-1", list); }

  std::string IdList() {
    char buffer[kPluginIdListSize];
    EXPECT_EQ(PluginsGetIdList(list_, buffer), 1);
    return buffer;
  }

  // The trace lines that contain `word`, in order.
  std::vector<std::string> Trace(const std::string& word) {
    std::istringstream in(testutil::ReadFile(appData_ + "plugins.trace"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.find(word) != std::string::npos) lines.push_back(line);
    return lines;
  }

  std::string Log() { return testutil::ReadFile(logPath_); }

  struct Routed {
    uint32_t handled, accepted;
  };
  Routed Route(uint16_t id, const std::string& payload, uint32_t msgId) {
    Routed r{9, 9};
    PluginsRouteMessage(list_, id, static_cast<uint32_t>(payload.size()), payload.c_str(), msgId,
                        kConnection, &r.handled, &r.accepted);
    return r;
  }

  std::string startDir_, logPath_, installed_, appData_;
  HostCallbacks host_{};
  Outbox outbox_;
  AGArray* list_ = nullptr;
};

TEST_F(PluginsTest, LoadsInListOrderAndLeavesOutEveryFailure) {
  Load(
      "pluginalpha,,pluginmissing,plugingarbage,pluginfailinit,pluginnonotify,pluginbeta,"
      "pluginfailfree,");
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(IdList(), "0,11,12,15");

  std::vector<std::string> inits = Trace(" init ");
  ASSERT_EQ(inits.size(), 4u) << "the plugin without all four entry points is never initialised";
  const char* order[] = {"pluginalpha ", "pluginfailinit ", "pluginbeta ", "pluginfailfree "};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(inits[i].rfind(order[i], 0), 0u) << inits[i];
    EXPECT_NE(inits[i].find("version=2 table=complete machine=M-1 dirs=1"), std::string::npos)
        << inits[i];
  }

  std::string log = Log();
  for (const char* line : {
           "LoadSharedLib: dlopen of './pluginmissing.so' failed: ",
           "LoadSharedLib of './pluginmissing.so' failed",
           "LoadSharedLib of './plugingarbage.so' failed",
           "Plugin init of 'pluginfailinit' failed",
           "dlsym of 'ypiRecvNotification' failed: ",
           "GetSharedLibFunc of 'ypiRecvNotification' failed",
           "Plugin loaded: pluginalpha with id: 11",
           "Plugin loaded: pluginfailfree with id: 15",
           "[11] pluginalpha says hello",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << "missing log line: " << line;
  }
  EXPECT_EQ(log.find("Plugin loaded: pluginfailinit"), std::string::npos);

  // Released from last to first; a failing ypiFree is logged and the plugin unloaded anyway.
  PluginsRelease(list_);
  list_ = nullptr;
  std::vector<std::string> frees = Trace(" free");
  std::vector<std::string> want = {"pluginfailfree free", "pluginbeta free", "pluginalpha free"};
  EXPECT_EQ(frees, want);
  log = Log();
  EXPECT_NE(log.find("PluginRelease failed on pFree for plugin: 15"), std::string::npos);
  EXPECT_LT(log.find("Plugin unloaded: 15"), log.find("Plugin unloaded: 11"));
}

TEST_F(PluginsTest, WithoutNamesThereIsNoListButPluginZeroStillServes) {
  for (const char* list : {"", ",,,"}) {
    Load(list);
    EXPECT_EQ(list_, nullptr) << "'" << list << "'";
  }
  EXPECT_EQ(IdList(), "0");
  PluginsNotify(nullptr, NotifyConnected);
  EXPECT_TRUE(FileExists((appData_ + "VEQ_CONNECTED").c_str()));

  Routed zero = Route(0, "CACHESTATUS\n\n", 21);
  EXPECT_EQ(zero.handled, 1u);
  EXPECT_EQ(zero.accepted, 1u);
  Routed other = Route(12, "x", 22);
  EXPECT_EQ(other.handled, 0u);
  EXPECT_EQ(other.accepted, 0u);
  EXPECT_NE(Log().find("Unable to handle message, no plugins registered\n"), std::string::npos);
  // Neither the script cache nor the runner is there: both bits of CACHESTATUS.
  EXPECT_EQ(outbox_.WaitForDones(1), (std::vector<MsgDone>{{21, 3, kConnection}}));

  // A list whose plugins all fail is an empty list, not no list.
  Load("pluginmissing,pluginfailinit");
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(AGArrayCount(list_), 0);
  EXPECT_EQ(IdList(), "0");
}

TEST_F(PluginsTest, RoutesToTheFirstLoadedPluginWithTheId) {
  Load("pluginalpha,pluginalphatwin,pluginbeta");
  EXPECT_EQ(IdList(), "0,11,11,12");
  struct Case {
    uint16_t id;
    const char* payload;
    uint32_t handled, accepted;
  } cases[] = {
      {11, "hello", 1, 1},        // message-done 0 from the plugin at once
      {12, "refuse", 1, 0},       // the link answers 667
      {99, "lost", 0, 0},         // the link answers 666
      {0, "bogus\nid7\n", 1, 1},  // plugin zero: message-done from the worker
      {12, "echo:pong", 1, 1},
  };
  uint32_t msgId = 1;
  for (const Case& c : cases) {
    Routed r = Route(c.id, c.payload, msgId++);
    EXPECT_EQ(r.handled, c.handled) << c.payload;
    EXPECT_EQ(r.accepted, c.accepted) << c.payload;
  }
  std::vector<std::string> payloads = Trace(" payload ");
  std::vector<std::string> want = {"pluginalpha payload 1 hello", "pluginbeta payload 2 refuse",
                                   "pluginbeta payload 5 echo:pong"};
  EXPECT_EQ(payloads, want);
  EXPECT_NE(Log().find("Unable to handle message, no plugins registered for id: 99"),
            std::string::npos);
  std::vector<MsgDone> dones = outbox_.WaitForDones(3);
  std::sort(dones.begin(), dones.end());
  EXPECT_EQ(dones,
            (std::vector<MsgDone>{{1, 0, kConnection}, {4, 1, kConnection}, {5, 0, kConnection}}));
  std::lock_guard<std::mutex> lock(outbox_.mutex);
  EXPECT_EQ(outbox_.payloads, std::vector<std::string>{"12:pong"});
}

TEST_F(PluginsTest, NotificationsReachPluginZeroFirst) {
  Load("pluginalpha,pluginbeta");
  const std::string marker = appData_ + "VEQ_CONNECTED";
  PluginsNotify(list_, NotifyConnected);
  EXPECT_TRUE(FileExists(marker.c_str()));
  PluginsNotify(list_, NotifyRedirected);
  EXPECT_TRUE(FileExists(marker.c_str())) << "a redirect alone leaves the marker";
  PluginsNotify(list_, NotifyDisconnected);
  EXPECT_FALSE(FileExists(marker.c_str()));
  PluginsNotify(list_, NotifyStopping);
  // Each plugin saw the marker already in its new state: plugin zero had been notified.
  std::vector<std::string> want = {"pluginalpha notify 2 marker=1", "pluginbeta notify 2 marker=1",
                                   "pluginalpha notify 0 marker=1", "pluginbeta notify 0 marker=1",
                                   "pluginalpha notify 3 marker=0", "pluginbeta notify 3 marker=0",
                                   "pluginalpha notify 1 marker=0", "pluginbeta notify 1 marker=0"};
  EXPECT_EQ(Trace(" notify "), want);

  // After NotifyStopping plugin zero refuses payloads (the router still counts them handled).
  Routed r = Route(0, "STATUS\nid\n", 3);
  EXPECT_EQ(r.handled, 1u);
  EXPECT_NE(Log().find("pluginZero: ProcessPayload: stopping."), std::string::npos);
}

TEST_F(PluginsTest, WorkItemsRunInQueueOrderAcrossPlugins) {
  Load("pluginalpha,pluginbeta");
  Route(11, "work:5", 1);
  Route(0, "bogus\nx\n", 2);  // plugin zero's message-done is a work item too
  Route(12, "work:6", 3);
  Route(11, "work:7", 4);
  std::vector<MsgDone> want = {
      {1, 5, kConnection}, {2, 1, kConnection}, {3, 6, kConnection}, {4, 7, kConnection}};
  EXPECT_EQ(outbox_.WaitForDones(4), want);
  std::vector<std::string> work = {"pluginalpha work 1", "pluginbeta work 3", "pluginalpha work 4"};
  EXPECT_EQ(Trace(" work "), work);
}

TEST_F(PluginsTest, FirstPluginComesFromTheStartDirectoryTheRestFromTheInstalledOne) {
  std::string start = testutil::Root() + "/start/";
  ASSERT_TRUE(mkdir_p(start.c_str()));
  Link("pluginalpha", start);
  ASSERT_EQ(chdir(start.c_str()), 0);
  // pluginbeta is not in the start directory; after pluginalpha's init the working directory
  // is the installed one, where it is.
  Load("pluginbeta,pluginalpha,pluginbeta");
  EXPECT_EQ(IdList(), "0,11,12");
  std::vector<std::string> inits = Trace(" init ");
  ASSERT_EQ(inits.size(), 2u);
  std::string installedNoSlash = installed_.substr(0, installed_.size() - 1);
  EXPECT_NE(inits[0].find("cwd=" + installedNoSlash), std::string::npos) << inits[0];
}

TEST_F(PluginsTest, LoadPluginsBuildsTheHostTableFromTheConfiguredList) {
  ASSERT_EQ(SetNameValue("-pl", "pluginbeta"), 1);
  LoadPlugins("M-2");
  ASSERT_NE(g_YMsgrCallbacks, nullptr);
  const HostCallbacks& t = *g_YMsgrCallbacks;
  EXPECT_EQ(t.version, 2);
  EXPECT_EQ(t.sendPayload, &ypiYmsgrCallback);
  EXPECT_EQ(t.log, &ypiYmsgrLog);
  EXPECT_EQ(t.workerEnqueue, &ypiWorkerThreadEnqueue);
  EXPECT_EQ(t.getBool, &ConfigGetValueBool);
  EXPECT_EQ(t.getString, &ConfigGetValueStr);
  EXPECT_EQ(t.getInt, &ConfigGetValueInt);
  EXPECT_EQ(t.msgDone, &ypiYmsgrMsgDoneCallback);
  EXPECT_NE(Log().find("Loading plugins..."), std::string::npos);
  ASSERT_NE(g_Plugins, nullptr);
  list_ = g_Plugins;
  EXPECT_EQ(IdList(), "0,12");
  EXPECT_EQ(Trace(" init ").size(), 1u);
  PluginsRelease(g_Plugins);
  list_ = nullptr;
  EXPECT_EQ(g_Plugins, nullptr) << "a released list must not stay reachable";
  free(g_YMsgrCallbacks);
  g_YMsgrCallbacks = nullptr;
  SetNameValue("-pl", "");
}

TEST_F(PluginsTest, RouteDoneCallbackSendsAndFreesTheItem) {
  g_YMsgrCallbacks = &host_;
  auto* item = static_cast<MessageDoneItem*>(calloc(1, sizeof(MessageDoneItem)));
  *item = {7, STATUS_PLUGIN_FAILED, kConnection};
  EXPECT_EQ(PluginsRouteDoneCallback(0, item), 1);  // LeakSanitizer checks the free
  EXPECT_EQ(PluginsRouteDoneCallback(0, nullptr), 1);
  g_YMsgrCallbacks = nullptr;
  std::vector<MsgDone> want = {{7, 667, kConnection}, {0, 666, nullptr}};
  EXPECT_EQ(outbox_.WaitForDones(2), want);
}

TEST_F(PluginsTest, IdListKeepsWholeIdsWhenItWouldOverflow) {
  // 2048 bytes hold "0" and 408 entries of ",12345"; a cut entry would name a plugin not loaded.
  AGArray* many = AGArrayNew(AGElementsOwnedPointers, 0);
  for (int i = 0; i < 500; ++i) {
    auto* record = static_cast<PluginRecord*>(calloc(1, sizeof(PluginRecord)));
    record->id = 12345;
    AGArrayAppend(many, record);
  }
  char buffer[kPluginIdListSize];
  ASSERT_EQ(PluginsGetIdList(many, buffer), 1);
  std::string ids = buffer;
  EXPECT_LT(ids.size(), kPluginIdListSize);
  EXPECT_EQ(ids.size() % 6, 1u) << "ends on a whole id";
  EXPECT_EQ(ids.substr(ids.size() - 6), ",12345");
  AGArrayFree(many);
}

}  // namespace
