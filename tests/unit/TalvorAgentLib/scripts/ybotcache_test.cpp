// The script cache and script documents on disk: the list written from an answer and read back,
// damaged and foreign lists, the document readers, NOW removal, unsafe versions, the web service
// addresses. Nothing here reaches the network.
#include "scripts/ybotcache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "config/veqconfig.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "logged_test.h"
#include "scripts/ybotscommon.h"
#include "test_util.h"

namespace {

std::string CacheDir() {
  char dir[1024];
  EXPECT_EQ(GetYbotCacheDir(dir, sizeof dir), 1);
  return dir;
}

std::string WriteDoc(const std::string& name, const std::string& text) {
  std::string path = CacheDir() + name;
  testutil::WriteFile(path, text);
  return path;
}

std::string Answer(const std::string& arrays) {
  return "<?xml version=\"1.0\"?><ybot_config><company_name></company_name>" + arrays +
         "</ybot_config>";
}

struct List {
  YBotDesc* entries = nullptr;
  int32_t count = -1;
  ~List() { FreeYBotDesc(&entries, count); }
};

const char kDocument[] =
    "<ybots><ybot><config version=\"3\"><execute>"
    "<schedule minutes=\"*/5\" hours=\"1-3\" months=\"*\" other=\"x\"/>"
    "<event id=\"x\" name=\"BOOTUP\"/><event name=\"NOW\"/><event name=\"LOGON\"/>"
    "<event name=\"now\"/><event name=\"NOW\"/>"
    "</execute></config></ybot></ybots>";

}  // namespace

TEST(YbotCache, ListFromAnswerKeepsOrderAndOnlyIdAndVersion) {
  std::string answer = WriteDoc(
      "answer.xml",
      Answer("<ybotdesc_array><item><id>12</id><extra>x</extra><version>3</version></item>"
             "<item><id>7</id><version>1</version></item>"
             "<item><id>8</id><version>../up</version></item></ybotdesc_array>"
             "<ybotdesc_array><item><id>99</id><version>9</version></item></ybotdesc_array>"));
  std::string listPath = CacheDir() + "ybots.xml";
  ASSERT_EQ(ConvertToYbotsDescXml(answer.c_str(), listPath.c_str()), 1);
  std::string written = testutil::ReadFile(listPath);
  EXPECT_NE(written.find("<ArrayOfYBotDesc><YBotDesc><id>12</id><version>3</version></YBotDesc>"
                         "<YBotDesc><id>7</id><version>1</version></YBotDesc></ArrayOfYBotDesc>"),
            std::string::npos)
      << written;

  List list;
  GetActiveYbotsListFromCache(&list.entries, &list.count);
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(list.entries[0].id, 12);
  EXPECT_STREQ(list.entries[0].version, "3");
  EXPECT_EQ(list.entries[1].id, 7);
  EXPECT_STREQ(list.entries[1].version, "1");
}

TEST(YbotCache, ForeignDamagedAndMissingLists) {
  List missing;
  GetActiveYbotsListFromCache(&missing.entries, &missing.count);
  EXPECT_EQ(missing.count, 0);

  struct Case {
    const char* text;
  } cases[] = {
      {"<Other><YBotDesc><id>1</id><version>1</version></YBotDesc></Other>"},
      {"<ArrayOfYBotDesc><YBotDesc><id>1</i"},  // damaged: one fetch, which fails without a web
                                                // address
      {""},
  };
  for (const Case& c : cases) {
    WriteDoc("ybots.xml", c.text);
    List list;
    GetActiveYbotsListFromCache(&list.entries, &list.count);
    EXPECT_EQ(list.count, 0) << c.text;
    EXPECT_EQ(list.entries, nullptr) << c.text;
  }
  // The failed fetch left no temporary file behind.
  std::string listing = testutil::RunCapture("ls -A '" + CacheDir() + "'");
  EXPECT_EQ(listing, "ybots.xml\n");
}

// A catalogue of 100 000 scripts: the answer and the list both pass 4 MiB and are read whole;
// a changed list is read again; a list that declares a document type is refused.
TEST(YbotCache, LargeCataloguesAndChangedLists) {
  std::string items;
  for (int id = 1; id <= 100000; ++id)
    items += "<item><id>" + std::to_string(id) + "</id><version>" + std::to_string(id % 7) +
             "</version></item>";
  std::string answer =
      WriteDoc("answer.xml", Answer("<ybotdesc_array>" + items + "</ybotdesc_array>"));
  ASSERT_GT(items.size(), 4u << 20);
  std::string listPath = CacheDir() + "ybots.xml";
  ASSERT_EQ(ConvertToYbotsDescXml(answer.c_str(), listPath.c_str()), 1);
  {
    List list;
    GetActiveYbotsListFromCache(&list.entries, &list.count);
    ASSERT_EQ(list.count, 100000);
    EXPECT_EQ(list.entries[99999].id, 100000);
    EXPECT_STREQ(list.entries[99999].version, "5");
  }
  const struct {
    const char* text;
    int count;
  } cases[] = {
      {"<ArrayOfYBotDesc><YBotDesc><id>4</id><version>2</version></YBotDesc></ArrayOfYBotDesc>", 1},
      {"<!DOCTYPE ArrayOfYBotDesc [<!ENTITY v \"2\">]>"
       "<ArrayOfYBotDesc><YBotDesc><id>4</id><version>&v;</version></YBotDesc></ArrayOfYBotDesc>",
       0},
  };
  for (const auto& c : cases) {
    WriteDoc("ybots.xml", c.text);
    List list;
    GetActiveYbotsListFromCache(&list.entries, &list.count);
    EXPECT_EQ(list.count, c.count) << c.text;
  }
}

TEST(YbotCache, DocumentReaders) {
  std::string path = WriteDoc("12-3.xml", kDocument);
  YbotSchedule schedule;
  ASSERT_EQ(GetYbotSchedule(path.c_str(), &schedule), 1);
  EXPECT_STREQ(schedule.minutes, "*/5");
  EXPECT_STREQ(schedule.hours, "1-3");
  EXPECT_EQ(schedule.daysOfMonth, nullptr);
  EXPECT_STREQ(schedule.months, "*");
  EXPECT_EQ(schedule.daysOfWeek, nullptr);
  ybotScheduleFree(&schedule);
  EXPECT_EQ(schedule.minutes, nullptr);

  uint16_t mask = 0;
  ASSERT_EQ(GetYbotEvents(path.c_str(), &mask), 1);
  // BOOTUP's element has "id" as its first attribute: ignored. "now" is not NOW.
  EXPECT_EQ(mask, kYbotEventNow | kYbotEventLogon);

  char* version = nullptr;
  ASSERT_EQ(GetYbotVersion(path.c_str(), &version), 1);
  EXPECT_STREQ(version, "3");
  free(version);

  std::string bare =
      WriteDoc("1-1.xml", "<ybots><ybot><config version=\"1\"><execute/></config></ybot></ybots>");
  EXPECT_EQ(GetYbotSchedule(bare.c_str(), &schedule), 0);
  EXPECT_EQ(GetYbotEvents(bare.c_str(), &mask), 1);
  EXPECT_EQ(mask, 0);
  std::string other = WriteDoc("1-2.xml", "<other/>");
  EXPECT_EQ(GetYbotEvents(other.c_str(), &mask), 0);
  std::string shape =
      WriteDoc("1-3.xml", "<ybots><x/><ybot><config version=\"1\"/></ybot></ybots>");
  EXPECT_EQ(GetYbotVersion(shape.c_str(), &version), 0);  // first child must be "ybot"
}

TEST(YbotCache, RemoveNowEventRemovesOnlyTheFirst) {
  std::string path = WriteDoc("12-3.xml", kDocument);
  ASSERT_EQ(RemoveNowEvent(path.c_str()), 1);
  uint16_t mask = 0;
  ASSERT_EQ(GetYbotEvents(path.c_str(), &mask), 1);
  EXPECT_EQ(mask, kYbotEventNow | kYbotEventLogon);  // the second NOW is still there
  ASSERT_EQ(RemoveNowEvent(path.c_str()), 1);
  ASSERT_EQ(GetYbotEvents(path.c_str(), &mask), 1);
  EXPECT_EQ(mask, kYbotEventLogon);
  EXPECT_EQ(RemoveNowEvent(path.c_str()), 0);
  // Rewritten through a rename: no temporary file is left.
  EXPECT_EQ(testutil::RunCapture("ls -A '" + CacheDir() + "'"), "12-3.xml\n");
}

TEST(YbotCache, EntitiesAreNeitherExpandedNorFetched) {
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE ybots [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">";
  char prev = 'a';
  for (char e = 'b'; e <= 'k'; ++e, ++prev) {
    bomb += std::string("<!ENTITY ") + e + " \"";
    for (int i = 0; i < 10; ++i) bomb += std::string("&") + prev + ";";
    bomb += "\">";
  }
  bomb +=
      "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
      "<ybots><ybot><config version=\"&k;\"><execute><event name=\"NOW\"/>"
      "<schedule minutes=\"&ext;\"/></execute></config></ybot></ybots>";
  std::string path = WriteDoc("5-1.xml", bomb);
  char* version = nullptr;
  if (GetYbotVersion(path.c_str(), &version) == 1 && version) {
    EXPECT_LT(strlen(version), 1000u);  // 20 * 10^10 characters if expanded
  }
  free(version);
  YbotSchedule schedule;
  if (GetYbotSchedule(path.c_str(), &schedule) == 1 && schedule.minutes) {
    EXPECT_EQ(strstr(schedule.minutes, "root:"), nullptr);
  }
  ybotScheduleFree(&schedule);
}

// An entity within libxml2's own limits, used often: every use stays as written, in attributes
// and in step texts, while the predefined and character references still decode.
class YbotDocumentText : public testutil::LoggedTest {};

TEST_F(YbotDocumentText, DeclaredEntitiesStayAsWritten) {
  std::string uses;
  for (int i = 0; i < 100; ++i) uses += "&big;";
  std::string path =
      WriteDoc("6-1.xml",
               "<?xml version=\"1.0\"?><!DOCTYPE ybots [<!ENTITY big \"" + std::string(2000, 'x') +
                   "\">]><ybots><ybot><config version=\"3\"><execute><schedule minutes=\"" + uses +
                   "\"/></execute></config><steps><run>echo &lt;a&gt;&#65; <![CDATA[&c]]>" + uses +
                   "</run><download url=\"&big;\" file=\"f\"/></steps></ybot></ybots>");
  YbotSchedule schedule;
  ASSERT_EQ(GetYbotSchedule(path.c_str(), &schedule), 1);
  EXPECT_EQ(std::string(schedule.minutes), uses);
  ybotScheduleFree(&schedule);

  XmlDocHandle doc = ReadXmlDocument(path.c_str(), nullptr);
  ASSERT_TRUE(doc);
  xmlNode* steps =
      FirstElementChild(FirstElementChild(xmlDocGetRootElement(doc.get()), "ybot"), "steps");
  xmlNode* run = FirstElementChild(steps, "run");
  EXPECT_EQ(XmlNodeText(run), "echo <a>A &c" + uses);
  EXPECT_EQ(XmlAttributeText(run->next, "url"), "&big;");
  EXPECT_NE(Log().find("ReadXmlDocument: " + path + " declares entities; they are not expanded"),
            std::string::npos);
}

TEST(YbotCache, UnsafeVersions) {
  struct Case {
    const char* version;
    bool safe;
  } cases[] = {{"3", true},     {"1.2.3", true}, {"A", true},     {"a b", true},
               {"", false},     {"../x", false}, {"a/b", false},  {"..", false},
               {"x..y", false}, {"a\nb", false}, {nullptr, false}};
  for (const Case& c : cases)
    EXPECT_EQ(IsSafeYbotVersion(c.version), c.safe) << (c.version ? c.version : "null");
  EXPECT_FALSE(IsSafeYbotVersion(std::string(256, 'v').c_str()));

  char path[1024] = "x";
  EXPECT_EQ(GetYbotLocalPath(4, "../../etc/x", path, sizeof path), 0);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(GetYbot(4, "../../etc/x", 1), nullptr);
  EXPECT_EQ(FetchAndWriteToCache(4, "a/b"), nullptr);
  // Versions that differ only in case are different files.
  char upper[1024], lower[1024];
  ASSERT_EQ(GetYbotLocalPath(4, "A", upper, sizeof upper), 1);
  ASSERT_EQ(GetYbotLocalPath(4, "a", lower, sizeof lower), 1);
  EXPECT_STRNE(upper, lower);
}

TEST(YbotCache, ServiceAddressesEscapeTheirValues) {
  std::string data = AppDataDir();
  testutil::WriteFile(data + "yuid.txt", "0a1b2c3d-0000-4000-8000-000000000001\n");
  SetNameValue("-weburl", "http://appliance.example:8080");
  char url[4096];
  BuildYbotDownloadUrl(url, sizeof url, 12, "3 &YUID=x");
  EXPECT_STREQ(url,
               "http://appliance.example:8080/service/ybot_service_notsoap.php?METHOD=getybot&YUID="
               "0a1b2c3d-0000-4000-8000-000000000001&YBOT_ID=12&YBOT_VERSION=3%20%26YUID%3Dx&"
               "CLIENT_VERSION=6.4.180");
  BuildYbotConfigUrl(url, sizeof url);
  EXPECT_STREQ(url,
               "http://appliance.example:8080/service/ybot_service_notsoap.php?METHOD=getybotconfig"
               "&YUID=0a1b2c3d-0000-4000-8000-000000000001");
  SetNameValue("-weburl", "");
}

// Texts too long for their fixed size are refused with a log line, never cut and used: the
// appliance's company name and service addresses that do not fit their buffer.
TEST(YbotCache, TooLongTextsAreRefusedNotCut) {
  const std::string logPath = testutil::Root() + "/test.log";
  LogInitEx(&g_ls, logPath.c_str(), "VEQAgent", 1, 0);
  auto answer = [](const std::string& company) {
    return WriteDoc("config.xml", "<ybot_config><company_name>" + company +
                                      "</company_name><splash_text>Hello</splash_text>"
                                      "</ybot_config>");
  };
  SaveConfigInfo(answer(std::string(256, 'c')).c_str());
  EXPECT_STREQ(ConfigGetValueStr("companyname"), "");
  EXPECT_STREQ(ConfigGetValueStr("splashtext"), "Hello");
  SaveConfigInfo(answer(std::string(255, 'c')).c_str());
  EXPECT_EQ(ConfigGetValueStr("companyname"), std::string(255, 'c'));

  SetNameValue("-weburl", ("http://appliance.example/" + std::string(230, 'p')).c_str());
  char url[4096] = "x";
  BuildYbotConfigUrl(url, 64);
  EXPECT_STREQ(url, "");
  BuildYbotConfigUrl(url, sizeof url);
  EXPECT_EQ(std::string(url).rfind("http://appliance.example/ppp", 0), 0u);
  SetNameValue("-weburl", "");

  const std::string log = testutil::ReadFile(logPath);
  LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0);
  EXPECT_NE(log.find("SaveConfigInfo: companyname longer than 255 characters refused"),
            std::string::npos);
  EXPECT_NE(log.find("BuildYbotConfigUrl: address longer than 63 characters refused"),
            std::string::npos);
}

TEST(YbotCache, WritableTestKeepsAnExistingFile) {
  std::string path = WriteDoc("7-1.xml", "<ybots/>");
  EXPECT_EQ(IsFileWritable(path.c_str()), 1);
  EXPECT_EQ(testutil::ReadFile(path), "<ybots/>");
  std::string fresh = CacheDir() + "7-2.xml";
  EXPECT_EQ(IsFileWritable(fresh.c_str()), 1);
  struct stat st;
  EXPECT_NE(stat(fresh.c_str(), &st), 0);
  char dir[1024];
  ASSERT_EQ(GetYbotTempDir(dir, sizeof dir), 1);
  std::string d = dir;
  EXPECT_EQ(d.find(UserDataDir() + "tmp/"), 0u);
  EXPECT_EQ(d.size(), UserDataDir().size() + 4 + 8 + 1);
  EXPECT_EQ(stat(dir, &st), 0);
}
