#include "yreboot.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "fs.h"
#include "test_util.h"
#include "util.h"
#include "ylog.h"
#include "yreboot_internal.h"
#include "yua_controller.h"

namespace {

TEST(RebootStringTest, ParsesFieldsAndRefusesCutStrings) {
  struct Case {
    const char* text;
    bool ok;
    int option, defaultAnswer, timeout;
    bool checkLogin;
    int delay;
    const char* message;
  } cases[] = {
      {"reboot=1,\"Save your work\",0,\"120\",1,\"600\"", true, 1, 0, 120, true, 600, "Save your work"},
      {"reboot=2,\"\",1,\"0\",0,\"300\"", true, 2, 1, 0, false, 300, ""},
      {"reboot=1,\"a\\, b\",2,\"30\",0,\"60\"", true, 1, 2, 30, false, 60, "a, b"},
      {"reboot=1,\"say \"hi\"\",0,\"5\",0,\"9\"", true, 1, 0, 5, false, 9, "say \"hi\""},
      // Any option but 1 or 2 is "no restart" and ends the parse.
      {"reboot=0,whatever", true, 0, 0, 0, false, 0, ""},
      {"reboot=N", false, 0, 0, 0, false, 0, ""},  // no comma after the "="
      // An empty quoted timeout reads as 0; numbers keep at most 10 characters.
      {"reboot=1,\"m\",0,\"\",0,\"12345678901234\"", true, 1, 0, 0, false, 123456789, "m"},
      {"no equals sign", false, 0, 0, 0, false, 0, ""},
      {"reboot=1", false, 0, 0, 0, false, 0, ""},
      {"reboot=1,", false, 0, 0, 0, false, 0, ""},
      {"reboot=1,\"no closing comma\"", false, 0, 0, 0, false, 0, ""},
      {"reboot=1,\"m\",0", false, 0, 0, 0, false, 0, ""},
      {"reboot=1,\"m\",0,\"30\"", false, 0, 0, 0, false, 0, ""},
      {"reboot=1,\"m\",0,\"30\",1", false, 0, 0, 0, false, 0, ""},
      {"reboot=1,\"m\",0,\"30\",1,\"", true, 1, 0, 30, true, 0, "m"},
  };
  for (const Case& c : cases) {
    RebootRequest r;
    EXPECT_EQ(ParseRebootString(c.text, &r), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.option, c.option) << c.text;
    EXPECT_EQ(r.defaultAnswer, c.defaultAnswer) << c.text;
    EXPECT_EQ(r.timeout, c.timeout) << c.text;
    EXPECT_EQ(r.checkLogin, c.checkLogin) << c.text;
    EXPECT_EQ(r.delay, c.delay) << c.text;
    EXPECT_STREQ(r.message, c.message) << c.text;
  }
}

TEST(RebootStringTest, OverlongStringIsRefusedAndRemovingEscapesWorksInPlace) {
  RebootRequest r;
  // A string over 2047 bytes is refused whole, never cut and then read.
  std::string text = "reboot=1,\"" + std::string(2030, 'x') + "\",0,\"1\",0,\"2\"";
  ASSERT_GT(text.size(), 2047u);
  EXPECT_FALSE(ParseRebootString(text.c_str(), &r));
  text = "reboot=1,\"" + std::string(2000, 'x') + "\",0,\"1\",0,\"2\"";
  EXPECT_TRUE(ParseRebootString(text.c_str(), &r));
  char message[] = "a\\,b\\\\,c\\";
  ProcessRebootMessage(message);
  EXPECT_STREQ(message, "a,b\\,c\\");
}

TEST(UptimeTest, ReadsLinuxAndMacForms) {
  struct Case {
    const char* output;
    long seconds;
  } cases[] = {
      // procps
      {" 20:41:07 up 5 days,  3:12,  2 users,  load average: 0.00, 0.01, 0.05", 5 * 86400 + 3 * 3600 + 12 * 60},
      {" 20:41:07 up  1:02,  1 user,  load average: 0.10, 0.20, 0.30", 3720},
      {" 20:41:07 up 12 min,  1 user,  load average: 0.10, 0.20, 0.30", 720},
      {" 20:41:07 up 1 day, 2 min,  3 users,  load average: 1.00, 1.00, 1.00", 86400 + 120},
      {" 20:41:07 up 3 days, 17:32,  0 users,  load average: 0.00, 0.00, 0.00", 3 * 86400 + 17 * 3600 + 32 * 60},
      {" 09:00:00 up 1 day,  3 users,  load average: 0.00, 0.00, 0.00", 86400},
      // macOS
      {"17:32  up 3 days, 17:32, 2 users, load averages: 1.2 1.3 1.4", 3 * 86400 + 17 * 3600 + 32 * 60},
      {"10:00  up 5 mins, 2 users, load averages: 1.00 1.00 1.00", 300},
      {"10:00  up 1 min, 1 user, load averages: 1.00 1.00 1.00", 60},
      {"10:00  up 14 secs, 1 user, load averages: 1.00 1.00 1.00", 14},
      {"10:00  up 2 hrs, 1 user, load averages: 1.00 1.00 1.00", 7200},
      {"10:00  up 1 hr, 1 user, load averages: 1.00 1.00 1.00", 3600},
      {"10:00  up 1 day, 1 hr, 1 user, load averages: 1.00 1.00 1.00", 90000},
      {"10:00  up 2 days, 4 mins, 1 user, load averages: 1.00 1.00 1.00", 2 * 86400 + 240},
      {"", 0},
      {"uptime: cannot read /proc/uptime", 0},
      {"10:00  up banana, 1 user", 0},
      // Numbers no uptime has are refused, not multiplied past a long.
      {" up  4444444444444444444442:0 ", 0},
      {" up 99999999999999999999 days, 1:00, 1 user", 0},
      {" up 2 days, 999999999999999999:00, 1 user", 2 * 86400},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUptimeText(c.output), c.seconds) << c.output;
}

// Stand-in `users` and `uptime` first on PATH, a stand-in alert application in the install
// directory (it records its command line and answers as the case says), and a restart recorder.
class RebootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    savedPath_ = path ? path : "/usr/bin:/bin";
    bin_ = testutil::Root() + "/standin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    setenv("PATH", (bin_ + ":" + savedPath_).c_str(), 1);
    logPath_ = testutil::Root() + "/test.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
    record_ = testutil::Root() + "/record";
    setenv(kRebootCommandVariable, ("echo restart >> " + record_).c_str(), 1);
    setenv("DISPLAY", ":97", 1);
    std::string app = InstalledDir() + kYUA_AppPath;
    ASSERT_TRUE(mkdir_p(app.substr(0, app.rfind('/')).c_str()));
    Script(bin_ + "/uptime", "echo ' 10:00:00 up 10 min,  1 user,  load average: 0.00, 0.00, 0.00'");
    Script(bin_ + "/loginctl", "true");  // no graphical session
    // PID 1 as old as the kernel's uptime: the `uptime` stand-in above is the smaller figure.
    FakeProc("864000.00 1.00\n", StatLine("init", 0));
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    unsetenv(kRebootCommandVariable);
    unsetenv("DISPLAY");
    SetUptimeProcRoot(nullptr);
  }
  // A /proc of the test's making with the kernel's uptime and PID 1's stat line.
  void FakeProc(const std::string& uptime, const std::string& stat) {
    std::string proc = testutil::Root() + "/proc";
    ASSERT_TRUE(mkdir_p((proc + "/1").c_str()));
    testutil::WriteFile(proc + "/uptime", uptime);
    testutil::WriteFile(proc + "/1/stat", stat);
    SetUptimeProcRoot(proc.c_str());
  }
  // PID 1's stat line: its start time (field 22) in clock ticks after the kernel's boot.
  static std::string StatLine(const std::string& name, long long startSeconds) {
    long long ticks = static_cast<long long>(sysconf(_SC_CLK_TCK)) * startSeconds;
    return "1 (" + name + ") S 0 1 1 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 " +
           std::to_string(ticks) + " 170000000 3000 18446744073709551615 1 1 0 0 0 0\n";
  }
  void Script(const std::string& path, const std::string& body) {
    testutil::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // The alert answers as the user would: `act` is a shell body that sees the marker prefix in
  // $m, the suffix in $s and the launch count (from 0) in $n; "real" runs the real application.
  void Alert(const std::string& act) {
    std::string count = testutil::Root() + "/alert-calls";
    unlink(count.c_str());
    std::string body = "echo \"alert $* suffix=$YUA_SUFFIX\" >> " + record_ + "\nn=$(cat " + count +
                       " 2>/dev/null || echo 0); echo $((n + 1)) > " + count + "\n";
    if (act == "real") {
      body += "exec " TEST_BINARY_DIR "/bin/YUserAlert \"$@\"";
    } else {
      body += "m='" + UserDataDir() + "YUSERALERT_'; s=$YUA_SUFFIX\n" + act;
    }
    Script(InstalledDir() + kYUA_AppPath, body);
  }
  // yes, no, snooze, or none: the time-out takes the default answer.
  static std::string Answer(const std::string& answer) {
    if (answer == "yes") return "touch \"${m}YES.$s\"";
    if (answer == "snooze") return "touch \"${m}SNOOZE.$s\"";
    if (answer == "no") return "true";
    return "case \"$*\" in *-default=yes*) touch \"${m}YES.$s\";; "
           "*-default=snooze*) touch \"${m}SNOOZE.$s\";; esac";
  }
  void LoggedIn(bool yes) { Script(bin_ + "/users", yes ? "echo alice" : "true"); }
  std::string Record() { return testutil::ReadFile(record_); }
  // How many times the alert application ran, by the lines its wrapper records.
  static size_t AlertLaunches(const std::string& record) {
    size_t count = 0;
    for (size_t at = record.find("alert "); at != std::string::npos;
         at = record.find("alert ", at + 1)) {
      ++count;
    }
    return count;
  }
  std::string Log() { return testutil::ReadFile(logPath_); }
  int Decide(const char* text, uint32_t* status) {
    RebootRequest r;
    EXPECT_TRUE(ParseRebootString(text, &r));
    *status = 12345;
    int decision = ProcessRebootFlags(false, "", &stop_, 0, status, "", r);
    if (decision == 0) RebootThisSucker();
    return decision;
  }
  void WriteServiceStart(long t) {
    testutil::WriteFile(AppDataDir() + kServiceStartedMarker, std::to_string(t) + "\n");
  }

  std::string savedPath_, bin_, logPath_, record_;
  bool stop_ = false;
};

TEST_F(RebootTest, DecisionTable) {
  struct Case {
    const char* name;
    const char* text;
    bool loggedIn;
    const char* answer;
    int decision;
    uint32_t status;
    int alerts;        // YUserAlert launches
    const char* seen;  // in the record
  } cases[] = {
      {"option 0", "reboot=0,\"m\"", true, "yes", 1, 0, 0, ""},
      {"nobody logged in, check login", "reboot=1,\"m\",0,\"30\",1,\"60\"", false, "yes", 0, 0, 0, ""},
      {"user picks Yes", "reboot=1,\"Save \"it\"\",0,\"30\",1,\"60\"", true, "yes", 0, 0, 1,
       "-message=!ENC!IlNhdmUgJ2l0JyIg!ENC! -title=!ENC!QCh0aXRsZV9wYXRjaGluZ3JlYm9vdCk=!ENC! "
       "-timeout=30 -yesno -default=yes"},
      {"user picks No", "reboot=1,\"m\",1,\"30\",0,\"60\"", true, "no", 1, 92, 1, "-default=no"},
      {"no answer, default No", "reboot=1,\"m\",1,\"30\",0,\"60\"", true, "none", 1, 92, 1, ""},
      {"no answer, default Yes", "reboot=1,\"\",0,\"30\",0,\"60\"", true, "none", 0, 0, 1,
       "-message=!ENC!QChtZXNzYWdlX3BhdGNoaW5ncmVib290KQ==!ENC!"},
      {"user picks Snooze", "reboot=1,\"m\",2,\"30\",0,\"180\"", true, "snooze", 0, 0, 2,
       "-message=!ENC!IkAobWVzc2FnZV9wYXRjaGluZ3JlYm9vdDIpIDMi!ENC! "
       "-title=!ENC!QCh0aXRsZV9wYXRjaGluZ3JlYm9vdDIp!ENC! -timeout=180 -ok"},
      {"option 2, notice", "reboot=2,\"\",0,\"0\",0,\"120\"", true, "yes", 0, 0, 1,
       "-timeout=300 -ok"},
      {"option 2, nobody logged in", "reboot=2,\"m\",0,\"0\",0,\"120\"", false, "yes", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(record_, "");
    LoggedIn(c.loggedIn);
    // The Snooze notice that follows a Snooze is answered by its time-out (no default).
    Alert("[ $n = 0 ] && { " + Answer(c.answer) + "; }; true");
    uint32_t status;
    EXPECT_EQ(Decide(c.text, &status), c.decision);
    EXPECT_EQ(status, c.status);
    std::string record = Record();
    size_t alerts = AlertLaunches(record);
    EXPECT_EQ(alerts, static_cast<size_t>(c.alerts)) << record;
    EXPECT_NE(record.find(c.seen), std::string::npos) << record;
    EXPECT_EQ(record.find("restart") != std::string::npos, c.decision == 0) << record;
    if (c.alerts > 0) {
      // The suffix comes in the environment, never on the command line, and is new each time.
      EXPECT_EQ(record.find("-suffix"), std::string::npos) << record;
      size_t at = record.find(" suffix=");
      ASSERT_NE(at, std::string::npos) << record;
      std::string suffix = record.substr(at + 8, 32);
      EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << record;
      EXPECT_EQ(record.find(" suffix=" + suffix, at + 1), std::string::npos) << record;
    }
    // The prompt's answer markers were consumed (a notice's answer is never read: the next alert
    // clears it).
    if (c.text[7] != '1') continue;
    DIR* user = opendir(UserDataDir().c_str());
    ASSERT_NE(user, nullptr);
    while (struct dirent* e = readdir(user)) {
      std::string name = e->d_name;
      EXPECT_TRUE(name.rfind("YUSERALERT_YES.", 0) != 0 && name.rfind("YUSERALERT_SNOOZE.", 0) != 0)
          << name;
    }
    closedir(user);
  }
  EXPECT_NE(Log().find("ProcessRebootFlags: User canceled reboot."), std::string::npos);
  EXPECT_NE(Log().find("ProcessRebootFlags: Force reboot with delay of 180 seconds"), std::string::npos);
}

// An alert that was never shown is no answer: the restart goes ahead with status 1. Without
// DISPLAY the real application exits with 3; a notice whose display went away meanwhile too.
TEST_F(RebootTest, AlertThatCannotBeShownStillRestarts) {
  struct Case {
    const char* name;
    const char* text;
    bool loggedIn;
    bool display;
    const char* alert;  // "real", or a stand-in's body (see Alert)
    int alerts;
  } cases[] = {
      {"no alert program", "reboot=1,\"m\",0,\"30\",0,\"60\"", true, true, "real", 0},
      {"prompt, no display", "reboot=1,\"m\",0,\"30\",1,\"60\"", true, false, "real", 1},
      {"prompt, no display, check login off", "reboot=1,\"m\",1,\"30\",0,\"60\"", false, false,
       "real", 1},
      {"restart notice, no display", "reboot=2,\"\",0,\"0\",0,\"120\"", true, false, "real", 1},
      {"Snooze, then the notice fails", "reboot=1,\"m\",0,\"30\",0,\"120\"", true, true,
       "[ $n = 0 ] && { touch \"${m}SNOOZE.$s\"; exit 0; }; exit 3", 2},
  };
  const std::string app = InstalledDir() + kYUA_AppPath;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(record_, "");
    Alert(c.alert);
    if (c.alerts == 0) {
      ASSERT_EQ(unlink(app.c_str()), 0);
    }
    if (c.display) {
      setenv("DISPLAY", ":97", 1);
    } else {
      unsetenv("DISPLAY");
    }
    LoggedIn(c.loggedIn);
    uint32_t status;
    EXPECT_EQ(Decide(c.text, &status), 0);
    EXPECT_EQ(status, kRebootStatusNoAlert);
    std::string record = Record();
    size_t alerts = AlertLaunches(record);
    EXPECT_EQ(alerts, static_cast<size_t>(c.alerts)) << record;
    EXPECT_NE(record.find("restart"), std::string::npos) << record;
  }
  EXPECT_NE(Log().find("Failed to create alert window process: YUserAlert ''"), std::string::npos);
  EXPECT_NE(Log().find("YUAController::CreateAlert the alert could not be shown (exit status 3)"),
            std::string::npos);
  EXPECT_EQ(Log().find("ProcessRebootFlags: User canceled reboot."), std::string::npos);
}

// In a container `uptime` counts from the host's boot; PID 1 from the container's start.
TEST_F(RebootTest, UptimeCountsFromTheStartOfPid1) {
  const std::string containerUptime =
      " 10:00:00 up 30 days,  2:03,  0 users,  load average: 0.00, 0.00, 0.00";  // 2599380 s
  const std::string hostUptime = "2599400.27 9000.00\n";
  struct Case {
    const char* name;
    std::string uptimeOutput, procUptime, stat;
    long seconds;
  } cases[] = {
      {"container started 2 min ago", containerUptime, hostUptime, StatLine("systemd", 2599280),
       120},
      {"command name with spaces and parentheses", containerUptime, hostUptime,
       StatLine("a) (b", 2599280), 120},
      {"machine: uptime cuts to the minute", " 10:00:00 up 12 min,  1 user", "759.80 10.00\n",
       StatLine("init", 0), 720},
      {"no /proc figures", containerUptime, "", "", 2599380},
      {"stat line cut short", containerUptime, hostUptime, "1 (init) S 0 1\n", 2599380},
      {"PID 1 later than the kernel's uptime", containerUptime, "100.00 1.00\n",
       StatLine("init", 200), 2599380},
      {"uptime unreadable", "uptime: no", hostUptime, StatLine("init", 2599280), 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(bin_ + "/uptime", "echo '" + c.uptimeOutput + "'");
    FakeProc(c.procUptime, c.stat);
    EXPECT_EQ(getUpTime(), c.seconds);
  }

  // An `uptime` that never ends is killed at its deadline; what it printed still counts.
  setenv("VEQ_TEST_COMMAND_TIMEOUT_MS", "300", 1);
  Script(bin_ + "/uptime", "echo ' 10:00:00 up 12 min,  1 user'; exec sleep 300");
  FakeProc("759.80 10.00\n", StatLine("init", 0));
  EXPECT_EQ(getUpTime(), 720);
  unsetenv("VEQ_TEST_COMMAND_TIMEOUT_MS");

  // The pending check follows: a container restarted since the service start has rebooted.
  Script(bin_ + "/uptime", "echo '" + containerUptime + "'");
  FakeProc(hostUptime, StatLine("systemd", 2599280));
  long now = static_cast<long>(time(nullptr));
  const std::string marker = AppDataDir() + "YREBOOT_PENDING-c";
  WriteServiceStart(now - 600);
  EXPECT_FALSE(ProcessRebootPending(marker.c_str(), 0));
  WriteServiceStart(now - 60);
  EXPECT_TRUE(ProcessRebootPending(marker.c_str(), 0));
}

TEST_F(RebootTest, PendingCheckAgainstTheServiceStart) {
  long now = static_cast<long>(time(nullptr));
  const std::string marker = AppDataDir() + "YREBOOT_PENDING-7";
  // No marker file: not pending.
  EXPECT_FALSE(ProcessRebootPending(marker.c_str(), 0));
  // Booted 10 minutes ago, after a service start an hour ago: the reboot happened.
  WriteServiceStart(now - 3600);
  EXPECT_FALSE(ProcessRebootPending(marker.c_str(), 0));
  // Service started after the boot: no reboot since.
  WriteServiceStart(now - 60);
  EXPECT_TRUE(ProcessRebootPending(marker.c_str(), 0));
  // A start time in the future is clock drift.
  WriteServiceStart(now + 3600);
  EXPECT_FALSE(ProcessRebootPending(marker.c_str(), 0));
  EXPECT_NE(Log().find("ProcessRebootPending: Machine time suggests clock drift. Returning reboot "
                       "as not pending"),
            std::string::npos);
  testutil::WriteFile(AppDataDir() + kServiceStartedMarker, "");
  EXPECT_FALSE(ProcessRebootPending(marker.c_str(), 0));
  EXPECT_NE(Log().find("Nothing to read from serviceStartMarkerFile="), std::string::npos);

  // Mode 1 needs the marker, records the start and removes a settled marker.
  WriteServiceStart(now - 60);
  EXPECT_FALSE(ProcessRebootPending(marker.c_str(), 1));
  testutil::WriteFile(marker, "");
  WriteServiceStart(now - 60);
  EXPECT_TRUE(ProcessRebootPending(marker.c_str(), 1));
  EXPECT_TRUE(FileExists(marker.c_str()));
  long recorded = atol(testutil::ReadFile(AppDataDir() + kServiceStartedMarker).c_str());
  EXPECT_GE(recorded, now);
  WriteServiceStart(now - 3600);
  EXPECT_FALSE(ProcessRebootPending(marker.c_str(), 1));
  EXPECT_FALSE(FileExists(marker.c_str()));

  // The service-start step settles every marker at once.
  testutil::WriteFile(AppDataDir() + "YREBOOT_PENDING-a", "");
  testutil::WriteFile(AppDataDir() + "YREBOOT_PENDING-b", "");
  WriteServiceStart(now - 60);
  EXPECT_TRUE(ServiceStartRebootCheck(AppDataDir().c_str()));
  EXPECT_TRUE(FileExists((AppDataDir() + "YREBOOT_PENDING-b").c_str()));
  WriteServiceStart(now - 3600);
  EXPECT_FALSE(ServiceStartRebootCheck(AppDataDir().c_str()));
  EXPECT_FALSE(FileExists((AppDataDir() + "YREBOOT_PENDING-a").c_str()));
  EXPECT_FALSE(FileExists((AppDataDir() + "YREBOOT_PENDING-b").c_str()));
}

}  // namespace
