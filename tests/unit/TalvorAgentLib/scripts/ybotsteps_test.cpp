// The table of step kinds as its three users meet it: a step element read within its caps (with
// its time limit), the bound of a whole run as the sum of those limits, and a run through the
// table, where an unknown kind ends the run with its line in the run log.
#include "scripts/ybotsteps.h"

#include <gtest/gtest.h>

#include <string>

#include "base/handles.h"
#include "scripts/ybotscommon.h"
#include "test_util.h"

namespace {

std::string Document(const std::string& steps) {
  return "<ybots><ybot><config version=\"1\"><execute/></config><steps>" + steps +
         "</steps></ybot></ybots>";
}

TEST(YbotSteps, StepsAreReadWithinTheirCaps) {
  const std::string longCommand(kYbotCommandMax + 1, 'c');
  const std::string longUrl = "https://h/" + std::string(kYbotStepValueMax, 'u');
  struct Case {
    std::string step;
    std::string result;  // the kind's name, or the error
    std::string command;
    long limit;
    std::string url;
  } cases[] = {
      {"<run>df -h</run>", "run", "df -h", kYbotStepDefaultSeconds, ""},
      {"<run timeout=\"60\">a</run>", "run", "a", 60, ""},
      {"<run timeout=\"86401\">a</run>", "run", "a", kYbotStepDefaultSeconds, ""},
      {"<run timeout=\"-5\">a</run>", "run", "a", kYbotStepDefaultSeconds, ""},
      {"<run timeout=\"99999999999999999999999\">a</run>", "run", "a", kYbotStepDefaultSeconds, ""},
      {"<run>" + std::string(kYbotCommandMax, 'c') + "</run>", "run",
       std::string(kYbotCommandMax, 'c'), kYbotStepDefaultSeconds, ""},
      {"<run>" + longCommand + "</run>", "<run> command of 65537 bytes refused, at most 65536", "",
       0, ""},
      {"<download url=\"https://h/a\" file=\"f\"/>", "download", "", kYbotDownloadSeconds,
       "https://h/a"},
      {"<download url=\"" + longUrl + "\" file=\"f\"/>",
       "<download> url or file longer than 4096 bytes refused", "", 0, ""},
      {"<reboot/>", "unknown step <reboot>", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.substr(0, 60));
    XmlDocHandle doc = ParseXmlDocument(c.step, "step", nullptr);
    ASSERT_TRUE(doc);
    xmlNode* element = xmlDocGetRootElement(doc.get());
    YbotStep step;
    std::string error;
    bool ok = ParseYbotStep(element, &step, &error);
    EXPECT_EQ(ok ? std::string(step.kind->name) : error, c.result);
    EXPECT_EQ(YbotStepLimitSeconds(element), c.limit);
    if (!ok) continue;
    EXPECT_EQ(step.command, c.command);
    EXPECT_EQ(step.limitSeconds, c.limit);
    EXPECT_EQ(step.url, c.url);
  }
}

// The agent's bound of a run: the runner's slack plus every step's limit, nothing for a step that
// fails at once, capped at two days.
TEST(YbotSteps, TheBoundOfARunIsTheSumOfItsStepsLimits) {
  const std::string path = testutil::Root() + "/doc.xml";
  struct Case {
    std::string steps;
    long bound;
  } cases[] = {
      {"", kYbotRunnerSlackSeconds},
      {"<run timeout=\"100\">a</run> <run>b</run><download url=\"https://h/a\" file=\"f\"/>"
       "<reboot/><run>" +
           std::string(kYbotCommandMax + 1, 'c') + "</run><!-- c -->",
       kYbotRunnerSlackSeconds + 100 + kYbotStepDefaultSeconds + kYbotDownloadSeconds},
      {"<run timeout=\"86400\">a</run><run timeout=\"86400\">b</run>", kYbotRunMaxSeconds},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(path, Document(c.steps));
    EXPECT_EQ(YbotRunLimitSeconds(path.c_str()), c.bound) << c.steps.substr(0, 80);
  }
  EXPECT_EQ(YbotRunLimitSeconds((testutil::Root() + "/missing.xml").c_str()),
            kYbotRunnerSlackSeconds);
  EXPECT_EQ(YbotRunLimitSeconds(nullptr), kYbotRunnerSlackSeconds);
}

TEST(YbotSteps, AnUnknownStepEndsTheRunWithItsLogLine) {
  char cache[1024];
  ASSERT_EQ(GetYbotCacheDir(cache, sizeof cache), 1);  // makes the folder the steps run in
  XmlDocHandle doc = ParseXmlDocument(
      Document("<run>echo first $YBOT_ID</run><reboot/><run>echo never</run>"), "doc", nullptr);
  ASSERT_TRUE(doc);
  xmlNode* steps =
      FirstElementChild(FirstElementChild(xmlDocGetRootElement(doc.get()), "ybot"), "steps");
  YbotStepContext context;
  context.id = 5;
  context.version = "1";
  std::string log;
  context.log = [&log](const std::string& text) { log += text; };
  EXPECT_EQ(RunYbotSteps(steps, context), 1);
  EXPECT_EQ(log,
            "step 1: run (limit 600 s): echo first $YBOT_ID\nstatus 0\noutput:\nfirst 5\n"
            "step 2: unknown step <reboot>\nstatus 1\n");
}

}  // namespace
