#include "scripts/executionstate.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "base/lock.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "test_util.h"

namespace {

// How many of the next temporary-file names are made predictable ("<path>.AAAAAA"), so that a
// test can plant a link at the name the agent is about to use.
std::atomic<int> s_predictableNames{0};

}  // namespace

// The temporary names come from arc4random; this definition in the test program stands in front
// of the C library's and passes every call through unless a test asked for a predictable name.
extern "C" uint32_t arc4random(void) noexcept {
  if (s_predictableNames.load() > 0) {
    --s_predictableNames;
    return 0;
  }
  using Random = uint32_t (*)(void);
  static Random real = reinterpret_cast<Random>(dlsym(RTLD_NEXT, "arc4random"));
  return real ? real() : static_cast<uint32_t>(random());
}

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

class ExecState : public ::testing::Test {
 protected:
  void SetUp() override {
    g_TalvorLocalExecutionStateLock = CreateLock("TalvorLocalExecutionStateLock");
    path_ = AppDataDir() + "YLocalExecutionState.dat";
    LogInitEx(&g_ls, nullptr, "VEQAgent", 0, 0);
  }
  void TearDown() override {
    DestroyLock(g_TalvorLocalExecutionStateLock);
    g_TalvorLocalExecutionStateLock = nullptr;
    s_predictableNames = 0;
  }
  std::string path_;
};

YbotExecState Get(int32_t id) {
  YbotExecState out;
  EXPECT_EQ(GetLocalExecutionState(id, &out), 1) << id;
  return out;
}

bool AllZero(const YbotExecState& s) {
  static const YbotExecState zero = {};
  return memcmp(&s, &zero, sizeof s) == 0;
}

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value;
  memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST_F(ExecState, RecordLayoutByteForByte) {
  EXPECT_TRUE(AllZero(Get(7)));  // no file: an empty state, read successfully
  const int64_t t = 1714638600;
  ASSERT_EQ(SetNextExecutionTime(7, t, "3"), 1);
  std::string bytes = ReadFile(path_);
  ASSERT_EQ(bytes.size(), 88u);
  EXPECT_EQ(At<int32_t>(bytes, 0), 7);
  EXPECT_EQ(bytes[4], '3');
  EXPECT_EQ(bytes.substr(5, 75), std::string(75, '\0'));
  EXPECT_EQ(At<int64_t>(bytes, 80), t);

  ASSERT_EQ(SetNextExecutionTime(9, t + 60, "v2"), 1);
  std::string two = ReadFile(path_);
  ASSERT_EQ(two.size(), 176u);
  EXPECT_EQ(two.substr(0, 88), bytes);  // the first record is unchanged
  EXPECT_EQ(At<int32_t>(two, 88), 9);

  // An existing id keeps its position; next and version are replaced whole.
  ASSERT_EQ(SetNextExecutionTime(7, t + 120, "12.5"), 1);
  std::string replaced = ReadFile(path_);
  ASSERT_EQ(replaced.size(), 176u);
  EXPECT_EQ(At<int32_t>(replaced, 0), 7);
  EXPECT_EQ(replaced.substr(4, 64), std::string("12.5") + std::string(60, '\0'));
  EXPECT_EQ(At<int64_t>(replaced, 80), t + 120);
  EXPECT_EQ(replaced.substr(88), two.substr(88));
  YbotExecState s = Get(7);
  EXPECT_EQ(s.id, 7);
  EXPECT_STREQ(s.version, "12.5");
  EXPECT_EQ(s.next, t + 120);
  EXPECT_TRUE(AllZero(Get(8)));
}

// A version longer than a record holds is refused, never stored cut (a cut one would hand its
// time to another version); versions compare whole.
TEST_F(ExecState, LongVersionsAreRefused) {
  const std::string fits(63, 'a');
  ASSERT_EQ(SetNextExecutionTime(4, 1000, fits.c_str()), 1);
  const std::string before = ReadFile(path_);
  EXPECT_EQ(SetNextExecutionTime(4, 2000, (fits + "b").c_str()), 0);
  EXPECT_EQ(SetNextExecutionTime(5, 2000, std::string(255, 'v').c_str()), 0);
  EXPECT_EQ(ReadFile(path_), before);
  YbotExecState s = Get(4);
  EXPECT_EQ(ExecStateHasVersion(&s, fits.c_str()), 1);
  EXPECT_EQ(ExecStateHasVersion(&s, (fits + "b").c_str()), 0);
  EXPECT_EQ(ExecStateHasVersion(&s, fits.substr(0, 62).c_str()), 0);
  EXPECT_EQ(ExecStateHasVersion(&s, nullptr), 0);
  EXPECT_NE(ReadFile(UserDataDir() + "YAgent.log")
                .find("version of ybot [4] longer than 63 characters refused"),
            std::string::npos);
}

// A pass's changes go to disk in one rewrite: records keep their place and reserved value, new
// ones are appended, removals drop out, and a version too long for a record is left out alone.
TEST_F(ExecState, ChangesOfAPassAreStoredInOneRewrite) {
  ASSERT_EQ(SetNextExecutionTime(1, 100, "a"), 1);
  ASSERT_EQ(SetNextExecutionTime(2, 200, "b"), 1);
  ASSERT_EQ(SetNextExecutionTime(3, 300, "c"), 1);
  std::string bytes = ReadFile(path_);
  const int64_t reserved = 77;
  memcpy(&bytes[88 + 72], &reserved, sizeof reserved);
  WriteFile(path_, bytes);

  std::vector<ExecStateChange> changes = {{2, 250, "b2", false},
                                          {1, 0, "", true},
                                          {9, 900, "i", false},
                                          {8, 800, std::string(64, 'x'), false}};
  std::vector<int32_t> refused;
  ASSERT_EQ(StoreExecStateChanges(changes, &refused), 1);
  EXPECT_EQ(refused, std::vector<int32_t>{8});
  std::string after = ReadFile(path_);
  ASSERT_EQ(after.size(), 3 * 88u);
  EXPECT_EQ(At<int32_t>(after, 0), 2);
  EXPECT_STREQ(after.c_str() + 4, "b2");
  EXPECT_EQ(At<int64_t>(after, 72), reserved);
  EXPECT_EQ(At<int64_t>(after, 80), 250);
  EXPECT_EQ(after.substr(88, 88), bytes.substr(176, 88));
  EXPECT_EQ(At<int32_t>(after, 176), 9);
  EXPECT_EQ(At<int64_t>(after, 176 + 80), 900);

  ExecStateSnapshot snapshot;
  ASSERT_TRUE(snapshot.Load());
  ASSERT_NE(snapshot.Find(9), nullptr);
  EXPECT_EQ(snapshot.Find(9)->next, 900);
  EXPECT_EQ(snapshot.Find(1), nullptr);
}

// Whole records only: the tail of a 100-byte file is ignored and gone at the next rewrite; the
// reserved field is carried over as it was read.
TEST_F(ExecState, PartialRecordsAndReservedValues) {
  YbotExecState r = {};
  r.id = 5;
  snprintf(r.version, sizeof r.version, "1.0");
  r.reserved = 0x1122334455667788;
  r.next = 42;
  std::string bytes(reinterpret_cast<const char*>(&r), sizeof r);
  WriteFile(path_, bytes + std::string(12, '\x7f'));

  YbotExecState* records = nullptr;
  int32_t count = -1;
  ASSERT_EQ(LoadLocalExecutionState(&records, &count), 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(records[0].reserved, 0x1122334455667788);
  free(records);

  ASSERT_EQ(RemoveLocalExecutionState(99), 1);  // not present: rewritten unchanged
  EXPECT_EQ(ReadFile(path_), bytes);
  ASSERT_EQ(SetNextExecutionTime(6, 43, "2.0"), 1);
  std::string two = ReadFile(path_);
  ASSERT_EQ(two.size(), 176u);
  EXPECT_EQ(two.substr(0, 88), bytes);
  EXPECT_EQ(At<int64_t>(two, 88 + 72), 0);  // a new record's reserved field
  ASSERT_EQ(SetNextExecutionTime(5, 44, "1.1"), 1);
  EXPECT_EQ(At<int64_t>(ReadFile(path_), 72), 0x1122334455667788);
}

// Removing the last record leaves a file of length 0: that is an empty state, and storing a
// time afterwards works. So is a file shorter than one record.
TEST_F(ExecState, EmptyAndShortFilesAreAnEmptyState) {
  ASSERT_EQ(SetNextExecutionTime(3, 100, "1"), 1);
  ASSERT_EQ(RemoveLocalExecutionState(3), 1);
  EXPECT_EQ(ReadFile(path_).size(), 0u);
  EXPECT_TRUE(AllZero(Get(3)));
  ASSERT_EQ(SetNextExecutionTime(3, 200, "1"), 1);
  EXPECT_EQ(Get(3).next, 200);
  EXPECT_EQ(ReadFile(path_).size(), 88u);

  WriteFile(path_, std::string(50, '\x01'));
  EXPECT_TRUE(AllZero(Get(3)));
  ASSERT_EQ(SetNextExecutionTime(3, 300, "1"), 1);
  EXPECT_EQ(ReadFile(path_).size(), 88u);
}

TEST_F(ExecState, WriteSkipsOneIndexAndCopyCopiesEveryField) {
  YbotExecState r[3] = {};
  for (int i = 0; i < 3; ++i) {
    r[i].id = i + 1;
    r[i].next = 10 * (i + 1);
    r[i].reserved = i;
    snprintf(r[i].version, sizeof r[i].version, "v%d", i);
  }
  ASSERT_EQ(WriteLocalExecutionState(r, 3, 1), 1);
  YbotExecState* records = nullptr;
  int32_t count = 0;
  ASSERT_EQ(LoadLocalExecutionState(&records, &count), 1);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(memcmp(&records[0], &r[0], sizeof r[0]), 0);
  EXPECT_EQ(memcmp(&records[1], &r[2], sizeof r[2]), 0);
  free(records);

  YbotExecState copy;
  memset(&copy, 0x55, sizeof copy);
  CopyybotExecState(&r[2], &copy);
  EXPECT_EQ(copy.id, 3);
  EXPECT_EQ(copy.next, 30);
  EXPECT_EQ(copy.reserved, 2);
  EXPECT_EQ(std::string(copy.version, sizeof copy.version), "v2" + std::string(62, '\0'));
  CopyybotExecState(nullptr, &copy);
  CopyybotExecState(&r[0], nullptr);
  EXPECT_EQ(GetLocalExecutionState(1, nullptr), 0);
  EXPECT_EQ(SetNextExecutionTime(1, 1, nullptr), 0);
}

TEST_F(ExecState, WithoutTheLockNothingIsReadOrWritten) {
  DestroyLock(g_TalvorLocalExecutionStateLock);
  g_TalvorLocalExecutionStateLock = nullptr;
  YbotExecState out;
  EXPECT_EQ(GetLocalExecutionState(1, &out), 0);
  EXPECT_EQ(SetNextExecutionTime(1, 1, "1"), 0);
  EXPECT_EQ(RemoveLocalExecutionState(1), 0);
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);
}

// A link where the state file or its temporary file goes is never followed: the file it names
// stays as it was.
TEST_F(ExecState, LinksAreRefused) {
  std::string outside = testutil::Root() + "/outside";
  WriteFile(outside, "keep me");

  ASSERT_EQ(symlink(outside.c_str(), path_.c_str()), 0);
  YbotExecState out;
  EXPECT_EQ(GetLocalExecutionState(1, &out), 0);
  EXPECT_EQ(SetNextExecutionTime(1, 1, "1"), 0);
  EXPECT_EQ(ReadFile(outside), "keep me");
  ASSERT_EQ(unlink(path_.c_str()), 0);

  ASSERT_EQ(SetNextExecutionTime(1, 100, "1"), 1);
  std::string before = ReadFile(path_);
  std::string temp = path_ + ".AAAAAA";
  ASSERT_EQ(symlink(outside.c_str(), temp.c_str()), 0);
  // Every name tried is the planted link: the store fails and changes nothing.
  s_predictableNames = 1000;
  EXPECT_EQ(SetNextExecutionTime(1, 200, "1"), 0);
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(ReadFile(outside), "keep me");
  // The first name tried is the link: another name is taken and the link left alone.
  s_predictableNames = 1;
  EXPECT_EQ(SetNextExecutionTime(1, 300, "1"), 1);
  EXPECT_EQ(Get(1).next, 300);
  EXPECT_EQ(ReadFile(outside), "keep me");
  struct stat st;
  ASSERT_EQ(lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Temporary files that a crashed run left behind go at the next load (a link among them as a
// link); a temporary file of this run, possibly another writer's, stays.
TEST_F(ExecState, LeftoverTemporaryFilesOfEarlierRunsAreRemoved) {
  std::string outside = testutil::Root() + "/outside";
  WriteFile(outside, "keep me");
  const std::string oldFile = path_ + ".OLDabc", oldLink = path_ + ".OLDlnk";
  const std::string current = path_ + ".NEWabc", other = path_ + ".OLD";
  for (const std::string& f : {oldFile, current, other}) WriteFile(f, "x");
  ASSERT_EQ(symlink(outside.c_str(), oldLink.c_str()), 0);
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  for (const std::string& f : {oldFile, oldLink, other})
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << f;

  YbotExecState* records = nullptr;
  int32_t count = 0;
  ASSERT_EQ(LoadLocalExecutionState(&records, &count), 1);
  free(records);
  EXPECT_EQ(access(oldFile.c_str(), F_OK), -1);
  struct stat st;
  EXPECT_EQ(lstat(oldLink.c_str(), &st), -1);
  EXPECT_EQ(access(current.c_str(), F_OK), 0);
  EXPECT_EQ(access(other.c_str(), F_OK), 0);  // not a temporary file's name
  EXPECT_EQ(ReadFile(outside), "keep me");
}

// A writer killed at any point leaves the old state or the new one, never a torn file.
TEST_F(ExecState, KilledWritersAlwaysLeaveALoadableFile) {
  std::mt19937 random(1234);
  // Up to 20 ms: each write replaces the file through a synced temporary, which takes several
  // milliseconds under the sanitizers, and some rounds must get records in.
  std::uniform_int_distribution<int> delay(0, 20000);
  int loadedRecords = 0;
  for (int round = 0; round < 300; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each record's version names its time, so a torn record would show; rounds start at
      // different ids.
      for (int64_t n = round * 100001;; ++n)
        SetNextExecutionTime(static_cast<int32_t>(n % 5 + 1), n, ("v" + std::to_string(n)).c_str());
    }
    usleep(static_cast<useconds_t>(delay(random)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
      ASSERT_EQ(st.st_size % 88, 0) << round;
    }
    YbotExecState* records = nullptr;
    int32_t count = 0;
    ASSERT_EQ(LoadLocalExecutionState(&records, &count), 1) << round;
    ASSERT_LE(count, 5);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(records[i].id, records[i].next % 5 + 1);
      EXPECT_EQ(std::string(records[i].version), "v" + std::to_string(records[i].next));
    }
    loadedRecords += count;
    free(records);
  }
  EXPECT_GT(loadedRecords, 0);  // the writers did get records in
}

}  // namespace
