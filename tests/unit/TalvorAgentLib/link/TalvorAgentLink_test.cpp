// ctest-labels: threaded
// The link's pure parts: both candidate lists, the URL parse of a found candidate, the back-off,
// the learned headers, the message-done entry's exit-code list and a client's identity towards
// the threads that send through it. Connections are covered by tests/integration/test_link*.py
// against the test appliance.
#include "link/TalvorAgentLink.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/lock.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "link/TalvorAgentLink_internal.h"
#include "link/TalvorAgentLink_private.h"
#include "log/ylog.h"
#include "process/WorkerThread.h"
#include "test_util.h"
#include "transfer/web.h"

namespace {

using List = std::vector<std::string>;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = testutil::Root() + "/test.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
    ConfigSetDefaults();
    me->saveConfig = false;
    me->disconnectSecondsUntilReconnect = 0;
    me->reconnectBackingOff = false;
    me->configRedirectedHost.clear();
    me->configSSLRedirected = false;
  }
  void TearDown() override {
    unsetenv("VEQ_TEST_FIRST_RETRY_SECONDS");
    LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0);
  }
  std::string Log() { return testutil::ReadFile(logPath_); }
  std::string logPath_;
};

TEST(LinkCandidates, InTheOrderOfTheSearch) {
  struct Case {
    const char* name;
    LinkSearchSettings s;
    List expected;
  };
  auto settings = [](std::string vequrl, int port, std::string lasthost, bool sslRequired) {
    LinkSearchSettings s;
    s.host = "yhub";
    s.vequrl = vequrl;
    s.port = port;
    s.lasthost = lasthost;
    s.sslRequired = sslRequired;
    return s;
  };
  LinkSearchSettings redirected = settings("http://yhub:52230", 52230, "", false);
  redirected.redirectedHost = "other";
  LinkSearchSettings sslRedirect = settings("", 5000, "", false);
  sslRedirect.sslRedirected = true;
  LinkSearchSettings redirectedSsl = settings("http://yhub:52230", 52230, "", true);
  redirectedSsl.redirectedHost = "other";

  const std::vector<Case> cases = {
      {"defaults", settings("", 52230, "", false), {"https://yhub:52230", "http://yhub:52230"}},
      {"defaults, sslrequired", settings("", 52230, "", true), {"https://yhub:52230"}},
      {"port 5000 and lasthost",
       settings("https://yhub:5000", 5000, "old", false),
       {"https://yhub:5000", "https://yhub:5000", "http://yhub:5000", "https://yhub:52230",
        "http://yhub:52230", "https://old:5000", "http://old:5000", "https://old:52230",
        "http://old:52230"}},
      {"lasthost equal to host",
       settings("", 52230, "yhub", false),
       {"https://yhub:52230", "http://yhub:52230"}},
      {"http vequrl dropped under sslrequired",
       settings("http://yhub:52230", 52230, "", true),
       {"https://yhub:52230"}},
      {"vequrl compared ignoring case",
       settings("HTTPS://yhub:1", 52230, "", true),
       {"HTTPS://yhub:1", "https://yhub:52230"}},
      {"redirected host first",
       redirected,
       {"https://other:52230", "http://other:52230", "http://yhub:52230", "https://yhub:52230",
        "http://yhub:52230"}},
      {"redirected host under sslrequired",
       redirectedSsl,
       {"https://other:52230", "https://yhub:52230"}},
      {"ssl redirect first",
       sslRedirect,
       {"https://yhub:5000", "https://yhub:5000", "http://yhub:5000", "https://yhub:52230",
        "http://yhub:52230"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkCandidates(c.s), c.expected) << c.name;
}

// At most ten candidates; one longer than 275 characters is refused with a log line, never cut
// into another host's address.
TEST_F(LinkTest, CandidatesAtMostTenOfAtMost275Characters) {
  LinkSearchSettings s;
  s.host = "h";
  s.port = 5000;
  s.vequrl = "https://x:1";
  s.lasthost = "last";
  s.redirectedHost = "r";
  s.sslRedirected = true;
  EXPECT_EQ(LinkCandidates(s).size(), 10u);
  // "https://" and ":5000" around 262 characters make 275 exactly.
  s.host = std::string(262, 'h');
  List c = LinkCandidates(s);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].size(), 275u);
  s.host = std::string(270, 'h');  // too long with either scheme
  EXPECT_EQ(LinkCandidates(s),
            (List{"https://r:52230", "http://r:52230", "https://x:1", "https://last:5000",
                  "http://last:5000", "https://last:52230", "http://last:52230"}));
  WebSearchSettings w;
  w.host = std::string(270, 'w');
  w.port = 443;
  EXPECT_EQ(WebCandidates(w), List{});
  // The log shows the start of a refused candidate.
  EXPECT_NE(Log().find("Endpoint search: candidate https://" + std::string(32, 'h') +
                       "... longer than 275 characters refused"),
            std::string::npos);
}

TEST(WebCandidates, InTheOrderOfTheSearch) {
  struct Case {
    const char* name;
    WebSearchSettings s;
    List expected;
  };
  auto settings = [](int port, std::string weburl, std::string vequrl, std::string lasthost,
                     bool sslRequired, bool savePending) {
    WebSearchSettings s;
    s.host = "yhub";
    s.port = port;
    s.weburl = weburl;
    s.vequrl = vequrl;
    s.lasthost = lasthost;
    s.sslRequired = sslRequired;
    s.savePending = savePending;
    return s;
  };
  const std::vector<Case> cases = {
      {"port 443", settings(443, "", "", "", false, false), {"https://yhub", "http://yhub"}},
      {"port 80, sslrequired", settings(80, "", "", "", true, false), {"https://yhub"}},
      {"port 8443 and lasthost",
       settings(8443, "", "", "old", false, false),
       {"https://yhub:8443", "http://yhub:8443", "https://yhub", "http://yhub", "https://old:8443",
        "http://old:8443", "https://old", "http://old"}},
      {"weburl first when the link host differs",
       settings(443, "https://web:443", "https://link:52230", "", false, false),
       {"https://web:443", "https://yhub", "http://yhub"}},
      {"weburl not first when the link host is the host",
       settings(443, "https://web:443", "https://yhub:52230", "", false, false),
       {"https://yhub", "http://yhub"}},
      {"weburl not first while a save is pending",
       settings(443, "https://web:443", "https://link:52230", "", false, true),
       {"https://yhub", "http://yhub"}},
      {"http weburl not first under sslrequired",
       settings(443, "http://web", "https://link:52230", "", true, false),
       {"https://yhub"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WebCandidates(c.s), c.expected) << c.name;
}

TEST(ParseFoundUrl, SplitsAndRebuilds) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host;
    int port;
    std::string rebuilt;
  };
  const std::vector<Case> cases = {
      {"https://yhub:52230", true, "https", "yhub", 52230, "https://yhub:52230"},
      {"http://10.0.0.1:8080/", true, "http", "10.0.0.1", 8080, "http://10.0.0.1:8080"},
      {"https://yhub", true, "https", "yhub", 0, "https://yhub"},
      {"https://yhub/path", true, "https", "yhub", 0, "https://yhub"},
      {"yhub:52230", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    FoundUrl f = ParseFoundUrl(c.url);
    EXPECT_EQ(f.ok, c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(f.scheme, c.scheme) << c.url;
    EXPECT_EQ(f.host, c.host) << c.url;
    EXPECT_EQ(f.port, c.port) << c.url;
    EXPECT_EQ(f.url, c.rebuilt) << c.url;
  }
}

TEST_F(LinkTest, BackOffGrowsToTheCeilingAndAServerDelayIsUsedOnce) {
  int first = CalculateReconnectTime();
  EXPECT_GE(first, 30);
  EXPECT_LT(first, 60);
  EXPECT_EQ(ConfigGetValueInt("crto"), first);
  int previous = first;
  for (int i = 0; i < 8; ++i) {
    int next = CalculateReconnectTime();
    if (previous * 2 <= 600) {
      EXPECT_EQ(next, previous * 2);
    } else {
      EXPECT_GE(next, 571);
      EXPECT_LE(next, 600);
    }
    previous = next;
  }
  me->disconnectSecondsUntilReconnect = 120;
  EXPECT_EQ(CalculateReconnectTime(), 120);
  EXPECT_EQ(ConfigGetValueInt("crto"), previous);  // untouched by the server's delay
  EXPECT_EQ(me->disconnectSecondsUntilReconnect, 0);
  int after = CalculateReconnectTime();
  EXPECT_GE(after, 571);
  EXPECT_LE(after, 600);
}

// The first delay after a connection is drawn from 30 to 59 seconds; a draw of exactly 30 used
// to be taken for "no delay drawn yet" by the next failure, which then drew again instead of
// doubling (one run in thirty of the test above failed so).
TEST_F(LinkTest, AFirstDelayOfThirtySecondsStillDoubles) {
  setenv("VEQ_TEST_FIRST_RETRY_SECONDS", "30", 1);
  EXPECT_EQ(CalculateReconnectTime(), 30);
  EXPECT_EQ(CalculateReconnectTime(), 60);
  EXPECT_EQ(CalculateReconnectTime(), 120);
  // A connection starts the back-off again from a fresh first delay.
  SetNameValue("-crto", "30");
  me->reconnectBackingOff = false;
  setenv("VEQ_TEST_FIRST_RETRY_SECONDS", "2", 1);
  EXPECT_EQ(CalculateReconnectTime(), 2);
  EXPECT_EQ(CalculateReconnectTime(), 4);
}

// A redirect is kept by the link, not by the configuration: a download's reload of the
// configuration between the redirect and the reconnect leaves it in place, and the next search
// starts with the redirected host.
TEST_F(LinkTest, ARedirectSurvivesADownloadsReloadOfTheConfiguration) {
  SetNameValue("-cto", "1");
  me->configRedirectedHost = "127.0.0.1";
  uint32_t code = 0;
  std::string dest = testutil::Root() + "/download.bin";
  EXPECT_EQ(DownloadUsingCurl("http://127.0.0.1:1/nothing", dest.c_str(), &code, 0), 0);
  EXPECT_EQ(me->configRedirectedHost, "127.0.0.1");
  SetNameValue("-cto", "1");
  ValidateConn(0);
  std::string log = Log();
  auto first = log.find("Detect VEQ connection: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.substr(first, log.find('\n', first) - first),
            "Detect VEQ connection: https://127.0.0.1:52230");
  EXPECT_TRUE(me->configRedirectedHost.empty());  // used once
}

TEST_F(LinkTest, BackOffFromAZeroSettingStillPauses) {
  for (const char* value : {"0", "-5"}) {
    SetNameValue("-crto", value);
    EXPECT_EQ(CalculateReconnectTime(), 2) << value;
    EXPECT_EQ(CalculateReconnectTime(), 4) << value;
  }
  SetNameValue("-crto", "2000000000");  // doubling must not overflow
  int delay = CalculateReconnectTime();
  EXPECT_GE(delay, 571);
  EXPECT_LE(delay, 600);
}

TEST_F(LinkTest, LearnedHeadersUpdateTheSettingsOnlyWhenTheyChange) {
  auto feed = [](const std::string& line) {
    std::string copy = line;
    return parseHeaders(copy.data(), 1, copy.size(), nullptr);
  };
  EXPECT_EQ(feed("HTTP/1.1 200 OK\r\n"), 17u);
  EXPECT_FALSE(me->saveConfig);
  feed("x-marnyelk-host:  other-host \r\n");
  EXPECT_EQ(ConfigGetString("lasthost"), "other-host");
  EXPECT_TRUE(me->saveConfig);
  EXPECT_NE(Log().find("Initializing lasthost to: other-host"), std::string::npos);

  me->saveConfig = false;
  feed("X-MarnYELK-Host: other-host\r\n");
  EXPECT_FALSE(me->saveConfig);
  feed("X-MarnYELK-Version: 6.5\r\n");
  feed("X-MarnYELK-Version: 6.6\r\n");
  feed("X-MarnYELK-Appliance: k1\r\n");
  EXPECT_TRUE(me->saveConfig);
  EXPECT_EQ(ConfigGetString("serverversion"), "6.6");
  EXPECT_EQ(ConfigGetString("appliance"), "k1");
  EXPECT_NE(Log().find("serverversion changed from: 6.5 to: 6.6"), std::string::npos);
}

TEST_F(LinkTest, MessageDoneIsListedEvenWithoutAConnection) {
  std::string list = UserDataDir() + "EXIT_CODE_LIST";
  EXPECT_EQ(ypiYmsgrMsgDoneCallback(7, 0, nullptr), 0);
  int stale = 0;
  EXPECT_EQ(ypiYmsgrMsgDoneCallback(8, 667, &stale), 0);  // not the current client
  EXPECT_EQ(testutil::ReadFile(list), "7 0\n8 667\n");
  EXPECT_NE(Log().find("unable to send, no current connection available"), std::string::npos);
  EXPECT_EQ(ypiYmsgrCallback(3, 5, "hello", &stale), 0);
}

TEST_F(LinkTest, ExitCodeListStartsAgainPast10240Bytes) {
  std::string list = UserDataDir() + "EXIT_CODE_LIST";
  testutil::WriteFile(list, std::string(10240, 'x'));
  ypiYmsgrMsgDoneCallback(1, 0, nullptr);
  EXPECT_EQ(testutil::ReadFile(list).size(), 10240u + 4);  // not larger yet: appended
  ypiYmsgrMsgDoneCallback(2, 99, nullptr);
  EXPECT_EQ(testutil::ReadFile(list), "2 99\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// The message-dones packed into a client's send buffer, by message id.
std::vector<uint32_t> PackedMessageDones(LinkClient* client) {
  std::vector<uint32_t> ids;
  YarrierBuffer* sb = client->sendBuffer;
  sb->readPos = 0;
  uint32_t msgId = 0, doneId = 0, status = 0;
  uint8_t type = 0;
  while (sb->readPos < sb->length && YarrierHeaderRead(sb, &msgId, &type) && type == MSG_MSGDONE &&
         YarrierMsgDoneRead(sb, &doneId, &status)) {
    ids.push_back(doneId);
  }
  sb->readPos = 0;
  return ids;
}

// A message-done queued for a client that has since been freed must not reach the next client,
// even one that got the freed client's address.
TEST_F(LinkTest, AMessageDoneOfAFreedClientIsNotSentToTheNextOne) {
  ASSERT_EQ(WorkerThreadStart(), 1);
  LinkClient* first = agentlink::NewClient("M");
  ASSERT_NE(first, nullptr);
  agentlink::SetCurrentClient(first);
  void* stale = agentlink::ConnectionOf(first);
  const void* freedAddress = first;
  agentlink::ReleaseClient(first);
  LinkClient* next = agentlink::NewClient("M");
  ASSERT_NE(next, nullptr);
  agentlink::SetCurrentClient(next);
  // The allocator hands the freed block straight back; a sanitizer's allocator may not, and the
  // identity must hold either way.
  if (!kSanitizedAllocator) {
    EXPECT_EQ(static_cast<const void*>(next), freedAddress);
  }

  agentlink::QueueMessageDone(5, 0, stale);
  agentlink::QueueMessageDone(6, 667, agentlink::ConnectionOf(next));
  WorkerThreadStop();  // what is still queued runs before it returns

  EXPECT_EQ(PackedMessageDones(next), std::vector<uint32_t>{6});
  std::string log = Log();
  EXPECT_NE(log.find("ypiYmsgrMsgDoneCallback: unable to send, no current connection available"),
            std::string::npos);
  EXPECT_NE(log.find("Message-done 5 (status 0) dropped: its connection is closed"),
            std::string::npos);
  EXPECT_EQ(testutil::ReadFile(UserDataDir() + "EXIT_CODE_LIST"), "5 0\n6 667\n");
  agentlink::ReleaseClient(next);  // closed before the write: what it held is named
  EXPECT_NE(Log().find("Message-done 6 (status 667) dropped: the link closed first"),
            std::string::npos);
}

// A send lock that cannot be taken is a failure, never a silent success: nothing is packed, and
// the write closes the client.
TEST_F(LinkTest, ASendLockThatCannotBeTakenIsAFailure) {
  LinkClient* client = agentlink::NewClient("M");
  ASSERT_NE(client, nullptr);
  DestroyLock(client->sendLock);
  client->sendLock = nullptr;  // every operation on a null lock fails
  agentlink::SetCurrentClient(client);
  void* connection = agentlink::ConnectionOf(client);
  EXPECT_EQ(ypiYmsgrCallback(3, 5, "hello", connection), 0);
  EXPECT_EQ(ypiYmsgrMsgDoneCallback(4, 0, connection), 0);
  EXPECT_FALSE(ClientSendBuffer(client));
  EXPECT_EQ(me->client, nullptr) << "closed and released";
  EXPECT_NE(Log().find("Could not acquire send buffer lock."), std::string::npos);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The list lives in the shared user folder: whatever a local user put at its name (a folder stops
// every append, a forged list answers EXITCODE) is put away, logged, and the list made anew; the
// result is sent in every case.
TEST_F(LinkTest, AnythingButTheAgentsOwnListIsReplacedAndTheResultStillSent) {
  const std::string list = UserDataDir() + "EXIT_CODE_LIST";
  const std::string outside = testutil::Root() + "/outside";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* logged;
  } cases[] = {
      {"a folder with files",
       [&] { mkdir(list.c_str(), 0777), mkdir((list + "/x").c_str(), 0777); },
       "was a folder of uid 0 (moved aside"},
      {"a link", [&] { ASSERT_EQ(symlink(outside.c_str(), list.c_str()), 0); }, "was a link"},
      {"another user's forged list",
       [&] {
         testutil::WriteFile(list, "1009 0\n");
         ASSERT_EQ(chown(list.c_str(), 65534, 65534), 0);
       },
       "was a file of uid 65534"},
      {"a list others may write",
       [&] {
         testutil::WriteFile(list, "1009 0\n");
         chmod(list.c_str(), 0666);
       },
       "was a file others may write (mode 0666)"},
  };
  LinkClient* client = agentlink::NewClient("M");
  ASSERT_NE(client, nullptr);
  agentlink::SetCurrentClient(client);
  uint32_t id = 1009;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::WriteFile(outside, "precious\n");
    c.plant();
    size_t before = Log().size();
    EXPECT_EQ(ypiYmsgrMsgDoneCallback(id, 5, agentlink::ConnectionOf(client)), 1);
    EXPECT_EQ(PackedMessageDones(client).back(), id);
    EXPECT_EQ(testutil::ReadFile(list), StringPrintf("%u 5\n", id));
    EXPECT_EQ(testutil::ReadFile(outside), "precious\n");
    EXPECT_NE(Log().find("EXIT_CODE_LIST " + std::string(c.logged), before), std::string::npos);
    unlink(list.c_str());
    ++id;
  }
  agentlink::ReleaseClient(client);
}

// A full disk (a file size limit) keeps every result flowing: the failure is logged once when
// it starts and once when the list is written again, never once per command.
TEST_F(LinkTest, ARecordingFailureNeverHoldsAResultBack) {
  const std::string list = UserDataDir() + "EXIT_CODE_LIST";
  testutil::WriteFile(list, std::string(10240, 'x'));    // full, but not over the renewal size
  LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 0, 0);  // the log stays far below the limit
  LinkClient* client = agentlink::NewClient("M");
  ASSERT_NE(client, nullptr);
  agentlink::SetCurrentClient(client);
  void* connection = agentlink::ConnectionOf(client);
  int ok = testutil::InChildWithFileSizeLimit(10240, [&] {
    std::vector<uint32_t> sent;
    for (uint32_t id = 1; id <= 20; ++id) {
      if (ypiYmsgrMsgDoneCallback(id, 0, connection) != 1) return false;
      sent.push_back(id);
    }
    if (truncate(list.c_str(), 0) != 0 || ypiYmsgrMsgDoneCallback(21, 7, connection) != 1)
      return false;
    sent.push_back(21);
    std::string log = Log();
    return PackedMessageDones(client) == sent && testutil::ReadFile(list) == "21 7\n" &&
           Count(log, "EXIT_CODE_LIST cannot be written (File too large)") == 1 &&
           Count(log, "EXIT_CODE_LIST is written again") == 1;
  });
  EXPECT_EQ(ok, 1);
  agentlink::ReleaseClient(client);
}

}  // namespace
