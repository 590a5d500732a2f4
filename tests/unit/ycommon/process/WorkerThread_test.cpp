// ctest-labels: threaded
#include "process/WorkerThread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/ylog.h"
#include "test_util.h"

namespace {

// What the work items did, in the order they did it.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;

  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
    changed.notify_all();
  }
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, testutil::kWaitDeadline, [&] { return entries.size() >= count; });
    return entries;
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

Journal* g_journal = nullptr;

struct Job {
  std::string name;
  int result;
};

int RunJob(void* argument) {
  auto* job = static_cast<Job*>(argument);
  int result = job->result;  // the test may end (and drop `job`) as soon as the entry is in
  g_journal->Add("run " + job->name);
  return result;
}

int FinishJob(int result, void* argument) {
  auto* job = static_cast<Job*>(argument);
  g_journal->Add("done " + job->name + " " + std::to_string(result));
  return 1;
}

void DropJob(void* argument) {
  g_journal->Add("dropped " + static_cast<Job*>(argument)->name);
}

class WorkerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInitEx(&g_ls, (testutil::Root() + "/test.log").c_str(), "VEQAgent", 1, 0);
    g_journal = &journal_;
  }
  void TearDown() override {
    WorkerThreadStop();
    g_journal = nullptr;
  }
  Journal journal_;
};

TEST_F(WorkerThreadTest, RunsItemsInQueueOrderWithOptionalParts) {
  ASSERT_EQ(WorkerThreadStart(), 1);
  Job a{"a", 5}, b{"b", 6}, c{"c", 7}, d{"d", 8};
  ASSERT_EQ(WorkerThreadEnqueue(RunJob, &a, FinishJob), 1);
  ASSERT_EQ(WorkerThreadEnqueue(nullptr, &b, FinishJob), 1);  // completion only: result 0
  ASSERT_EQ(WorkerThreadEnqueue(RunJob, &c, nullptr), 1);     // function only
  ASSERT_EQ(WorkerThreadEnqueue(nullptr, &c, nullptr), 1);    // nothing to run: skipped
  ASSERT_EQ(WorkerThreadEnqueue(RunJob, &d, FinishJob), 1);
  std::vector<std::string> want = {"run a", "done a 5", "done b 0", "run c", "run d", "done d 8"};
  EXPECT_EQ(journal_.WaitFor(want.size()), want);
}

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, open = false;
};

int BlockUntilReleased(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  std::unique_lock<std::mutex> lock(gate->mutex);
  gate->entered = true;
  gate->cv.notify_all();
  gate->cv.wait_for(lock, testutil::kWaitDeadline, [&] { return gate->open; });
  g_journal->Add("blocker finished");
  return 0;
}

TEST_F(WorkerThreadTest, StopFinishesTheCurrentItemRunsQueuedCompletionsAndDropsTheRest) {
  ASSERT_EQ(WorkerThreadStart(), 1);
  Gate gate;
  Job late1{"late1", 1}, late2{"late2", 2};
  ASSERT_EQ(WorkerThreadEnqueue(BlockUntilReleased, &gate, nullptr), 1);
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.cv.wait_for(lock, testutil::kWaitDeadline, [&] { return gate.entered; });
  }
  ASSERT_EQ(WorkerThreadEnqueue(RunJob, &late1, FinishJob), 1);
  ASSERT_EQ(WorkerThreadEnqueueDroppable(RunJob, &late2, FinishJob, DropJob), 1);
  // A completion-only item (a deferred message-done) is owed to someone: it still runs.
  Job notice{"notice", 0};
  ASSERT_EQ(WorkerThreadEnqueue(nullptr, &notice, FinishJob), 1);

  std::thread stopper([] { EXPECT_EQ(WorkerThreadStop(), 1); });
  while (!g_WorkerThreadStopping) std::this_thread::yield();
  // Stopping: new work is refused, and the caller keeps its argument.
  EXPECT_EQ(WorkerThreadEnqueue(RunJob, &late1, FinishJob), 0);
  // With a drop hook the refused argument goes to the hook at once; the refusal is still told.
  EXPECT_EQ(WorkerThreadEnqueueDroppable(RunJob, &late1, FinishJob, DropJob), 0);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.cv.notify_all();
  stopper.join();
  EXPECT_FALSE(g_WorkerThreadStopping);
  std::vector<std::string> stopped = {"dropped late1", "blocker finished", "dropped late2",
                                      "done notice 0"};
  EXPECT_EQ(journal_.Snapshot(), stopped);

  // A fresh start does not resurrect what was dropped.
  ASSERT_EQ(WorkerThreadStart(), 1);
  Job next{"next", 3};
  ASSERT_EQ(WorkerThreadEnqueue(RunJob, &next, FinishJob), 1);
  std::vector<std::string> want = stopped;
  want.insert(want.end(), {"run next", "done next 3"});
  EXPECT_EQ(journal_.WaitFor(want.size()), want);
}

TEST_F(WorkerThreadTest, RefusesWorkWhileNotRunningAndStartsOnce) {
  Job a{"a", 1};
  EXPECT_EQ(WorkerThreadEnqueue(RunJob, &a, FinishJob), 0);
  EXPECT_EQ(WorkerThreadStop(), 1);  // stopping a stopped worker is harmless
  ASSERT_EQ(WorkerThreadStart(), 1);
  EXPECT_EQ(WorkerThreadStart(), 0) << "a second thread would race the first for items";
  WorkItem* item = nullptr;
  EXPECT_EQ(WorkerThreadDequeue(&item), 0);
  EXPECT_EQ(item, nullptr);
}

TEST_F(WorkerThreadTest, ItemsFromManyThreadsEachRunOnceInTheirThreadsOrder) {
  ASSERT_EQ(WorkerThreadStart(), 1);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<Job> jobs;
  jobs.reserve(kThreads * kEach);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      jobs.push_back({std::to_string(t) + ":" + std::to_string(i), 0});
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&jobs, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(WorkerThreadEnqueue(RunJob, &jobs[t * kEach + i], nullptr), 1);
    });
  }
  for (auto& p : producers) p.join();
  std::vector<std::string> seen = journal_.WaitFor(kThreads * kEach);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& entry : seen) {
    int t = entry[4] - '0';
    EXPECT_EQ(entry, "run " + std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

}  // namespace
