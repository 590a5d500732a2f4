#include "transfer/ysamba.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/aes.h"
#include "config/veqconfig.h"
#include "log/ylog.h"
#include "test_util.h"
#include "transfer/location.h"
#include "transfer/web.h"

namespace {

class SambaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = testutil::Root() + "/test.log";
    LogInitEx(&g_ls, logPath_.c_str(), "VEQAgent", 1, 0);
    ConfigSetDefaults();
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("FAKE_MOUNT_EXIT");
    LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0);
  }
  std::string Log() { return testutil::ReadFile(logPath_); }

  // A `mount`/`umount` first on PATH that records its arguments, the credentials file it was
  // given (content and mode) and answers with FAKE_MOUNT_EXIT.
  void InstallFakeMount() {
    std::string bin = testutil::Root() + "/bin";
    mkdir(bin.c_str(), 0755);
    record_ = testutil::Root() + "/record";
    std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\" >> " +
        record_ +
        "; done\n"
        "creds=$(printf '%s' \"$*\" | sed -n 's/.*credentials=\\([^,]*\\).*/\\1/p')\n"
        "if [ -n \"$creds\" ]; then stat -c 'mode:%a' \"$creds\" >> " +
        record_ + "; cat \"$creds\" >> " + record_ + "; echo \"credpath:$creds\" >> " + record_ +
        "; fi\n"
        "echo 'fake mount says no'\n"
        "exit ${FAKE_MOUNT_EXIT:-0}\n";
    for (const char* name : {"/mount", "/umount"}) {
      testutil::WriteFile(bin + name, script);
      chmod((bin + name).c_str(), 0755);
    }
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  }
  std::string Record() { return testutil::ReadFile(record_); }

  std::string logPath_, oldPath_, record_;
};

struct ParseCase {
  const char* url;
  const char* user;
  const char* password;
  const char* domain;
  const char* share;
  const char* full;
  const char* path;
};

TEST_F(SambaTest, ParsesUrls) {
  const ParseCase cases[] = {
      {"smb://CORP;svc:pw@files/dist/app/setup.pkg", "svc", "pw", "CORP", "\\\\files\\dist",
       "\\\\files\\dist/app/setup.pkg", "/app/setup.pkg"},
      // Only the first ":" separates; the last "@" before the host ends the credentials.
      {"smb://svc:a:b@h/s/f", "svc", "a:b", ".", "\\\\h\\s", "\\\\h\\s/f", "/f"},
      {"smb://svc:p@ss@h/s/f", "svc", "p@ss", ".", "\\\\h\\s", "\\\\h\\s/f", "/f"},
      // An "@" in the path is not taken for the end of the credentials.
      {"smb://svc:pw@h/s/dir@x/f", "svc", "pw", ".", "\\\\h\\s", "\\\\h\\s/dir@x/f", "/dir@x/f"},
      {"smb://h/s/dir@x/f", "", "", ".", "\\\\h\\s", "\\\\h\\s/dir@x/f", "/dir@x/f"},
      {"SMB://.;u:p@h/s", "u", "p", ".", "\\\\h\\s", "\\\\h\\s", ""},
      // A "/" in a password is kept, also with "@" in the path or in the password.
      {"smb://u:pa/ss@h/s/f", "u", "pa/ss", ".", "\\\\h\\s", "\\\\h\\s/f", "/f"},
      {"smb://u:pa/ss@h/s/d@x/f", "u", "pa/ss", ".", "\\\\h\\s", "\\\\h\\s/d@x/f", "/d@x/f"},
      {"smb://u:p@ss:w,rd@h/s/f", "u", "p@ss:w,rd", ".", "\\\\h\\s", "\\\\h\\s/f", "/f"},
      {"smb://u:a/b@c@h/s/f", "u", "a/b@c", ".", "\\\\h\\s", "\\\\h\\s/f", "/f"},
      // Without credentials, a ":" before an "@" in the path is no password.
      {"smb://h/s/a:b@c/f", "", "", ".", "\\\\h\\s", "\\\\h\\s/a:b@c/f", "/a:b@c/f"},
      {"smb://;u@h/s/", "u", "", ".", "\\\\h\\s", "\\\\h\\s/", "/"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.url);
    char user[kSmbCredentialSize], password[kSmbCredentialSize], domain[kSmbCredentialSize];
    char share[kSmbShareSize], full[kSmbShareSize];
    ASSERT_EQ(ParseSMBUrl(c.url, user, password, domain, share, full), 1);
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(password, c.password);
    EXPECT_STREQ(domain, c.domain);
    EXPECT_STREQ(share, c.share);
    EXPECT_STREQ(full, c.full);
    std::string path;
    ASSERT_TRUE(SMBPathInShare(share, full, &path));
    EXPECT_EQ(path, c.path);
  }
}

TEST_F(SambaTest, RefusesWhatIsNoUrlOrDoesNotFit) {
  char user[kSmbCredentialSize], password[kSmbCredentialSize], domain[kSmbCredentialSize];
  char share[kSmbShareSize], full[kSmbShareSize];
  EXPECT_EQ(ParseSMBUrl("http://h/s", user, password, domain, share, full), 0);
  EXPECT_EQ(ParseSMBUrl(nullptr, user, password, domain, share, full), 0);
  EXPECT_EQ(ParseSMBUrl("smb://h/s", nullptr, password, domain, share, full), 0);
  std::string longPath = "smb://u:p@h/s/" + std::string(kSmbShareSize, 'a');
  EXPECT_EQ(ParseSMBUrl(longPath.c_str(), user, password, domain, share, full), 0);
  std::string longUser = "smb://" + std::string(kSmbCredentialSize, 'u') + ":p@h/s/f";
  EXPECT_EQ(ParseSMBUrl(longUser.c_str(), user, password, domain, share, full), 0);
}

// Encrypts as the appliance does: AES-128-ECB, PKCS#7, key folded from the pass phrase.
std::string Protect(const std::string& plain, const char* passPhrase) {
  unsigned char* key = nullptr;
  EXPECT_TRUE(GetMysqlKeyBytes(passPhrase, 128, &key));
  std::vector<unsigned char> out(plain.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  free(key);
  return EncodeBase64(std::string(reinterpret_cast<char*>(out.data()), n1 + n2));
}

TEST_F(SambaTest, ProtectedPasswordIsDecryptedAndItsSlashesDoNotEndTheHost) {
  SetNameValue("-aespassphrase", "phrase");
  // Find a secret whose Base64 form holds a "/", the case that would cut the URL early.
  std::string secret, value;
  for (int i = 0; i < 200 && value.find('/') == std::string::npos; ++i) {
    secret = "s3cret-" + std::to_string(i);
    value = Protect(secret, "phrase");
  }
  ASSERT_NE(value.find('/'), std::string::npos);
  std::string url = "smb://CORP;svc:!ENC!" + value + "!ENC!@files/dist/a.pkg";
  char user[kSmbCredentialSize], password[kSmbCredentialSize], domain[kSmbCredentialSize];
  char share[kSmbShareSize], full[kSmbShareSize];
  ASSERT_EQ(ParseSMBUrl(url.c_str(), user, password, domain, share, full), 1);
  EXPECT_STREQ(password, secret.c_str());
  EXPECT_STREQ(share, "\\\\files\\dist");
  EXPECT_STREQ(full, "\\\\files\\dist/a.pkg");
  EXPECT_EQ(UrlForLog(url.c_str()), "smb://CORP;svc:xxxxxx@files/dist/a.pkg");
}

TEST_F(SambaTest, DotDotSegmentsAreRefused) {
  for (const char* p : {"/..", "/../etc/passwd", "/a/../../b", "/a/.."}) {
    std::string full = std::string("\\\\h\\s") + p;
    std::string path;
    EXPECT_FALSE(SMBPathInShare("\\\\h\\s", full.c_str(), &path)) << p;
  }
  std::string path;
  EXPECT_TRUE(SMBPathInShare("\\\\h\\s", "\\\\h\\s/a..b/..c/.d", &path));
  EXPECT_EQ(path, "/a..b/..c/.d");

  InstallFakeMount();
  uint32_t code = 0;
  std::string dest = testutil::Root() + "/out";
  EXPECT_EQ(DownloadSMBFile("smb://u:p@h/s/../../etc/passwd", dest.c_str(), &code), 0);
  EXPECT_EQ(code, 99u);
  EXPECT_EQ(UploadSMBFile("smb://u:p@h/s/a/../../x", logPath_.c_str(), &code), 0);
  EXPECT_EQ(Record(), "");  // refused before anything was mounted
}

TEST_F(SambaTest, MountPassesCredentialsInAPrivateFileOnly) {
  InstallFakeMount();
  char mountPoint[kSmbMountPointSize] = "";
  ASSERT_EQ(MountSMBShare("\\\\files\\dist", "svc", "pa ss,word", "CORP", mountPoint), 1);
  std::string rec = Record();
  EXPECT_NE(rec.find("arg:-t\narg:cifs\narg:-o\narg:credentials="), std::string::npos) << rec;
  EXPECT_NE(rec.find(",uid=0,gid=0,file_mode=0600,dir_mode=0700"), std::string::npos) << rec;
  EXPECT_NE(rec.find("arg://files/dist\narg:" + std::string(mountPoint) + "\n"), std::string::npos)
      << rec;
  EXPECT_NE(rec.find("mode:600\nusername=svc\npassword=pa ss,word\ndomain=CORP\n"),
            std::string::npos)
      << rec;
  // The password reached neither an argument nor the log; the credentials file is gone.
  EXPECT_EQ(rec.find("arg:pa ss"), std::string::npos);
  EXPECT_EQ(rec.find("arg:" + std::string("svc")), std::string::npos);
  EXPECT_EQ(Log().find("pa ss,word"), std::string::npos);
  size_t at = rec.find("credpath:");
  ASSERT_NE(at, std::string::npos);
  std::string credPath = rec.substr(at + 9, rec.find('\n', at) - at - 9);
  EXPECT_FALSE(access(credPath.c_str(), F_OK) == 0);
  struct stat st;
  ASSERT_EQ(stat(mountPoint, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(UnMountSMBShare(mountPoint), 1);
  EXPECT_NE(stat(mountPoint, &st), 0);
}

TEST_F(SambaTest, MountWithoutDomainLeavesItOut) {
  InstallFakeMount();
  char mountPoint[kSmbMountPointSize] = "";
  ASSERT_EQ(MountSMBShare("\\\\h\\s", "u", "p", ".", mountPoint), 1);
  EXPECT_NE(Record().find("username=u\npassword=p\ncredpath:"), std::string::npos);
  UnMountSMBShare(mountPoint);
}

TEST_F(SambaTest, FailedMountIsLoggedAndCleanedUp) {
  InstallFakeMount();
  setenv("FAKE_MOUNT_EXIT", "32", 1);
  char mountPoint[kSmbMountPointSize] = "";
  EXPECT_EQ(MountSMBShare("\\\\h\\s", "u", "p", "", mountPoint), 0);
  EXPECT_NE(Log().find("Mount command failed - fake mount says no"), std::string::npos);
  EXPECT_STREQ(mountPoint, "");
  // The failed unmount leaves the directory (here a plain directory) in place.
  char dir[] = "/tmp/mntPtTestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_EQ(UnMountSMBShare(dir), 0);
  EXPECT_NE(Log().find("command failed - fake mount says no, share may be left mounted on"),
            std::string::npos);
  EXPECT_EQ(rmdir(dir), 0);
  EXPECT_EQ(UnMountSMBShare(nullptr), 0);

  uint32_t code = 0;
  std::string dest = testutil::Root() + "/out";
  EXPECT_EQ(DownloadSMBFile("smb://u:p@h/s/f", dest.c_str(), &code), 0);
  EXPECT_EQ(code, 1026u);
  EXPECT_EQ(UploadSMBFile("smb://u:p@h/s/f", logPath_.c_str(), &code), 0);
  EXPECT_EQ(code, 1026u);
  // DownloadFile and YCopyFile hand the mount failure on instead of a bare 99.
  EXPECT_EQ(DownloadFile("smb://u:p@h/s/f", dest.c_str(), &code, 0), 0);
  EXPECT_EQ(code, 1026u);
  EXPECT_EQ(YCopyFile(logPath_.c_str(), "smb://u:p@h/s/f", 0, &code, 0), 0);
  EXPECT_EQ(code, 1026u);
}

// The action sees the mounted share; the unmount follows it, and no action runs without a mount.
TEST_F(SambaTest, WithMountedShareRunsTheActionBetweenMountAndUnmount) {
  InstallFakeMount();
  Location share;
  ASSERT_TRUE(ParseLocation("smb://u:p@h/s/dir/f", &share));
  std::string seen;
  std::string recordAtAction;
  ASSERT_TRUE(WithMountedShare(share, [&](const std::string& mountPoint) {
    seen = mountPoint;
    recordAtAction = Record();
  }));
  ASSERT_EQ(seen.rfind("/tmp/mntPt", 0), 0u) << seen;
  EXPECT_NE(recordAtAction.find("arg://h/s\narg:" + seen + "\n"), std::string::npos);
  // The unmount (`umount <mount point>`) came after the action, and it alone.
  EXPECT_EQ(Record().substr(recordAtAction.size()), "arg:" + seen + "\n");
  EXPECT_FALSE(access(seen.c_str(), F_OK) == 0) << "mount point removed";

  setenv("FAKE_MOUNT_EXIT", "32", 1);
  bool ran = false;
  EXPECT_FALSE(WithMountedShare(share, [&](const std::string&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(SambaTest, MountRefusesMissingOrUnsafeCredentials) {
  InstallFakeMount();
  char mp[kSmbMountPointSize];
  struct Case {
    const char* share;
    const char* user;
    const char* password;
    const char* domain;
  } cases[] = {
      {"\\\\h\\s", "", "p", "."},
      {"\\\\h\\s", "u", "", "."},
      {"", "u", "p", "."},
      {"\\\\h\\s", "u,sec=none", "p", "."},
      {"\\\\h\\s", "u", "p", "D,ro=0"},
      {"\\\\h\\s", "u\npassword=x", "p", "."},
      {"\\\\h\\s", "u", "p\nuser=x", "."},
      {"\\\\h", "u", "p", "."},
      {"\\\\h\\s\\t", "u", "p", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MountSMBShare(c.share, c.user, c.password, c.domain, mp), 0) << c.user;
  }
  EXPECT_EQ(MountSMBShare(nullptr, "u", "p", ".", mp), 0);
  EXPECT_EQ(Record(), "");
  EXPECT_NE(Log().find("invalid argument"), std::string::npos);
  // A URL without credentials fails at the mount.
  uint32_t code = 0;
  EXPECT_EQ(DownloadSMBFile("smb://h/s/f", (testutil::Root() + "/o").c_str(), &code), 0);
  EXPECT_EQ(code, 1026u);
}

TEST_F(SambaTest, CopyFile) {
  std::string a = testutil::Root() + "/a", b = testutil::Root() + "/b";
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  testutil::WriteFile(a, data);
  testutil::WriteFile(b, std::string(500000, 'x'));  // longer: must be cut to the source
  ASSERT_EQ(CopyFile(a.c_str(), b.c_str()), 1);
  EXPECT_EQ(testutil::ReadFile(b), data);

  // Onto itself, directly or through a link: left as it is.
  ASSERT_EQ(CopyFile(a.c_str(), a.c_str()), 1);
  std::string link = testutil::Root() + "/link";
  ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
  ASSERT_EQ(CopyFile(link.c_str(), a.c_str()), 1);
  EXPECT_EQ(testutil::ReadFile(a), data);

  std::string empty = testutil::Root() + "/empty", e2 = testutil::Root() + "/e2";
  testutil::WriteFile(empty, "");
  ASSERT_EQ(CopyFile(empty.c_str(), e2.c_str()), 1);
  EXPECT_EQ(testutil::ReadFile(e2), "");

  // A failed write is a failure, and errno says why.
  errno = 0;
  EXPECT_EQ(CopyFile(a.c_str(), "/dev/full"), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(CopyFile((a + ".missing").c_str(), b.c_str()), 0);
  EXPECT_NE(Log().find("Failed to open source file"), std::string::npos);
  EXPECT_EQ(CopyFile(a.c_str(), (testutil::Root() + "/no/such/dir/x").c_str()), 0);
  EXPECT_NE(Log().find("Failed to open destination file dest"), std::string::npos);

  uint32_t code = 0;
  EXPECT_EQ(YCopyFile(a.c_str(), e2.c_str(), 0, &code, 0), 1);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(YCopyFile(a.c_str(), "/dev/full", 0, &code, 0), 0);
  EXPECT_EQ(code, 99u);
}

}  // namespace
