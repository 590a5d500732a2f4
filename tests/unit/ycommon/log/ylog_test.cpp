// ctest-labels: threaded
#include "log/ylog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/lock.h"
#include "base/ystring.h"
#include "files/dirs.h"
#include "log/ylog_internal.h"
#include "test_util.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testutil::ReadFile;
using testutil::Root;
using testutil::WriteFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The number of descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

// The message part of a log line: what follows "[time][tag] ".
std::string MessageOf(const std::string& line) {
  size_t end = line.find("] ", line.find("]["));
  return end == std::string::npos ? "" : line.substr(end + 2);
}

std::vector<std::string> MessagesOf(const std::string& path) {
  std::vector<std::string> messages;
  for (const std::string& line : Lines(ReadFile(path))) messages.push_back(MessageOf(line));
  return messages;
}

// True when `line` (without its newline) has the shape "[YYYY-MM-DD.HH:MM:SS][<32-char tag>] ".
bool HasStampAndTag(const std::string& line, const std::string& tag) {
  static const char kShape[] = "[dddd-dd-dd.dd:dd:dd][";
  if (line.size() < 22 + 32 + 2) return false;
  for (size_t i = 0; i < 22; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.compare(22, 32, tag) == 0 && line.compare(54, 2, "] ") == 0;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&ls_, 0, sizeof ls_);
    path_ = Root() + "/YAgent.log";
  }
  void TearDown() override {
    if (ls_.lock) DestroyLock(ls_.lock);
  }
  void Init(const std::string& path, uint8_t debug = 0, uint32_t flags = 0,
            const char* name = "VEQAgent") {
    LogInitEx(&ls_, path.c_str(), name, debug, flags);
    ASSERT_TRUE(ls_.initialized);
    ASSERT_EQ(path, ls_.path);
  }
  void MakeFile(const std::string& path, off_t size) {
    WriteFile(path, "");
    ASSERT_EQ(0, truncate(path.c_str(), size));
  }

  LogStruct ls_;
  std::string path_;
};

TEST_F(LogTest, FilterDecidesFileAndConsole) {
  struct Case {
    uint8_t debug;
    uint32_t debugFlags;
    uint32_t flags;
    bool file;
    bool console;
  } cases[] = {
      {0, 0, 3, true, true},
      {0, 0, 1, true, false},
      {0, 0, 2, false, true},
      {0, 0, 0, false, false},
      {0, 0, 7, false, false},
      {1, 0, 7, true, true},
      {1, 0, 5, true, false},
      {0, LOG_DEBUG, 7, false, false},  // LOG_DEBUG in the category set switches nothing on
      {0, LOG_DETAIL, 0x13, true, true},
      {1, LOG_DETAIL, 0x13, true, true},
      {1, 0, 0x13, false, false},
      {0, 0x70, 0x23, true, true},
      {0, LOG_DETAIL, 0x23, false, false},
      {0, LOG_PAYLOAD, 0x41, true, false},
      {1, 0x70, 0x04, false, false},  // no destination
  };
  Init(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "debug=" << int(c.debug) << " debugFlags=" << c.debugFlags
                                    << " flags=" << c.flags);
    unlink(path_.c_str());
    LogSetDebug(&ls_, c.debug, c.debugFlags);
    CaptureStdout();
    LogMsgEx(&ls_, c.flags, "Fn", "value %d", 42);
    std::string console = GetCapturedStdout();
    std::string file = ReadFile(path_);
    EXPECT_EQ(c.file, file.find("] value 42\n") != std::string::npos) << file;
    EXPECT_EQ(c.console, console.find("] value 42\n") != std::string::npos) << console;
    if (c.file && c.console) {
      EXPECT_EQ(file, console);
    }
  }
}

TEST_F(LogTest, LineHasLocalTimeAndPaddedTag) {
  Init(path_);
  LogMsgEx(&ls_, LOG_FILE, "TalvorAgentProcess", "starting agent processing");
  std::string text = ReadFile(path_);
  EXPECT_TRUE(HasStampAndTag(text, "VEQAgent:TalvorAgentProcess     ")) << text;
  EXPECT_EQ("starting agent processing\n", text.substr(56)) << text;
}

TEST_F(LogTest, TagIsExactly32Characters) {
  const std::string longName(40, 'n');
  struct Case {
    const char* name;
    const char* tag;
    std::string want;
  } cases[] = {
      {"VEQAgent", "TalvorAgentProcess", "VEQAgent:TalvorAgentProcess     "},
      {"", "GetAppDataPath", "GetAppDataPath" + std::string(18, ' ')},
      {"", "ThisFunctionNameIsMuchLongerThan32Chars", "ThisFunctionNameIsMuchLongerThan"},
      {"VEQAgent", "ExactlyTwentyThreeChars", "VEQAgent:ExactlyTwentyThreeChars"},
      {"VEQAgent", "ExactlyTwentyThreeCharsX", "VEQAgent:ExactlyTwentyThreeChars"},
      {longName.c_str(), "Fn", std::string(32, 'n')},
      {"VEQAgent", nullptr, "VEQAgent:" + std::string(23, ' ')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, LogTagText(c.name, c.tag)) << c.tag;
    EXPECT_EQ(32u, c.want.size());
  }
  // And in a written line, with an empty program name.
  Init(path_, 0, 0, "");
  LogMsgEx(&ls_, LOG_FILE, "Fn", "x");
  EXPECT_NE(std::string::npos, ReadFile(path_).find("][Fn" + std::string(30, ' ') + "] x\n"));
}

TEST_F(LogTest, TimeStampIsLocalTime) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  // Fourteen hours east of UTC: a stamp in UTC could never match.
  setenv("TZ", "XYZ-14", 1);
  tzset();
  Init(path_);
  time_t before = time(nullptr);
  LogMsgEx(&ls_, LOG_FILE, "Fn", "now");
  time_t after = time(nullptr);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  std::set<std::string> allowed;
  for (time_t t = before; t <= after; ++t) {
    time_t shifted = t + 14 * 3600;
    struct tm utc;
    gmtime_r(&shifted, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d.%H:%M:%S", &utc);
    allowed.insert(text);
  }
  std::string got = ReadFile(path_).substr(1, 19);
  EXPECT_TRUE(allowed.count(got)) << got;
}

TEST_F(LogTest, LongMessagesAreCutAt2047) {
  struct Case {
    size_t length;
    size_t kept;
  } cases[] = {{2046, 2046}, {2047, 2047}, {2048, 2047}, {100000, 2047}};
  Init(path_);
  for (const Case& c : cases) {
    unlink(path_.c_str());
    std::string text(c.length, 'a');
    text.back() = 'z';
    LogMsgEx(&ls_, LOG_FILE, "Fn", "%s", text.c_str());
    std::vector<std::string> lines = Lines(ReadFile(path_));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(text.substr(0, c.kept), MessageOf(lines[0])) << c.length;
  }
}

TEST_F(LogTest, FirstMessageInitialisesWithDefaultPath) {
  LogMsgEx(nullptr, LOG_NORMAL, "Fn", "nothing happens");
  LogMsgEx(&ls_, LOG_FILE, "Fn", "hello");
  EXPECT_TRUE(ls_.initialized);
  std::string expected = UserDataDir() + "YAgent.log";
  EXPECT_EQ(expected, ls_.path);
  EXPECT_NE(std::string::npos, ReadFile(expected).find("][(unknown):Fn"));
}

TEST_F(LogTest, InitExpandsRelativeAndRefusesOverlongPaths) {
  LogInitEx(&ls_, "logs.d/My.log", "VEQAgent", 0, 0);
  EXPECT_EQ(AppDataDir() + "logs.d/My.log", ls_.path);
  Lock* first = ls_.lock;
  // A second initialisation keeps the Lock that writers may be holding.
  std::string tooLong = Root() + "/" + std::string(1100, 'p') + ".log";
  CaptureStdout();
  LogInitEx(&ls_, tooLong.c_str(), "VEQAgent", 0, 0);
  EXPECT_NE(std::string::npos, GetCapturedStdout().find("log path too long"));
  EXPECT_EQ(UserDataDir() + "YAgent.log", ls_.path);
  EXPECT_EQ(first, ls_.lock);
  EXPECT_TRUE(ls_.initialized);
}

TEST_F(LogTest, UnwritableFileReportsAndLosesLine) {
  std::string path = Root() + "/missing/YAgent.log";
  Init(path);
  CaptureStdout();
  LogMsgEx(&ls_, LOG_FILE, "Fn", "lost");
  EXPECT_EQ("Error writing to log file: " + path + " (2) No such file or directory\n",
            GetCapturedStdout());
}

// A link planted at the log or among its old files is never written through or moved along:
// the outside file keeps its bytes, the link goes, and the new log says so.
TEST_F(LogTest, LinksAreRefusedAndLoggingGoesOn) {
  std::string outside = Root() + "/outside";
  WriteFile(outside, "precious\n");
  ASSERT_EQ(0, symlink(outside.c_str(), path_.c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (Root() + "/YAgent2.log").c_str()));
  Init(path_);
  CaptureStdout();
  LogMsgEx(&ls_, LOG_FILE, "Fn", "after the link");
  EXPECT_NE(std::string::npos, GetCapturedStdout().find("was a link: refused and removed"));
  std::vector<std::string> lines = Lines(ReadFile(path_));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("The log file was a link: refused and removed", MessageOf(lines[0]));
  EXPECT_EQ("after the link", MessageOf(lines[1]));

  WriteFile(Root() + "/YAgent1.log", "old1");
  CaptureStdout();
  LogFileRollover(&ls_, 1);
  GetCapturedStdout();
  EXPECT_EQ("old1", ReadFile(Root() + "/YAgent2.log"));
  EXPECT_EQ(2u, Lines(ReadFile(Root() + "/YAgent1.log")).size());
  EXPECT_EQ("precious\n", ReadFile(outside));
}

// The log is never kept open between lines: whatever happens at its path between two lines
// (another process rolls it over, someone removes it or plants a link) sends the next line to
// the file that is there now, and no descriptor is left behind.
TEST_F(LogTest, EachLineGoesToTheFileAtThePath) {
  std::string outside = Root() + "/outside";
  std::string moved = Root() + "/YAgent1.log";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expected;  // the messages at the path after the second line
  } cases[] = {
      {"untouched", [] {}, {"first", "second"}},
      {"removed", [&] { unlink(path_.c_str()); }, {"second"}},
      {"renamed away", [&] { rename(path_.c_str(), moved.c_str()); }, {"second"}},
      {"replaced by a link",
       [&] {
         unlink(path_.c_str());
         ASSERT_EQ(symlink(outside.c_str(), path_.c_str()), 0);
       },
       {"The log file was a link: refused and removed", "second"}},
  };
  Init(path_);
  size_t descriptors = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path_.c_str());
    unlink(moved.c_str());
    WriteFile(outside, "precious\n");
    LogMsgEx(&ls_, LOG_FILE, "Fn", "first");
    c.change();
    CaptureStdout();
    LogMsgEx(&ls_, LOG_FILE, "Fn", "second");
    GetCapturedStdout();
    EXPECT_EQ(c.expected, MessagesOf(path_));
    EXPECT_EQ("precious\n", ReadFile(outside));
    if (Exists(moved)) {
      EXPECT_EQ(std::vector<std::string>{"first"}, MessagesOf(moved));
    }
    EXPECT_EQ(descriptors, OpenDescriptors());
  }
}

// The log's folder is shared with local users: another user's file won at the log's name (after
// a rollover) is never appended to, and folders, links and foreign files at YAgent1..4.log never
// stop a rollover nor get moved along. The log stays bounded and says what it put away.
TEST_F(LogTest, ForeignFilesAtTheLogsNamesArePutAwayAndTheLogStaysBounded) {
  const std::string outside = Root() + "/outside";
  WriteFile(outside, "precious\n");
  const auto old = [](int n) { return Root() + "/YAgent" + std::to_string(n) + ".log"; };
  std::filesystem::create_directories(old(1) + "/full");
  ASSERT_EQ(0, mkdir(old(2).c_str(), 0777));
  ASSERT_EQ(0, chown(old(2).c_str(), 65534, 65534));
  ASSERT_EQ(0, symlink(outside.c_str(), old(3).c_str()));
  WriteFile(old(4), "forged");
  ASSERT_EQ(0, chown(old(4).c_str(), 65534, 65534));
  Init(path_);
  MakeFile(path_, LOG_MAX_SIZE + 1);
  CaptureStdout();
  LogMsgEx(&ls_, LOG_FILE, "Fn", "after the rollover");
  std::string console = GetCapturedStdout();
  EXPECT_EQ(std::string::npos, console.find("Error renaming")) << console;
  struct stat st;
  ASSERT_EQ(0, lstat(old(1).c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(LOG_MAX_SIZE + 1, st.st_size);
  for (int n = 2; n <= 4; ++n) EXPECT_FALSE(Exists(old(n))) << n;
  std::vector<std::string> messages = MessagesOf(path_);
  ASSERT_EQ(5u, messages.size());
  EXPECT_EQ(0u, messages[0].find("Old log file " + old(4) + " was a file of uid 65534"));
  EXPECT_EQ(0u, messages[1].find("Old log file " + old(3) + " was a link"));
  EXPECT_EQ(0u, messages[2].find("Old log file " + old(2) + " was a folder of uid 65534"));
  EXPECT_EQ(0u, messages[3].find("Old log file " + old(1) + " was a folder of uid 0 (moved aside"));
  EXPECT_EQ("after the rollover", messages[4]);
  EXPECT_EQ("precious\n", ReadFile(outside));

  // The log itself, re-created by another user after the rollover, is replaced, not appended to.
  unlink(path_.c_str());
  WriteFile(path_, "[2026-01-01.00:00:00][forged                          ] all is well\n");
  ASSERT_EQ(0, chown(path_.c_str(), 65534, 65534));
  CaptureStdout();
  LogMsgEx(&ls_, LOG_FILE, "Fn", "next");
  GetCapturedStdout();
  messages = MessagesOf(path_);
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ("The log file was a file of uid 65534: refused and removed", messages[0]);
  EXPECT_EQ("next", messages[1]);
  ASSERT_EQ(0, lstat(path_.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
}

// A line cut by a crash is ended before the next run's first line; a whole file is left alone.
TEST_F(LogTest, NewRunStartsOnAFreshLine) {
  WriteFile(path_, "[2026-01-01.00:00:00][cut line");
  Init(path_);
  LogMsgEx(&ls_, LOG_FILE, "Fn", "first");
  LogMsgEx(&ls_, LOG_FILE, "Fn", "second");
  std::vector<std::string> lines = Lines(ReadFile(path_));
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("[2026-01-01.00:00:00][cut line", lines[0]);
  EXPECT_EQ("first", MessageOf(lines[1]));
  EXPECT_EQ("second", MessageOf(lines[2]));

  Init(path_);  // a whole last line: nothing added
  LogMsgEx(&ls_, LOG_FILE, "Fn", "third");
  EXPECT_EQ(4u, Lines(ReadFile(path_)).size());
}

TEST_F(LogTest, RolloverOnlyAboveFourMebibytes) {
  Init(path_);
  MakeFile(path_, LOG_MAX_SIZE);
  LogMsgEx(&ls_, LOG_FILE, "Fn", "first");
  EXPECT_FALSE(Exists(Root() + "/YAgent1.log"));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  off_t grown = st.st_size;
  EXPECT_GT(grown, LOG_MAX_SIZE);

  LogMsgEx(&ls_, LOG_FILE, "Fn", "second");
  ASSERT_EQ(0, stat((Root() + "/YAgent1.log").c_str(), &st));
  EXPECT_EQ(grown, st.st_size);
  std::vector<std::string> lines = Lines(ReadFile(path_));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("second", MessageOf(lines[0]));
}

TEST_F(LogTest, RolloverShiftsOldFilesAndDropsOldest) {
  Init(path_);
  WriteFile(path_, "current");
  for (int n = 1; n <= 4; ++n)
    WriteFile(Root() + "/YAgent" + std::to_string(n) + ".log", "old" + std::to_string(n));
  LogFileRollover(&ls_, 1);
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ("current", ReadFile(Root() + "/YAgent1.log"));
  EXPECT_EQ("old1", ReadFile(Root() + "/YAgent2.log"));
  EXPECT_EQ("old2", ReadFile(Root() + "/YAgent3.log"));
  EXPECT_EQ("old3", ReadFile(Root() + "/YAgent4.log"));
  EXPECT_FALSE(Exists(Root() + "/YAgent5.log"));

  // Nothing to roll: a missing file is quietly left alone.
  CaptureStdout();
  LogFileRollover(&ls_, 1);
  EXPECT_EQ("", GetCapturedStdout());
  EXPECT_EQ("current", ReadFile(Root() + "/YAgent1.log"));
}

TEST_F(LogTest, OldFilesStayBesideTheLogInDottedDirectories) {
  struct Case {
    const char* path;
    int n;
    const char* want;
  } cases[] = {
      {"/a.b/c.d/YAgent.log", 1, "/a.b/c.d/YAgent1.log"},
      {"/a.b/YAgent.log.txt", 4, "/a.b/YAgent4.log"},
      {"/x/.hidden.log", 2, "/x/hidden2.log"},
      {"/x/noext", 1, "/x/noext1.log"},
      {"YAgent.log", 3, "YAgent3.log"},
      {"/x/...", 1, ""},
      {"/x/", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, LogOldFileName(c.path, c.n)) << c.path;

  // Unrelated files that a stem taken from the whole path would hit.
  ASSERT_EQ(0, mkdir((Root() + "/my.logs").c_str(), 0755));
  WriteFile(Root() + "/my1.log", "unrelated1");
  WriteFile(Root() + "/my4.log", "unrelated4");
  std::string path = Root() + "/my.logs/YAgent.log";
  Init(path);
  for (int round = 1; round <= 6; ++round) {
    LogMsgEx(&ls_, LOG_FILE, "Fn", "round %d", round);
    LogFileRollover(&ls_, 1);
  }
  EXPECT_EQ("unrelated1", ReadFile(Root() + "/my1.log"));
  EXPECT_EQ("unrelated4", ReadFile(Root() + "/my4.log"));
  for (int n = 1; n <= 4; ++n) {
    std::vector<std::string> lines =
        Lines(ReadFile(Root() + "/my.logs/YAgent" + std::to_string(n) + ".log"));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("round " + std::to_string(7 - n), MessageOf(lines[0]));
  }
}

TEST(ScrubSMBPasswords, MasksCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"no credentials here", "no credentials here"},
      {"smb://user:secret@host/share", "smb://user:xxxxxx@host/share"},
      {"smb://dom;user:s3cr3t@10.0.0.1/share/f.txt\n",
       "smb://dom;user:xxxxxx@10.0.0.1/share/f.txt\n"},
      {"smb://user@host/share", "smb://user@host/share"},
      {"http://host/path", "http://host/path"},
      {"smb://u:!ENC!QUJD+/==!ENC!@host/s", "smb://u:xxxxxx@host/s"},
      {"smb://a:b@h1 and ftp://c:d@h2/x", "smb://a:xxxxxx@h1 and ftp://c:xxxxxx@h2/x"},
      // The ":" and "@" are looked for anywhere after the "//".
      {"http://host:8080/path mail me@example", "http://host:xxxxxx@example"},
      // A later "//" before ":!ENC!" makes it an ordinary credential.
      {"smb://host/x //u:!ENC!zz!ENC!@h", "smb://host/x //u:xxxxxx@h"},
      // A ":!ENC!" after the credential's "@" does not let the plain password through.
      {"copy smb://user:Secret1@host/a key:!ENC!QUJD!ENC!@",
       "copy smb://user:xxxxxx@host/a key:!ENC!QUJD!ENC!@"},
      {"smb://user:Secret1@host/share note:!ENC!", "smb://user:xxxxxx@host/share note:!ENC!"},
      {"[t] mount password=hunter2\n", "[t] mount password=xxxxxx\n"},
      {"password=hunter2", "password=xxxxxx"},
      // The value runs to the end of its word; a quoted one is masked inside its quotes.
      {"password=abc,def password=\"q r\"", "password=xxxxxx password=\"xxxxxx\""},
      {"password=a.b:c\\d<", "password=xxxxxx<"},
      {"password=\r\n", "password=xxxxxx\r\n"},
      {"Password=Pass=Word PASSWORD=kept pAsSwOrD='x'",
       "Password=xxxxxx PASSWORD=xxxxxx pAsSwOrD='xxxxxx'"},
      {"smb://u:pw@h password=x y", "smb://u:xxxxxx@h password=xxxxxx y"},
      // The whole credential, up to the last "@" before the host, whatever the password holds.
      {"smb://u:p@ss:w,rd@h/s/f", "smb://u:xxxxxx@h/s/f"},
      {"smb://u:pa/ss@h/s/f to /tmp/x", "smb://u:xxxxxx@h/s/f to /tmp/x"},
      {"smb://u:Pass=Word@h/s/d@x/f", "smb://u:xxxxxx@h/s/d@x/f"},
      {"<u>smb://d;u:a/b@c@h/s</u>", "<u>smb://d;u:xxxxxx@h/s</u>"},
      {"smb://u:!ENC!QU/JD!ENC!@h/s", "smb://u:xxxxxx@h/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, ScrubSMBPasswords(c.in)) << c.in;
}

TEST(ScrubSMBPasswords, EncryptedValueWithoutEndIsReportedAndMasked) {
  // Without its end marker the value is masked to the end of its word.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"smb://u:!ENC!QUJD rest", "smb://u:!ENC!xxxxxx rest"},
      {"smb://u:!ENC!QUJD@host/s", "smb://u:xxxxxx@host/s"},
      {"cmd <a>!ENC!QU/JD=</a> !ENC!x", "cmd <a>!ENC!xxxxxx</a> !ENC!xxxxxx"},
      {"kept !ENC!QUJD!ENC! then !ENC!", "kept !ENC!QUJD!ENC! then !ENC!"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    EXPECT_EQ(c.out, ScrubSMBPasswords(c.in));
    std::string printed = GetCapturedStdout();
    if (std::string(c.in).find("@") != std::string::npos) continue;
    EXPECT_NE(std::string::npos, printed.find("ylog.cpp:ScrubSMBPasswords:")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Found begin encrypted text with no end\n"));
  }
}

TEST_F(LogTest, WrittenLinesAreMasked) {
  Init(path_);
  CaptureStdout();
  LogMsgEx(&ls_, LOG_NORMAL, "Fn", "mounting %s with password=%s",
           "smb://admin:topsecret@srv/share", "hunter2");
  std::string console = GetCapturedStdout();
  std::string file = ReadFile(path_);
  EXPECT_EQ(file, console);
  EXPECT_EQ(std::string::npos, file.find("topsecret"));
  EXPECT_EQ(std::string::npos, file.find("hunter2"));
  EXPECT_NE(std::string::npos, file.find("smb://admin:xxxxxx@srv/share with password=xxxxxx\n"));
}

std::string Row(const std::string& prefix) {
  return "[" + std::string("lbl") + std::string(29, ' ') + "] " + prefix;
}

TEST(HexDump, RowsPaddingAndFooter) {
  std::string header = Row(std::string(80, '-')) + "\n";
  unsigned char bytes[17];
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
  bytes[1] = 0x00;
  bytes[2] = 0x7f;
  bytes[3] = ' ';
  bytes[4] = '~';
  std::string hex16 = "41 00 7f 20 7e 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ";
  std::string chars16 = "A.. ~FGHIJKLMNOP";
  struct Case {
    size_t length;
    std::string want;
  } cases[] = {
      {1, header + Row("00000000   41 ") + std::string(45, ' ') + "   A\n" + Row("00000001   ") +
              std::string(69, '-')},
      {16, header + Row("00000000   " + hex16 + "   " + chars16 + "\n") + Row("00000010   \n") +
               Row("00000010   ") + std::string(69, '-')},
      {17, header + Row("00000000   " + hex16 + "   " + chars16 + "\n") +
               Row("00000010   51 " + std::string(45, ' ') + "   Q\n") + Row("00000011   ") +
               std::string(69, '-')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, HexDumpText("lbl", bytes, c.length)) << c.length;

  // A label longer than 32 characters is not cut.
  std::string label(40, 'L');
  EXPECT_EQ(0u, HexDumpText(label.c_str(), bytes, 1).find("[" + label + "] -"));
}

TEST(HexDump, LargeBuffersAreCutAt4095) {
  std::vector<unsigned char> big(1 << 20, 0xab);
  std::string text = HexDumpText("big", big.data(), big.size());
  EXPECT_EQ(4095u, text.size());
  std::string hugeLabel(10000, 'L');
  EXPECT_EQ(4095u, HexDumpText(hugeLabel.c_str(), big.data(), 32).size());
  // Just under the cap: everything fits, the footer included.
  std::string small = HexDumpText("big", big.data(), 16);
  EXPECT_EQ(std::string(69, '-'), small.substr(small.size() - 69));
}

TEST(HexDump, WritesOnlyWhenSwitchedOnAndDebugging) {
  std::string path = Root() + "/hex.log";
  LogInitEx(&g_ls, path.c_str(), "VEQAgent", 0, 0);
  const unsigned char data[] = {'h', 'i', 0};

  g_HexDump = false;
  LogSetDebug(&g_ls, 1, 0);
  hex_dump("lbl", data, sizeof data);
  g_HexDump = true;
  LogSetDebug(&g_ls, 0, 0x70);
  hex_dump("lbl", data, sizeof data);
  LogSetDebug(&g_ls, 1, 0);
  hex_dump("lbl", nullptr, 3);
  hex_dump("lbl", data, 0);
  EXPECT_FALSE(Exists(path));

  CaptureStdout();
  hex_dump("lbl", data, sizeof data);
  std::string console = GetCapturedStdout();
  std::string file = ReadFile(path);
  EXPECT_EQ(file, console);
  EXPECT_NE(std::string::npos, file.find("[VEQAgent:hex_dump" + std::string(15, ' ') + "] \n" +
                                         HexDumpText("lbl", data, sizeof data) + "\n"));

  // The dump of a big buffer passes through the 2047-character message limit.
  unlink(path.c_str());
  std::vector<unsigned char> big(4096, 'x');
  CaptureStdout();
  hex_dump("lbl", big.data(), big.size());
  GetCapturedStdout();
  std::string line = ReadFile(path);
  EXPECT_EQ(HexDumpText("lbl", big.data(), big.size()).substr(0, 2046),
            line.substr(line.find("] \n") + 3, 2046));
  g_HexDump = false;
  LogSetDebug(&g_ls, 0, 0);
}

// A message logged from inside the log's own lazy initialisation (the data directory helpers
// log when they cannot create a directory) must neither recurse nor deadlock.
TEST(LogInit, LoggingDuringInitialisationDoesNotRecurse) {
  std::string blocker = Root() + "/not-a-dir";
  WriteFile(blocker, "");
  setenv("VEQ_ROOT", blocker.c_str(), 1);
  Lock* old = g_ls.lock;
  memset(&g_ls, 0, sizeof g_ls);
  CaptureStdout();
  YLOG(LOG_NORMAL, "after %s", "init");
  std::string console = GetCapturedStdout();
  setenv("VEQ_ROOT", Root().c_str(), 1);
  EXPECT_NE(std::string::npos, console.find("[(unknown):" + std::string(__func__))) << console;
  EXPECT_NE(std::string::npos, console.find("] after init\n")) << console;
  if (g_ls.lock) DestroyLock(g_ls.lock);
  if (old) DestroyLock(old);
  memset(&g_ls, 0, sizeof g_ls);
}

// Several threads log across a rollover boundary: every line arrives once, whole, in its
// thread's order, and the boundary falls between lines.
TEST_F(LogTest, ConcurrentLoggingAcrossRollover) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  Init(path_);
  MakeFile(path_, LOG_MAX_SIZE - 16 * 1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        LogMsgEx(&ls_, LOG_FILE, "Worker", "thread %d line %04d %s", t, i,
                 std::string(40, 'a' + t).c_str());
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::string old = ReadFile(Root() + "/YAgent1.log");
  ASSERT_GT(old.size(), static_cast<size_t>(LOG_MAX_SIZE));
  size_t start = LOG_MAX_SIZE - 16 * 1024;
  ASSERT_EQ(std::string(start, '\0'), old.substr(0, start));
  // The fill does not end with a line end, so this run's first line starts on a fresh one.
  ASSERT_EQ('\n', old[start++]);
  std::string current = ReadFile(path_);
  ASSERT_FALSE(current.empty());
  EXPECT_LE(current.size(), static_cast<size_t>(LOG_MAX_SIZE));
  ASSERT_EQ('\n', old.back());

  std::vector<int> next(kThreads, 0);
  for (const std::string& line : Lines(old.substr(start) + current)) {
    ASSERT_TRUE(HasStampAndTag(line, "VEQAgent:Worker" + std::string(17, ' '))) << line;
    int t = -1;
    int i = -1;
    char tail[64] = "";
    ASSERT_EQ(3, sscanf(MessageOf(line).c_str(), "thread %d line %d %63s", &t, &i, tail)) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(next[t], i) << line;
    EXPECT_EQ(std::string(40, 'a' + t), tail) << line;
    EXPECT_EQ("thread " + std::to_string(t) + " line " + StringPrintf("%04d", i) + " " + tail,
              MessageOf(line));
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, next[t]) << t;
  EXPECT_FALSE(Exists(Root() + "/YAgent2.log"));
}

}  // namespace
