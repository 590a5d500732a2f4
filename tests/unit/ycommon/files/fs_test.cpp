#include "files/fs.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/lock.h"
#include "files/dirs.h"
#include "test_util.h"

namespace {

using testutil::ReadFile;
using testutil::Root;
using testutil::WriteFile;

TEST(Locks, NullHandleFailsWithoutBlocking) {
  EXPECT_FALSE(AcquireLock(nullptr));
  EXPECT_FALSE(ReleaseLock(nullptr));
  EXPECT_FALSE(DestroyLock(nullptr));
  Lock* lock = CreateLock("test");
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(AcquireLock(lock));
  EXPECT_TRUE(ReleaseLock(lock));
  {
    ScopedLock held(lock);
    EXPECT_TRUE(held.held());
  }
  EXPECT_TRUE(AcquireLock(lock));  // the scope released it
  EXPECT_TRUE(ReleaseLock(lock));
  EXPECT_TRUE(DestroyLock(lock));
}

TEST(Paths, QueriesAndDirname) {
  std::string file = Root() + "/f";
  WriteFile(file, "12345");
  int64_t size = 0;
  EXPECT_TRUE(FileSize(file.c_str(), &size));
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(dir_exists(Root().c_str()));
  EXPECT_TRUE(dir_exists((Root() + "/").c_str()));
  EXPECT_FALSE(dir_exists(file.c_str()));
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("x"));
  EXPECT_FALSE(IsAbsolutePath(nullptr));

  char dir[16];
  EXPECT_FALSE(Dirname(dir, sizeof dir, "/file"));
  EXPECT_FALSE(Dirname(dir, sizeof dir, "file"));
  ASSERT_TRUE(Dirname(dir, sizeof dir, "/one/two"));
  EXPECT_STREQ(dir, "/one");
  EXPECT_FALSE(Dirname(dir, 4, "/one/two"));  // does not fit: refused, not cut

  EXPECT_TRUE(Touch(file.c_str()));
  EXPECT_TRUE(FileSize(file.c_str(), &size));
  EXPECT_EQ(size, 0);
}

TEST(Directories, CreateWithParents) {
  umask(022);
  std::string deep = Root() + "/a/b/c/d";
  ASSERT_TRUE(CreateDirAndFullPath(deep.c_str(), nullptr));
  struct stat st;
  for (const char* level : {"/a", "/a/b", "/a/b/c", "/a/b/c/d"}) {
    ASSERT_EQ(stat((Root() + level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << level;
  }
  EXPECT_TRUE(CreateDir(deep.c_str(), nullptr));  // existing counts as success
  EXPECT_TRUE(mkdir_p((Root() + "/x/y/z/").c_str()));
  EXPECT_TRUE(dir_exists((Root() + "/x/y/z").c_str()));
  EXPECT_FALSE(mkdir_p("relative/path"));

  int error = 0;
  std::string file = Root() + "/plain";
  WriteFile(file, "x");
  EXPECT_FALSE(CreateDir((file + "/sub").c_str(), &error));
  EXPECT_EQ(error, ENOTDIR);
  // A regular file where a directory should be is a failure, at the end or along the way.
  EXPECT_FALSE(mkdir_p(file.c_str()));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(mkdir_p((file + "/").c_str()));
  EXPECT_FALSE(mkdir_p((file + "/sub/deeper").c_str()));
  EXPECT_EQ(ReadFile(file), "x");
}

TEST(Directories, OverlongPathsAreRefusedNotCut) {
  // Cut to its buffer, this path would name Root()/a, an existing directory.
  std::string longPath = Root() + "/a/" + std::string(5000, 'x');
  ASSERT_TRUE(CreateDirAndFullPath((Root() + "/a").c_str(), nullptr));
  int error = 0;
  EXPECT_FALSE(CreateDirAndFullPath(longPath.c_str(), &error));
  EXPECT_EQ(error, ENAMETOOLONG);
  EXPECT_FALSE(mkdir_p(longPath.c_str()));
  EXPECT_FALSE(DeleteFileAndFolders(longPath.c_str()));
  EXPECT_FALSE(DeleteFolderRecursive(longPath.c_str()));
  EXPECT_TRUE(dir_exists((Root() + "/a").c_str()));

  char buffer[64] = "relative-name-that-will-not-fit-after-expansion";
  EXPECT_FALSE(ExpandFilePath(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "relative-name-that-will-not-fit-after-expansion");
}

TEST(Deletion, FileAndEmptiedFolders) {
  std::string outer = Root() + "/outer";
  ASSERT_TRUE(CreateDirAndFullPath((outer + "/inner").c_str(), nullptr));
  WriteFile(outer + "/keep", "k");
  WriteFile(outer + "/inner/only", "o");
  EXPECT_TRUE(DeleteFileAndFolders((outer + "/inner/only").c_str()));
  EXPECT_FALSE(FileExists((outer + "/inner").c_str()));
  EXPECT_TRUE(FileExists((outer + "/keep").c_str()));
  EXPECT_FALSE(DeleteFileAndFolders(nullptr));
}

TEST(Deletion, RecursiveKeepsOrRemovesTheTop) {
  std::string top = Root() + "/tree";
  ASSERT_TRUE(CreateDirAndFullPath((top + "/a/b").c_str(), nullptr));
  WriteFile(top + "/a/b/f", "f");
  WriteFile(top + "/g", "g");
  ASSERT_EQ(symlink("/etc/hostname", (top + "/a/link").c_str()), 0);
  EXPECT_TRUE(DeleteFolderContentsRecursive(top.c_str()));
  EXPECT_TRUE(dir_exists(top.c_str()));
  EXPECT_FALSE(FileExists((top + "/a").c_str()));
  EXPECT_TRUE(FileExists("/etc/hostname"));  // the link went, not its target
  EXPECT_TRUE(DeleteFolderRecursive(top.c_str()));
  EXPECT_FALSE(FileExists(top.c_str()));
  EXPECT_FALSE(DeleteFolderContentsRecursive(top.c_str()));
  EXPECT_FALSE(DeleteFileOrEmptyDir(top.c_str()));
}

TEST(Expansion, RelativePathsGoIntoTheDataDirectory) {
  struct Case {
    const char* in;
    bool expands;
  } cases[] = {
      {"veq.conf", true},
      {"/abs/file", false},
      {"smb://h/s/f", false},
      {"http://h/f", false},
      {"https://h/f", false},
      {"ftp://h/f", false},
      {"HTTP://h/f", false},
      // Any URL stays one, for the transfer to refuse when it knows no such scheme.
      {"sftp://h/f", false},
      {"x+y.z-1://h", false},
      {"dir:/f", true},
      {"1ab://h", true},
  };
  for (const Case& c : cases) {
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "%s", c.in);
    ASSERT_TRUE(ExpandFilePath(buffer, sizeof buffer));
    EXPECT_EQ(buffer, c.expands ? AppDataDir() + c.in : std::string(c.in));
  }
  char relative[64] = "f";
  ASSERT_TRUE(ExpandFilePathEx(relative, sizeof relative, false));
  EXPECT_STREQ(relative, "f");
}

}  // namespace
