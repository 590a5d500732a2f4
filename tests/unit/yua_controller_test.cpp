#include "yua_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fs.h"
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
      {"nothing set: OK button and the suffix of \"unnamed\"", [](YUAController*) {}, true,
       "-suffix=" + YUASuffixForName("unnamed") + " -ok"},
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
       "-suffix=" + YUASuffixForName("n") +
           " -name=!ENC!bg==!ENC! -message=!ENC!bQ==!ENC! -title=!ENC!QCh0aXRsZV9wYXRjaGluZ3JlYm9vdCk=!ENC!"
           " -timeout=-5 -debug -yesno -cancel -default=snooze"},
      {"a given suffix travels as the markers store it",
       [](YUAController* c) { c->suffix = "a;rm -rf x"; c->multi_message = "m"; }, true,
       "-suffix=aXrmXXrfXx -multimessage=!ENC!bQ==!ENC!"},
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
