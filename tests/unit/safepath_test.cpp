#include "safepath.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs.h"
#include "handles.h"
#include "test_util.h"

namespace {

constexpr uid_t kNobody = 65534;

// A folder below the test's root with the given owner and mode (the root itself is root's 0700).
std::string Folder(const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0) {
  std::string path = testutil::Root() + "/" + name;
  EXPECT_TRUE(mkdir_p(path.c_str()));
  EXPECT_EQ(chown(path.c_str(), owner, group), 0);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  return path;
}

TEST(SafePath, OnlyFoldersNoOneButRootCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of other users need root";
  const std::string root = testutil::Root();
  Folder("own", 0755);
  Folder("own/group", 0775, 0, 0);
  Folder("own/staff", 0775, 0, 50);
  Folder("theirs", 0755, kNobody, kNobody);
  Folder("theirs/inner", 0755);
  Folder("open", 0777);
  Folder("open/inner", 0755);
  Folder("sticky", 01777);
  Folder("sticky/inner", 0755);
  Folder("sticky/drop", 0755, kNobody, kNobody);
  ASSERT_EQ(symlink((root + "/own").c_str(), (root + "/sticky/rootlink").c_str()), 0);
  ASSERT_EQ(symlink((root + "/own").c_str(), (root + "/sticky/theirlink").c_str()), 0);
  ASSERT_EQ(lchown((root + "/sticky/theirlink").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(symlink("../sticky/inner", (root + "/own/relative").c_str()), 0);
  struct Case {
    const char* path;
    bool safe;
    const char* why;  // the start of the reason, after the root
  } cases[] = {
      {"/own", true, ""},
      {"/own/not/there/yet", true, ""},  // root makes it below its own folder
      {"/own/group", true, ""},          // only root's group may write
      {"/own/staff", false, "/own/staff is writable by others (mode 0775)"},
      {"/theirs", false, "/theirs belongs to uid 65534"},
      {"/theirs/inner", false, "/theirs belongs to uid 65534"},  // they can rename it away
      {"/open/inner", false, "/open is writable by others"},
      {"/sticky", false, "/sticky is writable by others (mode 1777)"},
      {"/sticky/missing", false, "/sticky is writable by others (mode 1777)"},
      {"/sticky/inner", true, ""},
      {"/sticky/drop", false, "/sticky/drop belongs to uid 65534"},
      {"/sticky/rootlink", true, ""},
      {"/sticky/theirlink", false, "/sticky/theirlink is a link of uid 65534, not followed"},
      {"/own/relative", true, ""},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(IsRootOnlyFolder(root + c.path, &why), c.safe) << c.path << ": " << why;
    if (!c.safe) {
      EXPECT_EQ(why.rfind(root + c.why, 0), 0u) << c.path << ": " << why;
    }
  }
  std::string why;
  EXPECT_FALSE(IsRootOnlyFolder("relative/path", &why));
}

TEST(SafePath, OpensTheFolderItChecked) {
  const std::string root = testutil::Root();
  ASSERT_TRUE(mkdir_p((root + "/a/b").c_str()));
  ASSERT_EQ(symlink("a/b", (root + "/link").c_str()), 0);
  std::string why;
  Fd fd(OpenFolderWalked(root + "/link", &why));
  struct stat opened, real;
  ASSERT_TRUE(fd.valid()) << why;
  ASSERT_EQ(fstat(fd.get(), &opened), 0);
  ASSERT_EQ(stat((root + "/a/b").c_str(), &real), 0);
  EXPECT_EQ(opened.st_ino, real.st_ino);
  EXPECT_FALSE(Fd(OpenFolderWalked(root + "/missing", &why)).valid());
  EXPECT_EQ(errno, ENOENT);
  testutil::WriteFile(root + "/file", "x");
  EXPECT_FALSE(Fd(OpenFolderWalked(root + "/file/below", &why)).valid());
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
