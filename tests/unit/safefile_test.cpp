#include "safefile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace {

using testutil::ReadFile;
using testutil::Root;
using testutil::WriteFile;

// A link planted where the agent keeps a file: the file it names stays unchanged byte for byte.
TEST(SafeFile, LinksAreRefusedByEveryOperation) {
  std::string outside = Root() + "/outside";
  std::string planted = Root() + "/planted";
  WriteFile(outside, "secret\n");
  ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);

  std::string text;
  EXPECT_FALSE(SafeReadFile(planted.c_str(), 1024, &text, "test"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(SafeAppendFile(planted.c_str(), "x\n", 0600, "test"));
  EXPECT_EQ(SafeOpen(planted.c_str(), O_WRONLY | O_TRUNC, 0, "test"), -1);
  EXPECT_EQ(ReadFile(outside), "secret\n");

  // Replacing swaps the link itself for a regular file; the outside file stays as it was.
  EXPECT_TRUE(SafeReplaceFile(planted.c_str(), "new\n", 0644, "test"));
  struct stat st;
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(planted), "new\n");
  EXPECT_EQ(ReadFile(outside), "secret\n");

  ASSERT_EQ(symlink(outside.c_str(), (Root() + "/gone").c_str()), 0);
  EXPECT_TRUE(SafeRemove((Root() + "/gone").c_str(), "test"));
  EXPECT_EQ(ReadFile(outside), "secret\n");
}

TEST(SafeFile, FifosAndOversizedFilesAreRefusedWithoutBlocking) {
  std::string fifo = Root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text;
  EXPECT_FALSE(SafeReadFile(fifo.c_str(), 1024, &text, "test"));
  EXPECT_EQ(errno, EINVAL);

  std::string big = Root() + "/big";
  WriteFile(big, std::string(2000, 'a'));
  EXPECT_FALSE(SafeReadFile(big.c_str(), 1999, &text, "test"));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_TRUE(SafeReadFile(big.c_str(), 2000, &text, "test"));
  EXPECT_EQ(text.size(), 2000u);
}

TEST(SafeFile, AppendCreatesAndReplaceLeavesNoTemporaryFile) {
  std::string path = Root() + "/list";
  EXPECT_TRUE(SafeAppendFile(path.c_str(), "1 0\n", 0600, "test"));
  EXPECT_TRUE(SafeAppendFile(path.c_str(), "2 1\n", 0600, "test"));
  EXPECT_EQ(ReadFile(path), "1 0\n2 1\n");
  EXPECT_TRUE(SafeReplaceFile(path.c_str(), "", 0600, "test"));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(testutil::RunCapture("ls -A '" + Root() + "'"), "list\n");
  EXPECT_FALSE(SafeReplaceFile((Root() + "/missing/dir/f").c_str(), "x", 0600, "test"));
}

}  // namespace
