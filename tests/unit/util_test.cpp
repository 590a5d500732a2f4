#include "util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fs.h"
#include "handles.h"
#include "loadtesting.h"
#include "test_util.h"
#include "ylog.h"
#include "yuid.h"

namespace {

using testutil::ReadFile;
using testutil::Root;
using testutil::WriteFile;

const std::string kData = "/Library/Application Support/Marn/YELK/data/";

TEST(Directories, LiveUnderTheRootAndAreCreated) {
  EXPECT_EQ(InstalledDir(), Root() + "/Library/Application Support/Marn/YELK/bin/");
  EXPECT_EQ(AppDataDir(), Root() + kData);
  EXPECT_EQ(UserDataDir(), Root() + kData + "user/");
  EXPECT_TRUE(dir_exists(UserDataDir().c_str()));
  CText c(GetAppDataPath());
  EXPECT_EQ(std::string(c.get()), AppDataDir());
  EXPECT_EQ(RootedPath("/var/yelk/yagentd"), Root() + "/var/yelk/yagentd");
}

TEST(Directories, UnrootedPathsAreTheFixedOnes) {
  std::string saved = Root();
  unsetenv("VEQ_ROOT");
  EXPECT_EQ(InstalledDir(), "/Library/Application Support/Marn/YELK/bin/");
  EXPECT_EQ(RootedPath("/var/yelk/yagentd"), "/var/yelk/yagentd");
  setenv("VEQ_ROOT", saved.c_str(), 1);
}

TEST(LoadTesting, InstanceNumbers) {
  struct Case {
    const char* value;
    bool present;
    int n;
  } cases[] = {{"3", true, 3}, {" -2x", true, -2}, {"abc", false, 0}, {"", false, 0}};
  for (const Case& c : cases) {
    setenv("YLTXINSTANCE", c.value, 1);
    int n = 0;
    EXPECT_EQ(LoadTestingInstance(&n), c.present) << c.value;
    if (c.present) {
      EXPECT_EQ(n, c.n) << c.value;
    }
  }
  unsetenv("YLTXINSTANCE");
  EXPECT_FALSE(LoadTestingInstance(nullptr));
}

TEST(LoadTesting, InstanceDirectoryGetsTheConfigurationOnce) {
  std::string ordinary = AppDataDir();
  WriteFile(ordinary + "veq.conf", "host=one\n");
  WriteFile(ordinary + "veq_auto.conf", "rto=5\n");
  ASSERT_EQ(chmod((ordinary + "veq.conf").c_str(), 0600), 0);
  setenv("YLTXINSTANCE", "3", 1);
  std::string instance = Root() + "/Library/Application Support/Marn/YELK/data-LTX-3/";
  EXPECT_EQ(AppDataDir(), instance);
  EXPECT_EQ(UserDataDir(), instance + "user/");
  EXPECT_EQ(ReadFile(instance + "veq.conf"), "host=one\n");
  EXPECT_EQ(ReadFile(instance + "veq_auto.conf"), "rto=5\n");
  struct stat st;
  ASSERT_EQ(stat((instance + "veq.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private configuration stays private in its copy";
  WriteFile(ordinary + "veq.conf", "host=two\n");
  AppDataDir();  // exists now: nothing is copied again
  EXPECT_EQ(ReadFile(instance + "veq.conf"), "host=one\n");
  setenv("YLTXINSTANCE", "not a number", 1);
  EXPECT_EQ(AppDataDir(), ordinary);
  unsetenv("YLTXINSTANCE");
}

TEST(Yuid, CreateSaveReadAndHeader) {
  char id[kYuidSize];
  ASSERT_TRUE(CreateYuid(id));
  EXPECT_EQ(std::string(id).size(), 36u);
  char header[kYuidHeaderSize];
  EXPECT_FALSE(GetYuidHeader(header));
  ASSERT_TRUE(SaveYuid(id));
  EXPECT_EQ(ReadFile(AppDataDir() + "yuid.txt"), id);
  EXPECT_FALSE(FileExists((AppDataDir() + "yuid.txt.tmp").c_str()));
  char read[kYuidSize];
  ASSERT_TRUE(GetYuid(read));
  EXPECT_STREQ(read, id);
  ASSERT_TRUE(GetYuidHeader(header));
  EXPECT_EQ(std::string(header), std::string("YUID: ") + id);
}

TEST(Yuid, TrailingWhitespaceAndEmptyFiles) {
  WriteFile(AppDataDir() + "yuid.txt", "ABCDEF01-2345-6789-ABCD-EF0123456789\r\n  ");
  char id[kYuidSize];
  ASSERT_TRUE(GetYuid(id));
  EXPECT_STREQ(id, "ABCDEF01-2345-6789-ABCD-EF0123456789");
  WriteFile(AppDataDir() + "yuid.txt", "");
  EXPECT_FALSE(GetYuid(id));
}

TEST(Yuid, LegacyFileIsCopiedToThePrimaryPlace) {
  std::string legacy = RootedPath("/var/yelk/yagentd");
  ASSERT_TRUE(mkdir_p(legacy.c_str()));
  WriteFile(legacy + "/yuid.txt", "11111111-2222-3333-4444-555555555555\n");
  char id[kYuidSize];
  ASSERT_TRUE(GetYuid(id));
  EXPECT_STREQ(id, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(ReadFile(AppDataDir() + "yuid.txt"), "11111111-2222-3333-4444-555555555555");
}

// The identifier is opaque: any text that can be sent is kept as it is (the appliance knows the
// machine by it); only control characters and over-long text count as no identifier, unlogged.
TEST(Yuid, AnySendableTextIsKeptTheRestIsMissing) {
  const std::string file = AppDataDir() + "yuid.txt";
  const std::string longest(kYuidSize - 1, 'A');
  for (const std::string& kept : {std::string("{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}"),
                                  std::string("id with space"), std::string("x"), longest}) {
    WriteFile(file, kept + "\n");
    char id[kYuidSize] = {0};
    EXPECT_TRUE(GetYuid(id)) << kept;
    EXPECT_EQ(std::string(id), kept);
    char header[kYuidHeaderSize];
    ASSERT_TRUE(GetYuidHeader(header));
    EXPECT_EQ(std::string(header), "YUID: " + kept);
    EXPECT_TRUE(SaveYuid(kept.c_str()));
    EXPECT_EQ(ReadFile(file), kept);
  }
  for (const std::string& refused : {longest + "A", std::string("ab\001cd"), std::string("ab\x7f"),
                                     std::string("ab\tcd"), std::string("\n")}) {
    WriteFile(file, refused);
    char id[kYuidSize] = {0};
    EXPECT_FALSE(GetYuid(id)) << refused;
    EXPECT_STREQ(id, "") << refused;
  }
  WriteFile(file, "kept");
  EXPECT_FALSE(SaveYuid("two\r\nX-Injected: 1"));
  EXPECT_EQ(ReadFile(file), "kept") << "an identifier that cannot be sent is never written";
}

// A link at yuid.txt is not read; one at yuid.txt.tmp is not written through.
TEST(Yuid, LinksAreNeverFollowed) {
  const std::string file = AppDataDir() + "yuid.txt";
  const std::string outside = Root() + "/outside";
  WriteFile(outside, "11111111-2222-3333-4444-555555555555");
  ASSERT_EQ(0, symlink(outside.c_str(), file.c_str()));
  char id[kYuidSize];
  EXPECT_FALSE(GetYuid(id));
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (file + ".tmp").c_str()));
  ASSERT_TRUE(SaveYuid("AAAA-BBBB"));
  EXPECT_EQ(ReadFile(file), "AAAA-BBBB");
  EXPECT_EQ(ReadFile(outside), "11111111-2222-3333-4444-555555555555");
  EXPECT_FALSE(FileExists((file + ".tmp").c_str()));
}

TEST(Directories, UserDataDirForTheAlertApplicationIsSticky) {
  umask(022);
  ASSERT_TRUE(MakeUserDataDirShared());
  struct stat st;
  ASSERT_EQ(0, lstat(UserDataDir().c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, kUserDataDirMode);
  // A link in its place is refused, and what it names keeps its mode.
  std::string user = UserDataDir();
  user.pop_back();
  std::string elsewhere = Root() + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  ASSERT_EQ(0, rmdir(user.c_str()));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), user.c_str()));
  EXPECT_FALSE(MakeUserDataDirShared());
  ASSERT_EQ(0, stat(elsewhere.c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// At start the shared folder is put right: root's, and sticky once others may write to it, so
// that no user can remove or replace the agent's files there. Each repair is logged.
TEST(Directories, UserDataDirIsRepairedAtStart) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    mode_t after;
    bool logged;
  } cases[] = {
      {"root's, private", 0, 0755, 0755, false},
      {"root's, shared and sticky", 0, 01777, 01777, false},
      {"root's, shared without the sticky bit", 0, 0777, 01777, true},
      {"root's, writable by its group", 0, 0775, 01777, true},
      {"another user's", 65534, 0755, 0755, true},
      {"another user's, shared", 65534, 01777, 01777, true},
  };
  std::string user = UserDataDir();
  user.pop_back();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, chown(user.c_str(), c.owner, c.owner));
    ASSERT_EQ(0, chmod(user.c_str(), c.mode));
    size_t logged = ReadFile(g_ls.path).size();
    EXPECT_TRUE(PrepareUserDataDir());
    struct stat st;
    ASSERT_EQ(0, lstat(user.c_str(), &st));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    std::string log = ReadFile(g_ls.path).substr(logged);
    EXPECT_EQ(log.find("User data folder " + user + " was owned by uid") != std::string::npos,
              c.logged)
        << log;
  }
  // A link in its place is removed, never followed, and the folder made anew.
  std::string elsewhere = Root() + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  std::filesystem::remove_all(user);  // the log too
  ASSERT_EQ(0, symlink(elsewhere.c_str(), user.c_str()));
  EXPECT_TRUE(PrepareUserDataDir());
  struct stat st;
  ASSERT_EQ(0, lstat(user.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(0, stat(elsewhere.c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(OsInfo, NameAndVersion) {
  CText name(GetOsName()), version(GetOsVersion());
  EXPECT_STREQ(name.get(), "Linux");
  EXPECT_NE(std::string(version.get()), "");
}

}  // namespace
