// ctest-labels: threaded
#include "process/ylaunch_client.h"
#include "process/ylaunch_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files/dirs.h"
#include "log/ylog.h"
#include "process/ylaunch_client_interface.h"
#include "process/ylaunch_runner_internal.h"
#include "test_util.h"

namespace {

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = testutil::Root() + "/launch.log";
    LogInitEx(&g_ls, logPath_.c_str(), "", 1, 0);
  }
  std::string Log() const { return testutil::ReadFile(logPath_); }

  std::string logPath_;
};

void WriteScript(const std::string& path, const std::string& body) {
  testutil::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Processes whose command line holds `token`; with `atStart`, only those it begins with.
std::vector<pid_t> FindProcesses(const std::string& token, bool atStart = false) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    std::string cmdline = testutil::ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    size_t at = cmdline.find(token);
    if (at != std::string::npos && (!atStart || at == 0)) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return found;
}

std::string StatusField(pid_t pid, const std::string& field) {
  std::string status = testutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field + ":");
  if (at == std::string::npos) return "";
  size_t start = status.find_first_not_of(" \t", at + field.size() + 1);
  return status.substr(start, status.find('\n', start) - start);
}

// The Part's cases and the redirection combinations, each a real child of /bin/sh.
struct RunCase {
  const char* name;
  const char* command;
  const char* arguments;
  bool redirectStdout;
  bool redirectStderr;
  int32_t result;
  int32_t exitCode;
  const char* stdoutText;
  const char* stderrText;
};

const RunCase kRunCases[] = {
    {"one line captured", "echo", "hello", true, false, 0, 0, "hello\n", ""},
    {"stderr joins stdout", "echo", "oops 1>&2", true, false, 0, 0, "oops\n", ""},
    {"both streams apart", "echo", "out; echo err 1>&2", true, true, 0, 0, "out\n", "err\n"},
    {"stderr alone", "echo", "out; echo err 1>&2", false, true, 0, 0, "", "err\n"},
    {"nothing captured", "echo", "quiet", false, false, 0, 0, "", ""},
    {"exit status kept", "exit", "3", false, false, 0, 3, "", ""},
    {"exit status with output", "echo", "x; exit 7", true, true, 0, 7, "x\n", ""},
    {"killed by signal", "kill", "-9 $$", true, false, -1, 0, "", ""},
    {"arguments read by the shell", "printf", "'%s|' \"a b\" c", true, false, 0, 0, "a b|c|", ""},
    {"unknown program", "no-such-program-here", "", false, false, 0, 127, "", ""},
};

TEST_F(LaunchTest, RunsAndCollectsResults) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    YLaunchClient client;
    client.set_redirect_stdout(c.redirectStdout);
    client.set_redirect_stderr(c.redirectStderr);
    EXPECT_EQ(client.Launch(c.command, c.arguments), c.result);
    EXPECT_EQ(client.exit_code(), c.exitCode);
    EXPECT_EQ(client.stdout_buffer(), c.stdoutText);
    EXPECT_EQ(client.stderr_buffer(), c.stderrText);
  }
  EXPECT_NE(Log().find("child terminated with signal: 9"), std::string::npos);
}

TEST_F(LaunchTest, ShellCommandText) {
  const struct {
    const char* command;
    const char* arguments;
    const char* text;
  } cases[] = {
      {"echo", "hi", "echo hi"},
      {"./runybot", "12 3.0 -noLogUpload", "./runybot 12 3.0 -noLogUpload"},
      {"/opt/my tools/run", "-x", "'/opt/my tools/run' -x"},
      {"/opt/it's/run", "", "'/opt/it'\\''s/run'"},
      {"/opt/$HOME;rm/run", "a", "'/opt/$HOME;rm/run' a"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildShellCommandText(c.command, c.arguments), c.text);
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("host=a b`x`"), "'host=a b`x`'");
}

TEST_F(LaunchTest, CommandPathsWithSpecialCharactersRunAsIs) {
  for (const char* dirName : {"/with space", "/it's here", "/semi;$(false)"}) {
    SCOPED_TRACE(dirName);
    std::string dir = testutil::Root() + dirName;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteScript(dir + "/probe", "printf '%s|' \"$@\"");
    YLaunchClient client;
    client.set_redirect_stdout(true);
    EXPECT_EQ(client.Launch(dir + "/probe", "one 'two three'"), 0);
    EXPECT_EQ(client.stdout_buffer(), "one|two three|");
  }
}

TEST_F(LaunchTest, ResolvesBareCommandsInInstallThenWorkingDirectory) {
  std::string install = InstalledDir();
  std::filesystem::create_directories(install);
  std::string work = testutil::Root() + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  WriteScript(install + "onlyinstall", "echo");
  WriteScript(install + "both", "echo");
  WriteScript(work + "/both", "echo");
  WriteScript(work + "/onlywork", "echo");

  EXPECT_EQ(ResolveLaunchCommand("onlyinstall", work), install + "onlyinstall");
  EXPECT_EQ(ResolveLaunchCommand("both", work), install + "both");
  EXPECT_EQ(ResolveLaunchCommand("onlywork", work), work + "/onlywork");
  EXPECT_EQ(ResolveLaunchCommand("onlywork", work + "/"), work + "/onlywork");
  EXPECT_EQ(ResolveLaunchCommand("onlywork", ""), "onlywork");
  EXPECT_EQ(ResolveLaunchCommand("echo", work), "echo");
  EXPECT_EQ(ResolveLaunchCommand("./onlyinstall", work), "./onlyinstall");

  // A script in the install directory runs by its bare name.
  WriteScript(install + "greet", "echo greeted \"$1\"");
  YLaunchClient client;
  client.set_redirect_stdout(true);
  EXPECT_EQ(client.Launch("greet", "you"), 0);
  EXPECT_EQ(client.stdout_buffer(), "greeted you\n");
}

TEST_F(LaunchTest, WorkingDirectoryAppliesToChildOnly) {
  std::string work = testutil::Root() + "/work dir";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  char before[1024];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);

  YLaunchClient client;
  client.set_working_directory(work);
  client.set_redirect_stdout(true);
  EXPECT_EQ(client.Launch("pwd", ""), 0);
  EXPECT_EQ(client.stdout_buffer(), work + "\n");

  // A relative directory is taken from the agent's current directory.
  ASSERT_EQ(chdir(testutil::Root().c_str()), 0);
  client.set_working_directory("work dir");
  EXPECT_EQ(client.Launch("pwd", ""), 0);
  EXPECT_EQ(client.stdout_buffer(), work + "\n");

  // A relative "./" command is found in the working directory.
  WriteScript(work + "/here", "echo here");
  EXPECT_EQ(client.Launch("./here", ""), 0);
  EXPECT_EQ(client.stdout_buffer(), "here\n");
  char now[1024];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), testutil::Root());
  ASSERT_EQ(chdir(before), 0);

  // A directory that cannot be entered runs nothing: the child ends with status 1.
  client.set_working_directory(testutil::Root() + "/missing");
  std::string marker = testutil::Root() + "/ran";
  EXPECT_EQ(client.Launch("touch", marker), 0);
  EXPECT_EQ(client.exit_code(), 1);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(LaunchTest, BothStreamsOfOneMebibyteDoNotStall) {
  YLaunchClient client;
  client.set_redirect_stdout(true);
  client.set_redirect_stderr(true);
  // Standard error is filled first: a reader that waits on standard output alone would stall.
  EXPECT_EQ(client.Launch("head",
                          "-c 1048576 /dev/zero | tr '\\0' e 1>&2; "
                          "head -c 1048576 /dev/zero | tr '\\0' o"),
            0);
  EXPECT_EQ(client.exit_code(), 0);
  EXPECT_EQ(client.stdout_buffer(), std::string(1048576, 'o'));
  EXPECT_EQ(client.stderr_buffer(), std::string(1048576, 'e'));
}

TEST_F(LaunchTest, CaptureIsCappedWhileTheChildRunsToTheEnd) {
  YLaunchClient client;
  client.set_redirect_stdout(true);
  std::string count = std::to_string(kLaunchCaptureLimit + 100000);
  EXPECT_EQ(client.Launch("head", "-c " + count + " /dev/zero | tr '\\0' z; echo done 1>&2"), 0);
  EXPECT_EQ(client.exit_code(), 0);
  ASSERT_EQ(client.stdout_buffer().size(), kLaunchCaptureLimit);
  EXPECT_EQ(client.stdout_buffer().find_first_not_of('z'), std::string::npos);
  EXPECT_NE(Log().find("beyond"), std::string::npos);
}

// True once `pid` is gone or only a zombie waiting for its new parent.
bool Ended(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::string state = StatusField(pid, "State");
    if (state.empty() || state[0] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(LaunchTest, TimeoutKillsTheChildWithEverythingItStarted) {
  std::string pidFile = testutil::Root() + "/background.pid";
  YLaunchClient client;
  client.set_timeout(300);
  client.set_redirect_stdout(true);
  auto start = std::chrono::steady_clock::now();
  // A background child that outlives its shell is part of the launch's process group.
  int32_t result = client.Launch("sleep", "300 & echo $! > " + pidFile + "; echo started; wait");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(result, kLaunchTimedOut);
  EXPECT_EQ(client.stdout_buffer(), "started\n");  // what came before the deadline is kept
  EXPECT_NE(Log().find("child did not end within its timeout of 300 ms, its process group was "
                       "killed"),
            std::string::npos)
      << Log();
  pid_t background = static_cast<pid_t>(atoi(testutil::ReadFile(pidFile).c_str()));
  ASSERT_GT(background, 0);
  EXPECT_TRUE(Ended(background));

  // Without redirection only the child's end is waited for; "infinite" sets no deadline.
  client.set_redirect_stdout(false);
  EXPECT_EQ(client.Launch("sleep", "30"), kLaunchTimedOut);
  client.set_timeout(std::string("infinite"));
  EXPECT_EQ(client.Launch("sleep", "0.5; exit 4"), 0);
  EXPECT_EQ(client.exit_code(), 4);
}

TEST_F(LaunchTest, PlainLaunchGivesTheChildDevNullAndNoInheritedDescriptors) {
  // A descriptor the agent leaked without close-on-exec must still not reach the child.
  int leaked = fcntl(0, F_DUPFD, 200);
  ASSERT_GE(leaked, 200);
  std::string out = testutil::Root() + "/fds.txt";
  YLaunchClient client;
  EXPECT_EQ(client.Launch("/usr/bin/python3",
                          "-c \"import os,sys; open(sys.argv[1],'w').write("
                          "' '.join([os.readlink('/proc/self/fd/%d' % i) for i in range(3)]"
                          " + sorted(os.listdir('/proc/self/fd'), key=int)))\" " +
                              out),
            0);
  close(leaked);
  std::string text = testutil::ReadFile(out);
  EXPECT_EQ(text.rfind("/dev/null /dev/null /dev/null 0 1 2 ", 0), 0u) << text;
  EXPECT_EQ(text.find(std::to_string(leaked)), std::string::npos) << text;
}

TEST_F(LaunchTest, DetachedChildRunsInItsOwnSessionOnDevNull) {
  std::string token = "7" + std::to_string(getpid() % 100000) + ".25";
  mode_t oldMask = umask(077);
  YLaunchClient client;
  client.set_should_detach(true);
  client.set_timeout(1);             // a detached child is not waited for, so no deadline applies
  client.set_redirect_stdout(true);  // switched off by detaching
  client.set_redirect_stderr(true);
  int32_t result = client.Launch("sleep", token);
  umask(oldMask);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(client.redirect_stdout());
  EXPECT_FALSE(client.redirect_stderr());
  EXPECT_EQ(client.stdout_buffer(), "");

  // The detached child outlives this test by design: end whatever it started, by pid.
  const std::string needle = "sleep " + token;
  struct Reaper {
    std::string needle;
    ~Reaper() {
      for (int i = 0; i < 100; ++i) {
        std::vector<pid_t> left = FindProcesses(needle);
        if (left.empty()) break;
        for (pid_t pid : left) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  } reaper{needle};

  // Wait until the program itself runs (the shell may or may not stay as its parent).
  ASSERT_TRUE(testutil::WaitUntil([&] { return !FindProcesses(needle, true).empty(); }));
  std::vector<pid_t> pids = FindProcesses(needle);
  for (pid_t pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_NE(getsid(pid), getsid(0));
    EXPECT_NE(StatusField(pid, "PPid"), std::to_string(getpid()));
    EXPECT_EQ(StatusField(pid, "Umask"), "0022");
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> fds;
    DIR* dir = opendir(fdDir.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      fds.push_back(e->d_name);
      char target[256] = {0};
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null");
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  }
}

TEST_F(LaunchTest, StateDumpLine) {
  YLaunchClient client;
  EXPECT_EQ(client.Launch("echo", "hi"), 0);
  const std::string expected =
      "[DumpState                       ] Launch State:  Command=\"echo\" Arguments=\"hi\"  "
      "WorkingDir=\"\" Timeout=3600000 ShouldDetach=0 ShowWindow=0 Redirect_stdout=0 "
      "Redirect_stderr=0 Desktop= Using Wait_Override=0\n";
  EXPECT_NE(Log().find(expected), std::string::npos) << Log();

  int flag = 0;
  client.set_timeout(std::string("infinite"));
  client.set_desktop("Console");
  client.set_show_window(true);
  client.set_wait_override(&flag);
  client.set_working_directory("/tmp");
  client.set_redirect_stdout(true);
  EXPECT_EQ(client.LaunchUserSessions("true", "", "nobody"), 0);
  EXPECT_NE(Log().find("Launch State:  Command=\"true\" Username=\"nobody\"  WorkingDir=\"/tmp\" "
                       "Timeout=4294967295 ShouldDetach=0 ShowWindow=1 Redirect_stdout=0 "
                       "Redirect_stderr=0 Desktop=Console Using Wait_Override=1\n"),
            std::string::npos)
      << Log();
}

TEST_F(LaunchTest, CredentialsAreMaskedInTheLog) {
  YLaunchClient client;
  YCredentials credentials("CORP", "bob", "Pa55-word!");
  EXPECT_EQ(credentials.password(), "Pa55-word!");
  // No such account: the password cannot check out and nothing runs.
  EXPECT_EQ(client.LaunchWithCredentials("true", "", credentials), -1);
  EXPECT_NE(Log().find("the password of bob does not check out"), std::string::npos);
  std::string log = Log();
  // The launcher writes "Password=XXXX"; the log's masking of "password=" in any case makes it
  // "xxxxxx".
  EXPECT_NE(log.find("Launch State:  Command=\"true\" Username=\"bob\" Password=xxxxxx "
                     "domain=\"CORP\"  WorkingDir="),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Pa55-word"), std::string::npos);

  void* handle = YLaunchClient_Setup();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(
      YLaunchClient_LaunchWithCredentials(handle, "true", nullptr, "bob", "Zz9-secret", nullptr),
      -1);
  YLaunchClient_Teardown(handle);
  EXPECT_EQ(Log().find("Zz9-secret"), std::string::npos);
}

TEST_F(LaunchTest, UserSessionsRunAsTheNamedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can launch as another user";
  char tmpl[] = "/tmp/veqlaunch.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  YLaunchClient client;
  EXPECT_EQ(client.LaunchUserSessions("/bin/sh", "-c 'id -un; id -G; echo $HOME' > " + dir + "/who",
                                      "nobody"),
            0);
  EXPECT_EQ(client.exit_code(), 0);
  std::string who = testutil::ReadFile(dir + "/who");
  EXPECT_EQ(who.substr(0, who.find('\n')), "nobody") << who;
  EXPECT_EQ(who.find("\n0 "), std::string::npos) << "root's groups are dropped: " << who;
  EXPECT_EQ(client.LaunchUserSessions("true", "", "no-such-user-here"), -1);
  unlink((dir + "/who").c_str());
  rmdir(dir.c_str());
}

TEST(LaunchSessionTest, ParsesLogindOutput) {
  EXPECT_EQ(ParseSessionList("      2 1000 alice seat0 tty2\n c1  120 gdm   seat0 tty1\n"
                             "bad;id 0 x\n"),
            (std::vector<std::string>{"2", "c1"}));
  SessionInfo s = ParseSessionProperties(
      "Id=2\nName=alice\nType=x11\nDisplay=:0\nActive=yes\nRemote=no\nClass=user\n");
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.display, ":0");
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.remote);
  EXPECT_EQ(s.sessionClass, "user");
  LaunchIdentity id;
  ASSERT_TRUE(LookupLaunchUser("nobody", &s, &id));
  EXPECT_NE(id.uid, 0u);
  bool display = false;
  for (const std::string& e : id.environment) display |= e == "DISPLAY=:0";
  EXPECT_TRUE(display);
  EXPECT_FALSE(CheckUserPassword("nobody", "anything")) << "a locked account never checks out";
}

TEST_F(LaunchTest, ProtectedPasswordIsDecrypted) {
  YCredentials credentials("", "bob", "!ENC!07olkIjjxYtrXAectBo9fw==!ENC!");
  EXPECT_EQ(credentials.password(), "secret");
  credentials.set_password("plain");
  EXPECT_EQ(credentials.password(), "plain");
}

TEST_F(LaunchTest, InvalidLaunchesDoNotRun) {
  std::string marker = testutil::Root() + "/ran";
  YLaunchClient client;
  EXPECT_EQ(client.Launch("", "x"), -1);
  EXPECT_EQ(client.LaunchActive("", ""), -1);
  EXPECT_EQ(client.LaunchUserSessions("touch", marker, ""), -1);
  EXPECT_EQ(client.LaunchWithCredentials("touch", marker, YCredentials("d", "bob", "")), -1);
  EXPECT_EQ(client.LaunchWithCredentials("touch", marker, YCredentials("d", "", "pw")), -1);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  std::string log = Log();
  EXPECT_NE(log.find("YLaunchClient::Launch() IsValid: false"), std::string::npos);
  EXPECT_NE(log.find("YLaunchClient::LaunchActive() IsValid: false"), std::string::npos);
  EXPECT_NE(log.find("YLaunchClient::LaunchUserSessions() IsValid: false"), std::string::npos);
  EXPECT_NE(log.find("YLaunchClient::LaunchWithCredentials() IsValid: false"), std::string::npos);
}

TEST_F(LaunchTest, RedirectionSwitchedOffPersistently) {
  YLaunchClient client;
  client.set_redirect_stdout(true);
  client.set_redirect_stderr(true);
  EXPECT_EQ(client.LaunchAllSessions("echo", "all"), 0);
  EXPECT_FALSE(client.redirect_stdout());
  EXPECT_FALSE(client.redirect_stderr());
  EXPECT_EQ(client.stdout_buffer(), "");

  int flag = 0;
  client.set_redirect_stdout(true);
  client.set_wait_override(&flag);
  EXPECT_EQ(client.LaunchActive("echo", "active"), 0);
  EXPECT_FALSE(client.redirect_stdout());
  EXPECT_EQ(client.stdout_buffer(), "");

  // Each launch starts from empty buffers and exit code.
  YLaunchClient other;
  other.set_redirect_stdout(true);
  EXPECT_EQ(other.Launch("echo", "first; exit 5"), 0);
  EXPECT_EQ(other.exit_code(), 5);
  other.set_redirect_stdout(false);
  EXPECT_EQ(other.Launch("true", ""), 0);
  EXPECT_EQ(other.exit_code(), 0);
  EXPECT_EQ(other.stdout_buffer(), "");
}

TEST_F(LaunchTest, ResetAndSettings) {
  YLaunchClient client;
  client.set_desktop("D");
  client.set_show_window(true);
  client.set_should_detach(true);
  client.set_working_directory("/x");
  client.set_timeout(5);
  client.Reset();
  EXPECT_EQ(client.working_directory(), "");
  EXPECT_EQ(client.timeout(), 3600000);
  EXPECT_FALSE(client.should_detach());
  EXPECT_EQ(client.desktop(), "D");
  EXPECT_TRUE(client.show_window());

  client.set_timeout(std::string("infinite"));
  EXPECT_EQ(client.timeout(), -1);
  client.set_timeout(std::string("250"));
  EXPECT_EQ(client.timeout(), 250);

  const struct {
    const char* in;
    const char* out;
  } quotes[] = {{"\"/a b\"", "/a b"}, {"\"", "\""}, {"\"\"", ""}, {"/x\"", "/x\""}, {"", ""}};
  for (const auto& q : quotes) {
    std::string stored = "old";
    YLaunchClient::RemoveQuotesAndStore(q.in, &stored);
    EXPECT_EQ(stored, q.out) << q.in;
  }
}

TEST_F(LaunchTest, WriteBuffersToFiles) {
  YLaunchClient client;
  std::string path = testutil::Root() + "/out.txt";
  EXPECT_TRUE(client.WriteStdoutToFile(path));  // empty: nothing written, success
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  client.set_redirect_stdout(true);
  client.set_redirect_stderr(true);
  ASSERT_EQ(client.Launch("echo", "o; echo e 1>&2"), 0);
  EXPECT_TRUE(client.WriteStdoutToFile(path));
  EXPECT_TRUE(client.WriteStderrToFile(path));
  EXPECT_TRUE(client.WriteStdoutToFile(path));
  EXPECT_EQ(testutil::ReadFile(path), "o\ne\no\n");
  EXPECT_FALSE(client.WriteStdoutToFile(testutil::Root() + "/no/such/dir/out.txt"));
}

TEST_F(LaunchTest, FlatInterface) {
  EXPECT_EQ(YLaunchClient_Launch(nullptr, "true", ""), -1);
  EXPECT_EQ(YLaunchClient_LaunchActive(nullptr, "true", ""), -1);
  EXPECT_EQ(YLaunchClient_GetExitCode(nullptr), -1);
  char buffer[16];
  EXPECT_EQ(YLaunchClient_GetStdoutBuffer(nullptr, buffer, sizeof buffer), 0);
  YLaunchClient_SetRedirectStdout(nullptr, 1);
  YLaunchClient_SetWorkingDirectory(nullptr, "/");

  void* h = YLaunchClient_Setup();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(YLaunchClient_Launch(h, nullptr, ""), -1);
  EXPECT_EQ(YLaunchClient_LaunchUserSessions(h, "true", "", nullptr), -1);
  EXPECT_EQ(YLaunchClient_LaunchWithCredentials(h, "true", "", "u", nullptr, "d"), -1);
  EXPECT_EQ(YLaunchClient_LaunchWithCredentials(h, "true", "", nullptr, "p", "d"), -1);

  YLaunchClient* client = static_cast<YLaunchClient*>(h);
  YLaunchClient_SetRedirectStdout(h, 0x101);  // low byte 1
  EXPECT_TRUE(client->redirect_stdout());
  YLaunchClient_SetRedirectStderr(h, 2);
  EXPECT_FALSE(client->redirect_stderr());
  YLaunchClient_SetWorkingDirectory(h, "\"/tmp\"");
  EXPECT_EQ(client->working_directory(), "/tmp");
  YLaunchClient_SetWorkingDirectory(h, nullptr);
  EXPECT_EQ(client->working_directory(), "/tmp");
  YLaunchClient_SetTimeout(h, 42);
  EXPECT_EQ(client->timeout(), 42);

  EXPECT_EQ(YLaunchClient_Launch(h, "printf", "abcd; exit 9"), 0);
  EXPECT_EQ(YLaunchClient_GetExitCode(h), 9);
  char four[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(YLaunchClient_GetStdoutBuffer(h, four, sizeof four), 0);  // length == capacity
  EXPECT_EQ(four[0], 'x');
  char five[5];
  EXPECT_EQ(YLaunchClient_GetStdoutBuffer(h, five, sizeof five), 1);
  EXPECT_STREQ(five, "abcd");
  EXPECT_EQ(YLaunchClient_GetStderrBuffer(h, five, sizeof five), 1);
  EXPECT_STREQ(five, "");
  EXPECT_EQ(YLaunchClient_LaunchAllSessions(h, "true", nullptr), 0);
  YLaunchClient_Teardown(h);

  EXPECT_EQ(YLaunchClient_BasicLaunch("exit", "4", nullptr, 0), 0);
  EXPECT_EQ(YLaunchClient_BasicLaunch(nullptr, "", nullptr, 0), -1);
  std::string marker = testutil::Root() + "/detached";
  EXPECT_EQ(YLaunchClient_BasicLaunch("touch", marker.c_str(), nullptr, 1), 0);
  EXPECT_TRUE(testutil::WaitUntil([&] { return access(marker.c_str(), F_OK) == 0; }));
}

// Launches from several threads at once never change the agent's own directory or standard
// streams, and each client gets its own child's output.
TEST_F(LaunchTest, ConcurrentLaunchesLeaveTheAgentUntouched) {
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct stat outBefore;
  ASSERT_EQ(fstat(1, &outBefore), 0);
  std::string work = testutil::Root() + "/w";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &work, &failures] {
      for (int i = 0; i < 15; ++i) {
        YLaunchClient client;
        client.set_working_directory(work);
        client.set_redirect_stdout(t % 2 == 0);
        std::string word = "t" + std::to_string(t) + "i" + std::to_string(i);
        if (client.Launch("echo", word + "; pwd") != 0) ++failures;
        if (t % 2 == 0 && client.stdout_buffer() != word + "\n" + work + "\n") ++failures;
      }
    });
  }
  std::thread watcher([&] {
    while (!done) {
      char now[1024];
      struct stat out;
      if (!getcwd(now, sizeof now) || std::string(now) != cwd) ++failures;
      if (fstat(1, &out) != 0 || out.st_ino != outBefore.st_ino || out.st_dev != outBefore.st_dev) {
        ++failures;
      }
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
