// ctest-labels: threaded
#include "config/veqconfig.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/veqconfig_internal.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "test_util.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// The eight lines ConfigSave writes into veq_auto.conf for the defaults when no plugin is
// installed, in byte order of their names.
const char kDefaultAuto[] =
    "crto=30\n"
    "cto=10\n"
    "maxDownloadSpeed=0\n"
    "rto=20\n"
    "servercompress=true\n"
    "veqport=52230\n"
    "webport=443\n"
    "wto=20\n";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = testutil::Root() + "/test.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
    // A reset keeps these three; a test must not inherit them from the one before.
    SetNameValue("-vequrl", "");
    SetNameValue("-weburl", "");
    SetNameValue("-hideapps", "");
    ConfigSetDefaults();
    data_ = AppDataDir();
  }

  std::string Log() { return ReadFile(logPath_); }
  std::string MainFile() { return ReadFile(data_ + "veq.conf"); }
  std::string AutoFile() { return ReadFile(data_ + "veq_auto.conf"); }
  void WriteMain(const std::string& text) { WriteFile(data_ + "veq.conf", text); }
  void WriteAuto(const std::string& text) { WriteFile(data_ + "veq_auto.conf", text); }

  // ConfigLoad2 with `args` after the program name.
  bool Load(std::vector<std::string> args, bool* showUsage = nullptr) {
    args.insert(args.begin(), "VEQAgent");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    bool show = true;
    bool result = ConfigLoad2(static_cast<int>(argv.size()), argv.data(), &show);
    if (showUsage) *showUsage = show;
    return result;
  }

  static int Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string logPath_;
  std::string data_;
};

std::string Str(const char* key) {
  const char* v = ConfigGetValueStr(key);
  return v ? v : "(null)";
}

// --- Value rules --------------------------------------------------------------------------

TEST_F(ConfigTest, TextAndNumberRules) {
  struct Case {
    const char* name;
    std::string value;
    const char* key;
    std::string expected;  // text getter result, or the number as text
  } cases[] = {
      {"-h", "  myhub \t", "host", "myhub"},
      {"-host", "other", "host", "other"},
      {"-Host", "ignored", "host", "yhub"},  // names are case-sensitive
      {"-host", std::string(255, 'a'), "host", std::string(255, 'a')},
      {"-host", std::string(256, 'a'), "host", "yhub"},  // too long: refused, never cut
      {"-splashtext", std::string(1023, 's'), "splashtext", std::string(1023, 's')},
      {"-splashtext", std::string(1024, 's'), "splashtext", ""},
      {"-plugins", "pluginX", "pl", "pluginX"},
      {"-p", "1234", "veqport", "1234"},
      {"-port", "70000", "veqport", "4464"},  // low 16 bits
      {"-veqport", "-1", "veqport", "65535"},
      {"-webport", "8443", "webport", "8443"},
      {"-read-timeout", "12abc", "rto", "12"},
      {"-wto", "abc", "wto", "0"},
      {"-connect-timeout", " 7 ", "cto", "7"},
      {"-connect-retry-timeout", "-5", "crto", "-5"},
      {"-crto", "99999999999", "crto", "2147483647"},  // clamped, never undefined
      {"-maxDownloadSpeed", "100", "maxDownloadSpeed", "100"},
      {"-YSWMeterSvcDbMaxRows", "9", "YSWMeterSvcDbMaxRows", "9"},
      {"-proxy-port", "8080", "proxy-port", "8080"},
      {"-w", "word", "host", "yhub"},  // unknown name: nothing changes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.substr(0, 20));
    ConfigSetDefaults();
    EXPECT_EQ(SetNameValue(c.name, c.value.c_str()), 1);
    std::string got =
        ConfigGetValueStr(c.key) ? Str(c.key) : std::to_string(ConfigGetValueInt(c.key));
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ConfigTest, SwitchRules) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> lines;
    int debug, debugflags, sslrequired, verifyssl, ssl, noreboot, servercompress;
  } cases[] = {
      {{{"-debug", "no"}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-debug", "false"}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-debug", ""}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-debug", "yes"}}, 1, 0x04, 0, 0, 0, 0, 1},
      {{{"-d", "detail,events"}}, 1, 0x34, 0, 0, 0, 0, 1},
      {{{"-debug", "ALL"}}, 1, 0x74, 0, 0, 0, 0, 1},
      {{{"-debug", "payload"}, {"-debug", "nope"}}, 1, 0x44, 0, 0, 0, 0, 1},
      {{{"-sslrequired", "TRUE"}}, 0, 0, 1, 0, 0, 0, 1},
      {{{"-sslrequired", "yes"}, {"-sslrequired", "1"}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-verifyssl", "yes"}, {"-sslrequired", "no"}}, 0, 0, 1, 1, 0, 0, 1},
      {{{"-verifyssl", "yes"}, {"-verifyssl", "no"}}, 0, 0, 1, 0, 0, 0, 1},
      {{{"-ssl", "Yes"}}, 0, 0, 0, 0, 1, 0, 1},
      {{{"-ssl", "yes"}, {"-ssl", "on"}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-noreboot", ""}}, 0, 0, 0, 0, 0, 1, 1},
      {{{"-noreboot", "1"}}, 0, 0, 0, 0, 0, 1, 1},
      {{{"-noreboot", "anything"}}, 0, 0, 0, 0, 0, 1, 1},
      {{{"-noreboot", "false"}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-noreboot", "No"}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-noreboot", "0"}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-noreboot", "yes"}, {"-noreboot", "FALSE"}}, 0, 0, 0, 0, 0, 1, 1},
      {{{"-servercompress", "no"}}, 0, 0, 0, 0, 0, 0, 0},
      {{{"-servercompress", "0"}}, 0, 0, 0, 0, 0, 0, 0},
      {{{"-servercompress", "false"}, {"-servercompress", "No"}}, 0, 0, 0, 0, 0, 0, 1},
      {{{"-servercompress", "off"}}, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (auto& [n, v] : c.lines) trace += std::string(n) + "=" + v + " ";
    SCOPED_TRACE(trace);
    ConfigSetDefaults();
    for (auto& [n, v] : c.lines) SetNameValue(n, v);
    EXPECT_EQ(ConfigGetValueBool("debug"), c.debug);
    EXPECT_EQ(ConfigGetValueInt("debugflags"), c.debugflags);
    EXPECT_EQ(ConfigGetValueBool("sslrequired"), c.sslrequired);
    EXPECT_EQ(ConfigGetValueBool("verifyssl"), c.verifyssl);
    EXPECT_EQ(ConfigGetValueBool("ssl"), c.ssl);
    EXPECT_EQ(ConfigGetValueBool("noreboot"), c.noreboot);
    EXPECT_EQ(ConfigGetValueBool("servercompress"), c.servercompress);
  }
}

TEST_F(ConfigTest, IsConfigTrue) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{nullptr, false}, {"", false},     {"yes", true},    {"1", true},
               {"No", false},    {"none", false}, {"FALSE", false}, {"detail", true}};
  for (const Case& c : cases)
    EXPECT_EQ(isConfigTrue(c.text), c.expected) << (c.text ? c.text : "null");
}

TEST_F(ConfigTest, GettersDefaultsAndUnknownKeys) {
  EXPECT_EQ(Str("host"), "yhub");
  EXPECT_EQ(Str("config"), "veq.conf");
  EXPECT_EQ(Str("lasthost"), "");
  EXPECT_EQ(Str("proxy"), "(null)");  // absent while empty
  EXPECT_EQ(Str("hideapps"), "(null)");
  EXPECT_EQ(Str("aespassphrase"), "4 6 8 9 10 12 14");
  EXPECT_EQ(Str("nosuchkey"), "(null)");
  EXPECT_EQ(ConfigGetValueStr(nullptr), nullptr);
  EXPECT_EQ(ConfigGetValueInt("veqport"), 52230);
  EXPECT_EQ(ConfigGetValueInt("webport"), 443);
  EXPECT_EQ(ConfigGetValueInt("rto"), 20);
  EXPECT_EQ(ConfigGetValueInt("wto"), 20);
  EXPECT_EQ(ConfigGetValueInt("cto"), 10);
  EXPECT_EQ(ConfigGetValueInt("crto"), 30);
  EXPECT_EQ(ConfigGetValueInt("YSWMeterSvcDbMaxRows"), 5000);
  EXPECT_EQ(ConfigGetValueInt("proxy-port"), 3128);
  EXPECT_EQ(ConfigGetValueInt("nosuchkey"), 1122334455);
  EXPECT_EQ(ConfigGetValueInt("host"), 1122334455);
  EXPECT_EQ(ConfigGetInt("nosuchkey", -7), -7);
  EXPECT_EQ(ConfigGetInt("cto", -7), 10);
  EXPECT_EQ(ConfigGetValueBool("servercompress"), 1);
  EXPECT_EQ(ConfigGetValueBool("nosuchkey"), 0);
  EXPECT_EQ(ConfigCACertFile(), data_ + "cacert.pem");
  EXPECT_EQ(ConfigMainPath(), data_ + "veq.conf");
  EXPECT_EQ(ConfigAutoPath(), data_ + "veq_auto.conf");

  SetNameValue("-proxy", "proxy.local");
  EXPECT_EQ(Str("proxy"), "proxy.local");
  EXPECT_EQ(ConfigGetString("proxy"), "proxy.local");

  // The pointer of one key survives lookups of other keys and a reset.
  const char* host = ConfigGetValueStr("host");
  SetNameValue("-host", "changed");
  ConfigGetValueStr("lasthost");
  ConfigSetDefaults();
  EXPECT_STREQ(host, "yhub");
}

TEST_F(ConfigTest, ToggleDebugKeepsCategories) {
  bool on = false;
  uint32_t flags = 0;
  ConfigToggleDebug(&on, &flags);
  EXPECT_TRUE(on);
  EXPECT_EQ(flags, 0x74u);
  ConfigToggleDebug(&on, &flags);
  EXPECT_FALSE(on);
  EXPECT_EQ(flags, 0x70u);
  EXPECT_EQ(ConfigGetValueBool("debug"), 0);
}

// --- File syntax --------------------------------------------------------------------------

TEST_F(ConfigTest, FileSyntax) {
  WriteAuto(
      "\xEF\xBB\xBF# comment after a byte order mark\r\n"
      "lasthost=first\r\n"
      "; another comment\n"
      "lasthost=second\n"
      "appliance = spaced\n"  // the name "appliance " is no key
      "serverversion= 6.4 \n"
      "no equals sign here\n"
      "#rto=1\n"
      "processtimeout=a=b\n" +
      std::string(70, 'n') + "=too long a name\n" + "filetimeout=" + std::string(2000, 'f') +
      "\n#" + std::string(2000, 'c') + "\ncto=5");  // no final line feed
  ConfigReload();
  EXPECT_EQ(Str("lasthost"), "second");
  EXPECT_EQ(Str("appliance"), "");
  EXPECT_EQ(Str("serverversion"), "6.4");
  EXPECT_EQ(Str("processtimeout"), "a=b");
  EXPECT_EQ(Str("filetimeout"), "");  // an overlong line is left out, never cut and used
  EXPECT_EQ(ConfigGetValueInt("rto"), 20);
  EXPECT_EQ(ConfigGetValueInt("cto"), 5);
  EXPECT_NE(Log().find("has a name longer than 62"), std::string::npos);
  EXPECT_NE(Log().find("Line 11 of " + data_ + "veq_auto.conf is longer than 1023 bytes; ignored"),
            std::string::npos);
  EXPECT_EQ(Log().find("Line 12 of"), std::string::npos);  // a long comment is still a comment
}

TEST_F(ConfigTest, ByteOrderMarksOnFirstContentLine) {
  for (const char* mark : {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"}) {
    WriteMain(std::string(mark) + "host=marked\n");
    ConfigReload();
    EXPECT_EQ(Str("host"), "marked");
  }
}

// --- Writing ------------------------------------------------------------------------------

TEST_F(ConfigTest, WriteOnEmptyRootLeavesHostAndEightDefaults) {
  bool showUsage = true;
  EXPECT_FALSE(Load({"-h", "myhub", "-write"}, &showUsage));
  EXPECT_FALSE(showUsage);
  EXPECT_EQ(MainFile(), "host=myhub\n");
  EXPECT_EQ(AutoFile(), kDefaultAuto);
  EXPECT_EQ(Mode(data_ + "veq.conf"), 0600);
  EXPECT_EQ(Mode(data_ + "veq_auto.conf"), 0600);
  EXPECT_FALSE(std::filesystem::exists(data_ + "veq.conf.tmp"));
  EXPECT_NE(Log().find("Wrote file veq.conf"), std::string::npos);
  EXPECT_NE(Log().find("Error parsing conf file: veq.conf"), std::string::npos);
}

TEST_F(ConfigTest, LegacyMainFileIsTrimmedAndItsValuesMove) {
  WriteMain(
      "host=legacy\nrto=45\nvequrl=https://hub:52230\ndebug=true\naespassphrase=s3cret\n"
      "zz custom=1\nverifyssl=no\n");
  EXPECT_TRUE(Load({}));
  EXPECT_EQ(MainFile(), "debug=true\nhost=legacy\nverifyssl=no\n");
  std::string autoFile = AutoFile();
  for (const char* line : {"rto=45\n", "vequrl=https://hub:52230\n", "aespassphrase=s3cret\n",
                           "zz custom=1\n", "servercompress=true\n", "webport=443\n"})
    EXPECT_NE(autoFile.find(line), std::string::npos) << line;
  EXPECT_EQ(ConfigGetValueInt("rto"), 45);
  EXPECT_EQ(Str("aespassphrase"), "s3cret");
  std::string log = Log();
  EXPECT_NE(log.find("dropping rto from the new veq.conf"), std::string::npos);
  EXPECT_NE(log.find("initial clean up of legacy veq.conf, rewriting veq.conf"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);

  // The next start reads the same settings and rewrites nothing.
  ino_t mainInode = Inode(data_ + "veq.conf");
  ino_t autoInode = Inode(data_ + "veq_auto.conf");
  EXPECT_TRUE(Load({}));
  EXPECT_EQ(ConfigGetValueInt("rto"), 45);
  EXPECT_EQ(Inode(data_ + "veq.conf"), mainInode);
  EXPECT_EQ(Inode(data_ + "veq_auto.conf"), autoInode);
}

TEST_F(ConfigTest, LegacyKeysDoNotOverrideAnExistingAutoFile) {
  WriteAuto(std::string(kDefaultAuto));
  WriteMain("host=h\nrto=45\nlasthost=old\n");
  EXPECT_TRUE(Load({}));
  EXPECT_EQ(ConfigGetValueInt("rto"), 20);  // veq_auto.conf is applied last and wins
  EXPECT_EQ(Str("lasthost"), "old");
  EXPECT_EQ(MainFile(), "host=h\n");
  std::string autoFile = AutoFile();
  EXPECT_NE(autoFile.find("rto=20\n"), std::string::npos);
  EXPECT_EQ(autoFile.find("rto=45"), std::string::npos);
  EXPECT_NE(autoFile.find("lasthost=old\n"), std::string::npos);
}

// Moving an old veq.conf's keys into veq_auto.conf keeps what the administrator meant: a switch
// written as false stays off, in this load and every later one, and no "true" is ever written.
TEST_F(ConfigTest, LegacySwitchWrittenFalseNeverEndsOn) {
  WriteMain("host=a\nnoreboot=false\nnodeploy=FALSE\nallowdual=0\nnostdio=yes\n");
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    EXPECT_TRUE(Load({}));
    EXPECT_FALSE(ConfigGetValueBool("noreboot"));
    EXPECT_FALSE(ConfigGetValueBool("nodeploy"));
    EXPECT_FALSE(ConfigGetValueBool("allowdual"));
    EXPECT_TRUE(ConfigGetValueBool("nostdio"));
    EXPECT_EQ(MainFile(), "host=a\n");
    std::string autoFile = AutoFile();
    EXPECT_EQ(autoFile.find("noreboot=true"), std::string::npos) << autoFile;
    EXPECT_EQ(autoFile.find("nodeploy=true"), std::string::npos) << autoFile;
    EXPECT_EQ(autoFile.find("allowdual=true"), std::string::npos) << autoFile;
    EXPECT_NE(autoFile.find("nostdio="), std::string::npos) << autoFile;
  }
  EXPECT_TRUE(ConfigSave());
  EXPECT_EQ(AutoFile().find("noreboot"), std::string::npos);
}

TEST_F(ConfigTest, WriteWithLegacyFileKeepsFourKeys) {
  WriteMain("host=a\nsslrequired=yes\nnoreboot=true\nweburl=https://w\n");
  EXPECT_FALSE(Load({"-h", "b", "-write"}));
  EXPECT_EQ(MainFile(), "host=b\nsslrequired=yes\n");
  EXPECT_NE(AutoFile().find("noreboot=true\n"), std::string::npos);
  EXPECT_NE(AutoFile().find("weburl=https://w\n"), std::string::npos);
}

TEST_F(ConfigTest, SaveAtomicNewDecisions) {
  std::string path = data_ + "veq_auto.conf";
  // An empty value for an absent key writes nothing, not even the file.
  EXPECT_TRUE(ConfigSaveAtomicNew("lasthost", "", false));
  EXPECT_TRUE(ConfigSaveAtomicNew("lasthost", "(NULL)", false));
  EXPECT_TRUE(ConfigSaveAtomicNew("lasthost", nullptr, false));
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_TRUE(ConfigSaveAtomicNew("lasthost", "a", false));
  EXPECT_TRUE(ConfigSaveAtomicNew("appliance", "x", false));
  EXPECT_EQ(ReadFile(path), "appliance=x\nlasthost=a\n");
  EXPECT_NE(Log().find("value for lasthost not found in veq_auto.conf, need to add to "
                       "veq_auto.conf"),
            std::string::npos);

  ino_t before = Inode(path);
  EXPECT_TRUE(ConfigSaveAtomicNew("lasthost", "a", false));
  EXPECT_EQ(Inode(path), before);  // same value: not rewritten
  EXPECT_NE(Log().find("value for lasthost has not changed, no update needed"), std::string::npos);

  EXPECT_TRUE(ConfigSaveAtomicNew("lasthost", "b", false));
  EXPECT_EQ(ReadFile(path), "appliance=x\nlasthost=b\n");
  EXPECT_NE(Log().find("value for lasthost has changed from a to b, need to update veq_auto.conf"),
            std::string::npos);

  EXPECT_TRUE(ConfigSaveAtomicNew("lasthost", "", false));
  EXPECT_EQ(ReadFile(path), "appliance=x\n");
  EXPECT_NE(Log().find("deleting property lasthost from veq_auto.conf because the new value is "
                       "empty"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(ConfigTest, LineFeedsAndLongValuesAreWrittenAsWholeLines) {
  EXPECT_TRUE(ConfigSaveAtomicNew("splashtext", "one\ntwo\n", false));
  EXPECT_EQ(AutoFile(), "splashtext=one\\ntwo\n");
  ConfigReload();
  EXPECT_EQ(Str("splashtext"), "one\\ntwo");

  // A line the reader would not take whole is left out, never cut and read back as a value.
  const std::string fits(1022 - strlen("hideapps="), 'v');
  EXPECT_TRUE(ConfigSaveAtomicNew("hideapps", fits.c_str(), false));
  EXPECT_NE(AutoFile().find("hideapps=" + fits + "\n"), std::string::npos);
  EXPECT_TRUE(ConfigSaveAtomicNew("hideapps", (fits + "v").c_str(), false));
  std::string text = AutoFile();
  EXPECT_EQ(text.find("hideapps="), std::string::npos);
  EXPECT_NE(Log().find("value for hideapps is longer than a line of veq_auto.conf takes, not "
                       "written"),
            std::string::npos);
  ConfigReload();
  EXPECT_EQ(Str("splashtext"), "one\\ntwo");  // the other lines are intact
}

// Values too long for their key are refused with a log line and change nothing, from the
// command line, a file line or a caller alike.
TEST_F(ConfigTest, TooLongValuesAreRefusedNotCut) {
  const std::string longHost(256, 'h');
  WriteAuto("lasthost=" + std::string(300, 'l') + "\nappliance=kept\n");
  EXPECT_TRUE(Load({"-c", std::string(1024, 'c'), "-vequrl", "https://" + longHost}));
  EXPECT_EQ(Str("config"), "veq.conf");
  EXPECT_EQ(Str("lasthost"), "");
  EXPECT_EQ(Str("appliance"), "kept");
  EXPECT_EQ(Str("vequrl"), "");
  SetNameValue("-weburl", "https://ok");
  SetNameValue("-weburl", ("https://" + longHost).c_str());
  EXPECT_EQ(Str("weburl"), "https://ok");
  const std::string log = Log();
  for (const char* line : {"-c: configuration file name longer than 1023 characters refused",
                           "ConfigLoadFile: value of -lasthost longer than 255 characters refused",
                           "SetNameValue: value of -vequrl longer than 255 characters refused",
                           "SetNameValue: value of -weburl longer than 255 characters refused"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find(longHost), std::string::npos) << "the refused value is not logged";
}

TEST_F(ConfigTest, FailedTempFileLeavesTargetUntouched) {
  WriteAuto("lasthost=keep\n");
  std::filesystem::create_directory(data_ + "veq_auto.conf.tmp");
  WriteFile(data_ + "veq_auto.conf.tmp/blocker", "x");  // the temp path cannot be replaced
  EXPECT_FALSE(ConfigSaveAtomicNew("lasthost", "new", false));
  EXPECT_EQ(AutoFile(), "lasthost=keep\n");
  EXPECT_NE(Log().find("Failed to open temp file " + data_ +
                       "veq_auto.conf.tmp to write the new values for veq_auto.conf into"),
            std::string::npos);
}

TEST_F(ConfigTest, StaleTempFileIsReplacedWithPrivateMode) {
  WriteFile(data_ + "veq.conf.tmp", "garbage\n");
  chmod((data_ + "veq.conf.tmp").c_str(), 0666);
  EXPECT_TRUE(ConfigSaveAtomicNew("host", "h", true));
  EXPECT_EQ(MainFile(), "host=h\n");
  EXPECT_EQ(Mode(data_ + "veq.conf"), 0600);
}

TEST_F(ConfigTest, SecretIsNeverSavedNorLogged) {
  WriteAuto("aespassphrase=topsecret\nlasthost=x\n");
  ConfigReload();
  EXPECT_EQ(Str("aespassphrase"), "topsecret");
  SetNameValue("-lasthost", "y");
  EXPECT_TRUE(ConfigSave());
  ConfigLogAll();
  EXPECT_NE(AutoFile().find("aespassphrase=topsecret\n"), std::string::npos);  // kept line
  EXPECT_TRUE(ConfigSaveAtomicNew("aespassphrase", "0therS3cret", false));
  EXPECT_NE(AutoFile().find("aespassphrase=0therS3cret\n"), std::string::npos);
  std::string log = Log();
  EXPECT_NE(log.find("Writing aespassphrase with value (hidden)"), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
  EXPECT_EQ(log.find("0therS3cret"), std::string::npos);

  // Without a line in a file, ConfigSave does not write the built-in default.
  std::filesystem::remove(data_ + "veq_auto.conf");
  ConfigSetDefaults();
  EXPECT_TRUE(ConfigSave());
  EXPECT_EQ(AutoFile().find("aespassphrase"), std::string::npos);
}

TEST_F(ConfigTest, HandWrittenServerCompressNoIsRemovedBySave) {
  WriteAuto("servercompress=no\n");
  ConfigReload();
  EXPECT_EQ(ConfigGetValueBool("servercompress"), 0);
  EXPECT_TRUE(ConfigSave());
  EXPECT_EQ(AutoFile().find("servercompress"), std::string::npos);
  ConfigReload();
  EXPECT_EQ(ConfigGetValueBool("servercompress"), 1);
}

TEST_F(ConfigTest, SaveWritesSwitchesAndProxyOnlyWhenSet) {
  SetNameValue("-nodeploy", "x");
  SetNameValue("-proxy", "p.local");
  SetNameValue("-proxy-port", "8080");
  SetNameValue("-companyname", "Acme");  // written only by the script catalogue
  SetNameValue("-ssl", "yes");
  EXPECT_TRUE(ConfigSave());
  std::string text = AutoFile();
  EXPECT_NE(text.find("nodeploy=true\n"), std::string::npos);
  EXPECT_NE(text.find("proxy=p.local\nproxy-port=8080\n"), std::string::npos);
  EXPECT_EQ(text.find("noreboot"), std::string::npos);
  EXPECT_EQ(text.find("companyname"), std::string::npos);
  EXPECT_EQ(text.find("ssl="), std::string::npos);
}

TEST_F(ConfigTest, ReloadResetsButKeepsLearnedEndpoints) {
  WriteMain("host=filehost\n");
  WriteAuto(std::string(kDefaultAuto));
  ConfigReload();
  SetNameValue("-vequrl", "https://learned:52230");
  SetNameValue("-crto", "240");
  ConfigReload();
  EXPECT_EQ(Str("vequrl"), "https://learned:52230");
  EXPECT_EQ(ConfigGetValueInt("crto"), 30);
  EXPECT_EQ(Str("host"), "filehost");

  WriteAuto("vequrl=https://fromfile\n");
  ConfigReload();
  EXPECT_EQ(Str("vequrl"), "https://fromfile");
}

TEST_F(ConfigTest, MapReadKeepsFirstLineOfAName) {
  WriteAuto("b= 1 \na=2\nb=3\n");
  EXPECT_TRUE(ConfigLoadFile(true, false));
  auto map = ConfigRewriteMapForTest();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["b"], " 1 ");
  EXPECT_EQ(map["a"], "2");
  EXPECT_EQ(ConfigGetValueInt("rto"), 20);  // the settings are untouched
}

TEST_F(ConfigTest, MissingAutoFileIsCreatedOnLoad) {
  WriteMain("host=h\n");
  EXPECT_TRUE(ConfigLoadFile(false, true));
  EXPECT_FALSE(ConfigLoadFile(false, false));
  EXPECT_EQ(AutoFile(), kDefaultAuto);
  EXPECT_NE(Log().find("Error opening conf file: '" + data_ + "veq_auto.conf' (2): "),
            std::string::npos);
}

// --- Command line -------------------------------------------------------------------------

int g_daemonCalls = 0;
void CountDaemon() {
  ++g_daemonCalls;
}

TEST_F(ConfigTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool result, showUsage;
    const char* host;
    int cto;
  } cases[] = {
      {{}, true, true, "yhub", 10},
      {{"--help"}, false, true, "yhub", 10},
      {{"-?"}, false, true, "yhub", 10},
      {{"-h"}, false, true, "yhub", 10},
      {{"-host", "x"}, true, true, "x", 10},
      {{"-w", "word"}, true, true, "yhub", 10},
      // Only "-c" and "-config" name the configuration file; other options starting with "-c" are
      // options of their own.
      {{"-cto", "5"}, true, true, "yhub", 5},
      {{"-crto", "7", "-companyname", "Acme", "-h", "x"}, true, true, "x", 10},
      {{"-config", "other.conf", "-cto", "6"}, true, true, "yhub", 6},
      {{"-c"}, false, true, "yhub", 10},
      {{"-config"}, false, true, "yhub", 10},
      {{"-yrash", "-h", "x"}, true, true, "yhub", 10},
      {{"-h", "a", "-h", "b"}, true, true, "b", 10},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    bool showUsage = true;
    EXPECT_EQ(Load(c.args, &showUsage), c.result);
    EXPECT_EQ(showUsage, c.showUsage);
    EXPECT_EQ(Str("host"), c.host);
    EXPECT_EQ(ConfigGetValueInt("cto"), c.cto);
  }
}

TEST_F(ConfigTest, CommandLineNamesEveryOptionBeginningWithC) {
  EXPECT_TRUE(Load({"-crto", "7", "-companyname", "Acme"}));
  EXPECT_EQ(ConfigGetValueInt("crto"), 7);
  EXPECT_EQ(Str("companyname"), "Acme");
}

// The pass phrase on the command line would stand in every process listing: refused, with a
// line that says where it belongs; veq_auto.conf still sets it.
TEST_F(ConfigTest, PassPhraseIsRefusedOnTheCommandLine) {
  WriteAuto("aespassphrase=fromfile\n");
  EXPECT_TRUE(Load({"-aespassphrase", "fromargv", "-h", "x"}));
  EXPECT_EQ(Str("aespassphrase"), "fromfile");
  EXPECT_EQ(Str("host"), "x");
  EXPECT_NE(Log().find("-aespassphrase is not accepted on the command line; set it in "
                       "veq_auto.conf"),
            std::string::npos);
  EXPECT_EQ(Log().find("fromargv"), std::string::npos);
}

// A link at a configuration file's temporary name is removed, never written through; one at
// the file itself is not read.
TEST_F(ConfigTest, LinksAreNeverFollowed) {
  const std::string outside = testutil::Root() + "/outside";
  WriteFile(outside, "host=outside\n");
  ASSERT_EQ(0, symlink(outside.c_str(), (data_ + "veq.conf.tmp").c_str()));
  EXPECT_TRUE(ConfigSaveAtomicNew("host", "h", true));
  EXPECT_EQ(MainFile(), "host=h\n");
  EXPECT_NE(Log().find("veq.conf.tmp is a link, refused and removed"), std::string::npos);

  std::filesystem::remove(data_ + "veq.conf");
  ASSERT_EQ(0, symlink(outside.c_str(), (data_ + "veq.conf").c_str()));
  ConfigReload();
  EXPECT_EQ(Str("host"), "yhub");
  EXPECT_NE(Log().find("veq.conf is a link, refused"), std::string::npos);
  EXPECT_EQ(ReadFile(outside), "host=outside\n");
}

TEST_F(ConfigTest, CommandLineSwitches) {
  EXPECT_TRUE(Load({"-debug", "-sslrequired"}));
  EXPECT_EQ(ConfigGetValueBool("debug"), 1);
  EXPECT_EQ(ConfigGetValueBool("sslrequired"), 1);
  EXPECT_EQ(ConfigGetValueBool("verifyssl"), 0);
  EXPECT_TRUE(Load({"-verifyssl", "-yrash"}));
  EXPECT_EQ(ConfigGetValueBool("verifyssl"), 1);
  EXPECT_EQ(ConfigGetValueBool("sslrequired"), 1);
  EXPECT_EQ(ConfigGetValueBool("yrash"), 1);
  EXPECT_EQ(ConfigGetValueBool("debug"), 0);

  g_ConfigDaemonizeHook = CountDaemon;
  EXPECT_TRUE(Load({"--daemon", "-h", "x"}));
  g_ConfigDaemonizeHook = nullptr;
  EXPECT_EQ(g_daemonCalls, 1);
  EXPECT_EQ(Str("host"), "yhub");
  EXPECT_NE(Log().find("Daemonized, pid: " + std::to_string(getpid())), std::string::npos);
}

TEST_F(ConfigTest, ConfigFileOptionLastsUntilReset) {
  EXPECT_FALSE(Load({"-c", "other.conf", "-h", "z", "-write"}));
  EXPECT_EQ(ReadFile(data_ + "other.conf"), "host=z\n");
  EXPECT_FALSE(std::filesystem::exists(data_ + "veq.conf"));
  EXPECT_EQ(Str("config"), "other.conf");
  EXPECT_NE(Log().find("Wrote file other.conf"), std::string::npos);
  ConfigReload();
  EXPECT_EQ(Str("config"), "veq.conf");
  EXPECT_EQ(Str("host"), "yhub");
}

TEST_F(ConfigTest, UsageText) {
  EXPECT_EQ(UsageText("/opt/VEQAgent"),
            "Usage: /opt/VEQAgent -h <hostname> [-p <port>] [-d]\n\n"
            "    -h|-host   : hostname of server\n"
            "    -p|-port   : port of server\n\n"
            "    -d|-debug  : include debug output in logs\n"
            "    -w|-write  : write a default veq.conf file\n\n"
            "  Example:\n"
            "    /opt/VEQAgent -h yhub\n"
            "YELK Agent VEQ client version 6.4.180 \n\n");
}

TEST_F(ConfigTest, PluginScanAndLoadReplacesFileList) {
  std::string bin = InstalledDir();
  std::filesystem::create_directories(bin);
  for (const char* name : {"pluginA.so", "PLUGINb.v2.dylib", "plugin", "other.so", "xplugin.so"})
    WriteFile(bin + name, "");
  std::string list;
  ConfigScanPlugins(&list);
  std::set<std::string> names;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) names.insert(item);
  EXPECT_EQ(names, (std::set<std::string>{"pluginA", "PLUGINb.v2"}));

  std::string prefixed = "first";
  ConfigScanPlugins(&prefixed);
  EXPECT_EQ(prefixed, "first," + list);

  WriteAuto("pl=fromfile\n");
  EXPECT_TRUE(Load({}));
  EXPECT_EQ(Str("pl"), list);  // at start the scan replaces a file's list
  EXPECT_TRUE(Load({"-pl", "cmdline"}));
  EXPECT_EQ(Str("pl"), "cmdline");
}

TEST_F(ConfigTest, LogAllLines) {
  SetNameValue("-maxDownloadSpeed", "0");
  SetNameValue("-noreboot", "1");
  ConfigLogAll();
  SetNameValue("-maxDownloadSpeed", "64");
  ConfigLogAll();
  std::string log = Log();
  for (const char* text :
       {"YELK Agent version 6.4.180 Jun 17 2015", "Config: debug:          false",
        "Config: host:           yhub", "Config: veqport:        52230",
        "Config: max download speed: unlimited", "Config: max download speed: 64 KB/s",
        "Config: YSWMeterSvc max db rows: 5000", "Config: noreboot: TRUE",
        "Config: servercompress: TRUE"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
  EXPECT_EQ(log.find("Config: proxy:"), std::string::npos);
  EXPECT_EQ(log.find("Config: nodeploy"), std::string::npos);
  EXPECT_EQ(log.find("4 6 8 9"), std::string::npos);
}

// --- Threads ------------------------------------------------------------------------------

// Readers on other threads never see the defaults or a half-applied file while a transfer
// thread reloads, and concurrent rewrites never corrupt a file.
TEST_F(ConfigTest, ReloadIsAtomicForReaders) {
  LogSetDebug(&g_ls, 0, 0);
  WriteMain("host=filehost\n");
  WriteAuto("lasthost=learned\nrto=77\n");
  ConfigReload();
  ASSERT_EQ(ConfigGetValueInt("rto"), 77);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        const char* host = ConfigGetValueStr("host");
        if (!host || strcmp(host, "filehost") != 0) ++bad;
        if (ConfigGetValueInt("rto") != 77) ++bad;
        if (ConfigGetString("lasthost") != "learned") ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      SetNameValue("-crto", std::to_string(30 + i).c_str());
      ConfigSaveAtomicNew("crto", std::to_string(30 + i).c_str(), false);
    }
  });
  for (int i = 0; i < 100; ++i) ConfigReload();
  threads.back().join();
  threads.pop_back();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(MainFile(), "host=filehost\n");
  std::string autoFile = AutoFile();
  EXPECT_NE(autoFile.find("lasthost=learned\n"), std::string::npos);
  EXPECT_NE(autoFile.find("rto=77\n"), std::string::npos);
}

}  // namespace
