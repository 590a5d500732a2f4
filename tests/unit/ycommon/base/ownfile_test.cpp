#include "base/ownfile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/handles.h"
#include "test_util.h"

namespace {

using testutil::ReadFile;
using testutil::Root;
using testutil::WriteFile;

constexpr uid_t kNobody = 65534;

// What a local user may plant at a name the agent owns in a shared folder, and how the agent
// describes it when it puts it away.
struct Plant {
  const char* what;
  std::function<void(const std::string& at, const std::string& outside)> make;
  const char* description;  // the start of what OpenOwnFile reports
};

const std::vector<Plant>& Plants() {
  static const std::vector<Plant> plants = {
      {"a link",
       [](const std::string& at, const std::string& out) {
         ASSERT_EQ(symlink(out.c_str(), at.c_str()), 0);
       },
       "a link"},
      {"a hard link to a file of root's",
       [](const std::string& at, const std::string& out) {
         ASSERT_EQ(link(out.c_str(), at.c_str()), 0);
       },
       "a file with 2 names"},
      {"another user's file",
       [](const std::string& at, const std::string&) {
         WriteFile(at, "1009 0\n");
         ASSERT_EQ(chown(at.c_str(), kNobody, kNobody), 0);
       },
       "a file of uid 65534"},
      {"a file others may write",
       [](const std::string& at, const std::string&) {
         WriteFile(at, "1009 0\n");
         chmod(at.c_str(), 0666);
       },
       "a file others may write (mode 0666)"},
      {"a FIFO", [](const std::string& at, const std::string&) { mkfifo(at.c_str(), 0666); },
       "a FIFO"},
      {"an empty folder",
       [](const std::string& at, const std::string&) {
         mkdir(at.c_str(), 0777);
         ASSERT_EQ(chown(at.c_str(), kNobody, kNobody), 0);
       },
       "a folder of uid 65534"},
      {"a folder with files in it",
       [](const std::string& at, const std::string&) {
         std::filesystem::create_directories(at + "/inside");
       },
       "a folder of uid 0 (moved aside to f.refused."},
  };
  return plants;
}

// Whatever stands at the name is never opened: appending puts it away and makes the agent's own
// file anew, renewing (O_TRUNC) does the same through a fresh file renamed over the name, and a
// reader finds nothing. The file outside keeps its bytes in every case.
TEST(OwnFile, AnythingButTheAgentsOwnFileIsPutAwayAndMadeAnew) {
  const std::string dir = Root() + "/shared";
  const std::string at = dir + "/f";
  const std::string outside = Root() + "/outside";
  struct Opening {
    const char* how;
    int flags;
    const char* after;  // what the file holds afterwards ("" for a reader: nothing there)
  } openings[] = {{"append", O_WRONLY | O_APPEND | O_CREAT, "line\n"},
                  {"renew", O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, "line\n"},
                  {"read", O_RDONLY, nullptr}};
  for (const Plant& plant : Plants()) {
    for (const Opening& o : openings) {
      SCOPED_TRACE(std::string(plant.what) + ", " + o.how);
      std::filesystem::remove_all(dir);
      ASSERT_EQ(mkdir(dir.c_str(), 01777), 0);
      chmod(dir.c_str(), 01777);
      WriteFile(outside, "root:secret\n");
      plant.make(at, outside);
      std::string note;
      Fd fd(OpenOwnFile(at.c_str(), o.flags, 0644, &note));
      EXPECT_EQ(note.rfind(plant.description, 0), 0u) << note;
      EXPECT_EQ(ReadFile(outside), "root:secret\n");
      if (!o.after) {
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at)));
        continue;
      }
      ASSERT_TRUE(fd.valid()) << strerror(errno);
      ASSERT_EQ(write(fd.get(), "line\n", 5), 5);
      struct stat st;
      ASSERT_EQ(lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(IsOwnFile(st));
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(ReadFile(at), o.after);
      // Only the agent's file and, for a folder with files, that folder moved aside remain.
      size_t entries = std::distance(std::filesystem::directory_iterator(dir), {});
      EXPECT_EQ(entries,
                std::string(plant.description).find("moved aside") == std::string::npos ? 1u : 2u);
    }
  }
}

// A process that may not write to the folder (the alert, run as a user, opening the agent's log)
// leaves another's file where it is, and says nothing went away.
TEST(OwnFile, AFileThatCannotBeReplacedIsLeftAndNotReportedAsRemoved) {
  // Outside the test's private root, which only root may enter.
  char made[] = "/tmp/veq-roots.XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  const std::string at = dir + "/YAgent.log";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  WriteFile(at, "root's line\n");
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string note = "unset";
    int fd = OpenOwnFile(at.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644, &note);
    _exit(fd < 0 && errno == EACCES && note.empty() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(at), "root's line\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
