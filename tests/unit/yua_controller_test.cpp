#include "yua_controller.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs.h"
#include "safefile.h"
#include "test_util.h"
#include "util.h"
#include "ylog.h"

namespace {

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInitEx(&g_ls, (testutil::Root() + "/test.log").c_str(), "VEQAgent", 1, 0);
  }
};

TEST_F(AlertTest, MarkerFiles) {
  YUAMarkerMgr markers("a.b c");
  EXPECT_EQ(markers.suffix(), "aXbXc");
  markers.SetSuffix("");
  EXPECT_EQ(markers.suffix(), "aXbXc") << "an empty suffix keeps the old one";
  EXPECT_EQ(markers.GetFilePath(kYES_FILE), UserDataDir() + "YUSERALERT_YES.aXbXc");
  EXPECT_EQ(markers.GetPathFromType(kYBCLIENT_DEBUG_FILE), UserDataDir() + "YBCLIENT_DEBUGaXbXc");

  EXPECT_TRUE(markers.Write(kMESG_FILE, "first"));
  EXPECT_TRUE(markers.Write(kMESG_FILE, "second\n"));
  EXPECT_TRUE(markers.Write(kMESG_FILE, ""));
  EXPECT_EQ(testutil::ReadFile(markers.GetFilePath(kMESG_FILE)), "first\nsecond\n");
  std::vector<std::string> lines = {"stale"};
  EXPECT_TRUE(markers.Read(kMESG_FILE, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  std::string text = "x";
  EXPECT_TRUE(markers.Read(kMESG_FILE, &text));
  EXPECT_EQ(text, "xfirstsecond");
  EXPECT_FALSE(markers.Read(kEXIT_FILE, &lines));

  for (int t = kMESG_FILE; t <= kYBCLIENT_DEBUG_FILE; ++t) {
    EXPECT_TRUE(markers.Write(static_cast<YUA_MarkerType>(t)));
  }
  markers.DeleteAll();
  for (int t = kMESG_FILE; t <= kFINISH_FILE; ++t) {
    EXPECT_FALSE(markers.Exists(static_cast<YUA_MarkerType>(t))) << t;
  }
  EXPECT_TRUE(markers.Exists(kYBCLIENT_DEBUG_FILE));

  // A link planted in place of a marker is never followed.
  std::string target = testutil::Root() + "/target";
  testutil::WriteFile(target, "");
  ASSERT_EQ(symlink(target.c_str(), markers.GetFilePath(kYES_FILE).c_str()), 0);
  EXPECT_FALSE(markers.Write(kYES_FILE, "x"));
  EXPECT_EQ(testutil::ReadFile(target), "");
}

TEST_F(AlertTest, Arguments) {
  struct Case {
    const char* name;
    void (*set)(YUAController*);
    bool ok;
    std::string expected;
  } cases[] = {
      {"nothing set: OK button", [](YUAController*) {}, true, "-ok"},
      {"ok with yes/no", [](YUAController* c) { c->ok = c->yes_no = true; }, false, ""},
      {"snooze without ok", [](YUAController* c) { c->snooze = true; }, false, ""},
      {"every option",
       [](YUAController* c) {
         c->name = "n";
         c->message = "m";
         c->title = "@(title_patchingreboot)";
         c->set_alert_timeout(-5);
         c->yes_no = c->cancel = c->debug = true;
         c->default_answer = 3;
       },
       true,
       "-name=!ENC!bg==!ENC! -message=!ENC!bQ==!ENC! "
       "-title=!ENC!QCh0aXRsZV9wYXRjaGluZ3JlYm9vdCk=!ENC!"
       " -timeout=-5 -debug -yesno -cancel -default=snooze"},
      {"the suffix never stands on the command line",
       [](YUAController* c) {
         c->suffix = "abc";
         c->multi_message = "m";
       },
       true, "-multimessage=!ENC!bQ==!ENC!"},
  };
  for (const Case& c : cases) {
    YUAController alert;
    c.set(&alert);
    std::string text;
    EXPECT_EQ(alert.CreateArguments(&text), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(text, c.expected) << c.name;
    }
  }
  YUAController invalid;
  invalid.snooze = true;
  ASSERT_TRUE(mkdir_p((InstalledDir() + "YUserAlert.app/Contents/MacOS").c_str()));
  testutil::WriteFile(InstalledDir() + kYUA_AppPath, "#!/bin/sh\ntouch ran\n");
  EXPECT_EQ(invalid.CreateAlert(), -1);
}

TEST_F(AlertTest, RunningAlertOperationsAndAnswers) {
  YUAController alert("reboot");
  EXPECT_EQ(alert.suffix, YUASuffixForName("reboot"));
  EXPECT_TRUE(alert.Close("bye", 0));
  EXPECT_EQ(testutil::ReadFile(alert.markers.GetFilePath(kTIMEOUT_FILE)), "1\n");
  EXPECT_FALSE(alert.markers.Exists(kMESG_FILE));
  EXPECT_TRUE(alert.Close("bye", 30));
  for (YUA_MarkerType t : {kPROGOFF_FILE, kAPND_FILE, kMESG_FILE, kSHOWOK_FILE}) {
    EXPECT_TRUE(alert.markers.Exists(t)) << t;
  }
  EXPECT_EQ(testutil::ReadFile(alert.markers.GetFilePath(kTIMEOUT_FILE)), "1\n30\n");

  EXPECT_EQ(alert.ProcessResults(), kYUA_AnswerNone);
  alert.markers.Write(kYES_FILE);
  alert.markers.Write(kSNOOZE_FILE);
  EXPECT_EQ(alert.ProcessResults(), kYUA_AnswerSnooze);
  EXPECT_TRUE(alert.markers.Exists(kYES_FILE));
  EXPECT_EQ(alert.ProcessResults(), kYUA_AnswerYes);
  alert.markers.Write(kCONTINUE_FILE);
  alert.markers.Write(kCANCEL_FILE);
  EXPECT_EQ(alert.ProcessResults(), kYUA_AnswerCancel);
  EXPECT_EQ(alert.ProcessResults(), kYUA_AnswerContinue);

  // The application is missing: nothing starts, the alert's markers are cleared all the same.
  EXPECT_EQ(alert.CreateAlert(), -1);
  EXPECT_FALSE(alert.markers.Exists(kMESG_FILE));
  EXPECT_NE(testutil::ReadFile(testutil::Root() + "/test.log")
                .find("YUAController::CreateAlert file does not exist:  " + InstalledDir() + kYUA_AppPath),
            std::string::npos);
}

// The user folder is writable by everyone: an answer counts only when it is a regular file of
// the user the alert ran as (or root) with a single link; anything else is removed, logged, and
// no answer.
TEST_F(AlertTest, AnswersCountOnlyFromTheAlertsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "planting other users' files needs root";
  constexpr uid_t kAlertUser = 1, kOther = 65534;
  const std::string other = testutil::Root() + "/elsewhere";
  struct Case {
    const char* what;
    bool (*plant)(const std::string& path, const std::string& other);
    bool counts;
    const char* logged;
  } cases[] = {
      {"a file of the alert's user",
       [](const std::string& p, const std::string&) {
         return SafeAppendFile(p.c_str(), "", 0644, "test") && chown(p.c_str(), kAlertUser, 0) == 0;
       },
       true, nullptr},
      {"a file of root", [](const std::string& p, const std::string&) {
         return SafeAppendFile(p.c_str(), "", 0644, "test");
       },
       true, nullptr},
      {"a file of another user",
       [](const std::string& p, const std::string&) {
         return SafeAppendFile(p.c_str(), "", 0666, "test") && chown(p.c_str(), kOther, kOther) == 0;
       },
       false, "is a file of uid 65534, not an answer of the alert's user (uid 1)"},
      {"an empty folder of another user",
       [](const std::string& p, const std::string&) {
         return mkdir(p.c_str(), 0777) == 0 && chown(p.c_str(), kOther, kOther) == 0;
       },
       false, "is a folder of uid 65534"},
      {"a folder with something in it",
       [](const std::string& p, const std::string&) {
         return mkdir(p.c_str(), 0777) == 0 && SafeAppendFile((p + "/x").c_str(), "", 0644, "t");
       },
       false, "(moved aside to "},
      {"a link to root's file",
       [](const std::string& p, const std::string& o) {
         return SafeAppendFile(o.c_str(), "", 0644, "test") && symlink(o.c_str(), p.c_str()) == 0;
       },
       false, "is a link of uid 0"},
      {"a hard link to root's file",
       [](const std::string& p, const std::string& o) {
         return SafeAppendFile(o.c_str(), "", 0644, "test") && link(o.c_str(), p.c_str()) == 0;
       },
       false, "is a file of uid 0"},
      {"a FIFO", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0666) == 0; },
       false, "is a FIFO of uid 0"},
  };
  for (const Case& c : cases) {
    YUAMarkerMgr markers("answers");
    markers.set_answer_owner(kAlertUser);
    const std::string path = markers.GetFilePath(kYES_FILE);
    ASSERT_TRUE(c.plant(path, other)) << c.what;
    const bool hadOther = access(other.c_str(), F_OK) == 0;
    EXPECT_EQ(markers.Exists(kYES_FILE), c.counts) << c.what;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st) == 0, c.counts) << c.what << ": left in place";
    EXPECT_EQ(access(other.c_str(), F_OK) == 0, hadOther) << c.what << ": what a link names";
    if (c.logged) {
      EXPECT_NE(testutil::ReadFile(testutil::Root() + "/test.log").find(c.logged),
                std::string::npos)
          << c.what;
    }
    markers.Delete(kYES_FILE);
    unlink(other.c_str());
  }
  YUAMarkerMgr rootOnly("answers");
  ASSERT_TRUE(SafeAppendFile(rootOnly.GetFilePath(kSNOOZE_FILE).c_str(), "", 0644, "test"));
  ASSERT_EQ(chown(rootOnly.GetFilePath(kSNOOZE_FILE).c_str(), kAlertUser, 0), 0);
  EXPECT_FALSE(rootOnly.Exists(kSNOOZE_FILE)) << "no user's answer counts before a launch";
}

// The markers take answers from the user the launcher ran the application as: the application,
// run as another account, answers Yes while a third user's Snooze is ignored.
TEST_F(AlertTest, AnswerOfTheUserTheAlertRanAs) {
  if (geteuid() != 0) GTEST_SKIP() << "launching as another user needs root";
  struct passwd* daemonUser = getpwnam("daemon");
  ASSERT_NE(daemonUser, nullptr);
  ASSERT_EQ(chmod(testutil::Root().c_str(), 0755), 0);
  const std::string app = InstalledDir() + kYUA_AppPath;
  ASSERT_TRUE(mkdir_p(app.substr(0, app.rfind('/')).c_str()));
  YUAController alert("ran as");
  testutil::WriteFile(app, "#!/bin/sh\ntouch '" + UserDataDir() + "YUSERALERT_YES.'\"$" +
                               kYUA_SuffixVariable + "\"\n");
  ASSERT_EQ(chmod(app.c_str(), 0755), 0);
  alert.wait = true;
  alert.launch_type = 5;
  alert.user_name = "daemon";
  ASSERT_EQ(alert.CreateAlert(), 0);
  EXPECT_EQ(alert.markers.answer_owner(), daemonUser->pw_uid);
  const std::string snooze = alert.markers.GetFilePath(kSNOOZE_FILE);
  ASSERT_TRUE(SafeAppendFile(snooze.c_str(), "", 0666, "test"));
  ASSERT_EQ(chown(snooze.c_str(), 65534, 65534), 0);
  EXPECT_EQ(alert.ProcessResults(), kYUA_AnswerYes);
  EXPECT_EQ(access(snooze.c_str(), F_OK), -1) << "the forged answer is removed";
}

// Each alert gets a fresh random suffix, in its environment and never on its command line,
// which every local user can read; the markers carry it.
TEST_F(AlertTest, TheSuffixTravelsOnlyInTheEnvironment) {
  const std::string app = InstalledDir() + kYUA_AppPath;
  const std::string record = testutil::Root() + "/launches";
  ASSERT_TRUE(mkdir_p(app.substr(0, app.rfind('/')).c_str()));
  testutil::WriteFile(app, "#!/bin/sh\necho \"$* suffix=$" + std::string(kYUA_SuffixVariable) +
                               "\" >> '" + record + "'\n");
  ASSERT_EQ(chmod(app.c_str(), 0755), 0);
  std::vector<std::string> suffixes;
  for (int i = 0; i < 2; ++i) {
    YUAController alert("same name");
    alert.wait = true;
    alert.launch_type = 1;
    ASSERT_EQ(alert.CreateAlert(), 0);
    EXPECT_EQ(alert.suffix.size(), 32u);
    EXPECT_EQ(alert.suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(alert.suffix, YUASuffixForName("same name"));
    EXPECT_EQ(alert.markers.GetFilePath(kYES_FILE),
              UserDataDir() + "YUSERALERT_YES." + alert.suffix);
    suffixes.push_back(alert.suffix);
  }
  EXPECT_NE(suffixes[0], suffixes[1]);
  EXPECT_EQ(testutil::ReadFile(record),
            "-ok suffix=" + suffixes[0] + "\n-ok suffix=" + suffixes[1] + "\n");
  EXPECT_EQ(testutil::ReadFile(testutil::Root() + "/test.log").find(suffixes[0]), std::string::npos)
      << "the log is readable by every user";
}

// A waited alert that exits saying it had no display, or that the shell could not execute, was
// never shown: -1, so no caller takes its missing answer for a No. Any other exit is an alert
// that ran (a No writes no marker and exits 0). Detached launches cannot tell and give 0.
TEST_F(AlertTest, AlertThatWasNotShownIsAFailedLaunch) {
  const std::string app = InstalledDir() + kYUA_AppPath;
  ASSERT_TRUE(mkdir_p(app.substr(0, app.rfind('/')).c_str()));
  struct Case {
    const char* body;
    bool wait;
    int result;
  } cases[] = {
      {"exit 0", true, 0},    {"exit 1", true, 0},    {"exit 3", true, -1},
      {"exit 126", true, -1}, {"exit 127", true, -1}, {"exit 3", false, 0},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(app, std::string("#!/bin/sh\n") + c.body + "\n");
    ASSERT_EQ(chmod(app.c_str(), 0755), 0);
    YUAController alert("no display");
    alert.wait = c.wait;
    alert.launch_type = 1;
    EXPECT_EQ(alert.CreateAlert(), c.result) << c.body << (c.wait ? "" : " detached");
  }
  EXPECT_NE(testutil::ReadFile(testutil::Root() + "/test.log")
                .find("YUAController::CreateAlert the alert could not be shown (exit status 3)"),
            std::string::npos);
}

}  // namespace
