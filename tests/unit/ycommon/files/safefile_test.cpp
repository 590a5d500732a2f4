#include "files/safefile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/handles.h"
#include "base/ownfile.h"
#include "test_util.h"

namespace {

using testutil::ReadFile;
using testutil::Root;
using testutil::WriteFile;

std::string List(const std::string& dir) {
  return testutil::RunCapture("ls -A '" + dir + "'");
}

// A folder of the test's own (the test root also holds the log).
std::string Folder() {
  const std::string dir = Root() + "/d";
  std::filesystem::create_directories(dir);
  return dir;
}

struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t m) : old(umask(m)) {}
  ~UmaskGuard() { umask(old); }
};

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
  EXPECT_EQ(List(Root()), "list\n");
  EXPECT_FALSE(SafeReplaceFile((Root() + "/missing/dir/f").c_str(), "x", 0600, "test"));
}

// Each way of opening replaces the target whole, in pieces, with exactly the mode asked for
// (the umask does not cut it) and leaves nothing else in the folder.
TEST(FileReplacer, EveryOpeningReplacesWholeWithExactMode) {
  const std::string longName(255, 'n');
  struct Case {
    const char* name;
    std::string file;
    std::function<bool(FileReplacer&, const std::string&)> open;
  };
  const std::vector<Case> cases = {
      {"fresh temporary", "f",
       [](FileReplacer& r, const std::string& t) { return r.Open(t.c_str(), 0640, "test"); }},
      {"fresh temporary, longest name", longName,
       [](FileReplacer& r, const std::string& t) { return r.Open(t.c_str(), 0640, "test"); }},
      {"fixed temporary", "f",
       [](FileReplacer& r, const std::string& t) {
         return r.OpenVia(t.c_str(), (t + ".tmp").c_str(), 0640, "test");
       }},
      {"partial file", "f",
       [](FileReplacer& r, const std::string& t) {
         return r.Continue(t.c_str(), (t + ".part").c_str(), 0640, "test");
       }},
      {"inside a folder descriptor", "f",
       [](FileReplacer& r, const std::string&) {
         Fd dir(open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         return r.OpenAt(dir.get(), "f", 0640, "test");
       }},
  };
  UmaskGuard mask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Folder() + "/" + c.file;
    WriteFile(target, "old\n");
    FileReplacer out;
    ASSERT_TRUE(c.open(out, target));
    EXPECT_EQ(ReadFile(target), "old\n");
    ASSERT_TRUE(out.Write("new "));
    ASSERT_TRUE(out.Write("content\n"));
    ASSERT_TRUE(out.Commit());
    EXPECT_EQ(ReadFile(target), "new content\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(List(Folder()), c.file + "\n");
    std::filesystem::remove(target);
  }
}

// Every failure returns false, keeps the old target byte for byte and removes the temporary
// file: nothing but the set-up is left in the folder.
TEST(FileReplacer, FailuresKeepTheTargetAndLeaveNoTemporaryFile) {
  const std::string dir = Root() + "/d";
  const std::string target = dir + "/f";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::function<bool()> replace;
    const char* listing;  // the folder afterwards
  };
  const auto oneShot = [&] { return SafeReplaceFile(target.c_str(), "new\n", 0644, "test"); };
  const std::vector<Case> cases = {
      {"a folder where the target is", [&] { std::filesystem::create_directory(target); }, oneShot,
       "f\n"},
      {"a FIFO where the target is", [&] { mkfifo(target.c_str(), 0600); }, oneShot, "f\n"},
      {"a full disk (file size limit)", [&] { WriteFile(target, "old\n"); },
       [&] {
         return testutil::InChildWithFileSizeLimit(4096, [&] {
                  return SafeReplaceFile(target.c_str(), std::string(100000, 'x'), 0644, "test") ||
                         errno != EFBIG;
                }) != 0;
       },
       "f\n"},
      {"a fixed temporary name that cannot be removed",
       [&] {
         WriteFile(target, "old\n");
         std::filesystem::create_directories(target + ".tmp/x");
       },
       [&] {
         return SafeReplaceFileVia(target.c_str(), (target + ".tmp").c_str(), "n", 0644, "t");
       },
       "f\nf.tmp\n"},
      {"a temporary name in another folder", [&] { WriteFile(target, "old\n"); },
       [&] {
         return SafeReplaceFileVia(target.c_str(), (Root() + "/f.tmp").c_str(), "n", 0644, "t");
       },
       "f\n"},
      {"a replacement dropped unfinished", [&] { WriteFile(target, "old\n"); },
       [&] {
         FileReplacer out;
         return !out.Open(target.c_str(), 0644, "test") || !out.Write("new\n");
       },
       "f\n"},
      {"a commit after an abandon", [&] { WriteFile(target, "old\n"); },
       [&] {
         FileReplacer out;
         if (!out.Open(target.c_str(), 0644, "test") || !out.Write("new\n")) return true;
         out.Abandon();
         return out.Commit() || out.Write("x");
       },
       "f\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    c.setUp();
    const std::string before = std::filesystem::is_regular_file(target) ? ReadFile(target) : "";
    EXPECT_FALSE(c.replace());
    EXPECT_EQ(List(dir), c.listing);
    if (std::filesystem::is_regular_file(target)) {
      EXPECT_EQ(ReadFile(target), before);
    }
  }
}

// A link planted at a fixed temporary name or at a partial file is removed and reported, never
// written through; a kept partial file is resumed.
TEST(FileReplacer, TemporaryNamesAreNeverFollowedAndPartialFilesResume) {
  const std::string outside = Folder() + "/outside";
  const std::string target = Folder() + "/f";
  WriteFile(outside, "secret\n");
  ASSERT_EQ(symlink(outside.c_str(), (target + ".tmp").c_str()), 0);
  EXPECT_TRUE(SafeReplaceFileVia(target.c_str(), (target + ".tmp").c_str(), "via\n", 0644, "t"));
  EXPECT_EQ(ReadFile(target), "via\n");

  ASSERT_EQ(symlink(outside.c_str(), (target + ".part").c_str()), 0);
  {
    FileReplacer part;
    ASSERT_TRUE(part.Continue(target.c_str(), (target + ".part").c_str(), 0644, "test"));
    ASSERT_TRUE(part.Write("ab"));
    part.Keep();
  }
  EXPECT_EQ(ReadFile(target + ".part"), "ab");
  FileReplacer part;
  ASSERT_TRUE(part.Continue(target.c_str(), (target + ".part").c_str(), 0644, "test"));
  ASSERT_TRUE(part.Write("cd"));
  ASSERT_TRUE(part.Commit());
  EXPECT_EQ(ReadFile(target), "abcd");
  EXPECT_EQ(ReadFile(outside), "secret\n");
  EXPECT_EQ(List(Folder()), "f\noutside\n");
}

// --- Files in folders others can write to ----------------------------------------------------

constexpr uid_t kNobody = 65534;

// The agent's own file is kept and appended to; a renewal starts it afresh as a new file; a
// replacement through OpenShared puts a folder at the target away instead of refusing it.
TEST(SafeFile, OwnFilesAreKeptAndSharedReplacementsPassFolders) {
  const std::string at = Folder() + "/list";
  ASSERT_TRUE(SafeAppendOwnFile(at.c_str(), "1 0\n", 0644, "test"));
  ASSERT_TRUE(SafeAppendOwnFile(at.c_str(), "2 0\n", 0644, "test"));
  EXPECT_EQ(ReadFile(at), "1 0\n2 0\n");
  struct stat before, after;
  ASSERT_EQ(stat(at.c_str(), &before), 0);
  std::string note;
  Fd fd(OpenOwnFile(at.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0644, &note));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(note, "");
  ASSERT_EQ(stat(at.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(at), "");

  const std::string target = Folder() + "/INVENTORY_FREQUENCY";
  std::filesystem::create_directories(target + "/inside");
  EXPECT_FALSE(SafeReplaceFile(target.c_str(), "7\n", 0644, "test"));  // an own folder: refused
  EXPECT_TRUE(SafeReplaceOwnFile(target.c_str(), "7\n", 0644, "test"));
  EXPECT_EQ(ReadFile(target), "7\n");
}

// ybotlogs/ and the like: only a folder of the effective uid that nobody else may write is used.
TEST(SafeFile, OwnFoldersReplaceLinksAndForeignFolders) {
  const std::string outside = Root() + "/elsewhere";
  const std::string at = Folder() + "/ybotlogs";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"nothing", [] {}},
      {"a link", [&] { ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0); }},
      {"another user's folder",
       [&] {
         mkdir(at.c_str(), 0755);
         ASSERT_EQ(chown(at.c_str(), kNobody, kNobody), 0);
       }},
      {"a folder others may write", [&] { mkdir(at.c_str(), 0777), chmod(at.c_str(), 0777); }},
      {"a file", [&] { WriteFile(at, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(at);
    c.make();
    ASSERT_TRUE(SafeOwnFolder((at + "/").c_str(), 0755, "test"));
    struct stat st;
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
}

}  // namespace
