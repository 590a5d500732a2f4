#include "process/WorkerThread.h"

#include <pthread.h>
#include <stdlib.h>

#include <condition_variable>

#include "base/lock.h"
#include "base/ystring.h"
#include "log/ylog.h"

Lock* g_WorkerThreadLock = nullptr;
std::atomic<bool> g_WorkerThreadStopping{false};

namespace {

// Guarded by g_WorkerThreadLock.
WorkItem* s_head = nullptr;
WorkItem* s_tail = nullptr;
bool s_accepting = false;

// Main thread only.
pthread_t s_thread;
bool s_threadRunning = false;

// Signalled when an item is queued or a stop is requested; waited on with g_WorkerThreadLock.
std::condition_variable_any s_wake;

// Lets the condition variable wait on the agent's Lock. Only used after WorkerThreadStart has
// created the lock.
struct WorkerLockRef {
  void lock() { AcquireLock(g_WorkerThreadLock); }
  void unlock() { ReleaseLock(g_WorkerThreadLock); }
};

int Enqueue(WorkFunction function, void* argument, WorkCompletion completion, WorkDropped dropped);

// Takes the whole queue; the caller holds the lock.
WorkItem* TakeQueuedLocked() {
  WorkItem* head = s_head;
  s_head = s_tail = nullptr;
  return head;
}

// Ends the items left in a stopped queue: completion-only items run their completion, the
// others are dropped. Returns how many were dropped.
int FinishLeftItems(WorkItem* item) {
  int dropped = 0;
  while (item) {
    WorkItem* next = item->next;
    if (!item->function && item->completion) {
      item->completion(0, item->argument);
    } else {
      if (item->dropped) item->dropped(item->argument);
      ++dropped;
    }
    free(item);
    item = next;
  }
  return dropped;
}

int DropQueuedLocked() {
  int dropped = 0;
  for (WorkItem* item = TakeQueuedLocked(); item;) {
    WorkItem* next = item->next;
    if (item->dropped) item->dropped(item->argument);
    free(item);
    item = next;
    ++dropped;
  }
  return dropped;
}

}  // namespace

int WorkerThreadStart() {
  if (s_threadRunning) {
    YLOG(LOG_NORMAL, "WorkerThreadStart: the worker thread is already running");
    return 0;
  }
  if (!g_WorkerThreadLock) g_WorkerThreadLock = CreateLock("WorkerThreadLock");
  if (!g_WorkerThreadLock) {
    YLOG(LOG_NORMAL, "Unable to create worker thread");
    return 0;
  }
  {
    ScopedLock guard(g_WorkerThreadLock);
    DropQueuedLocked();
    g_WorkerThreadStopping = false;
    s_accepting = true;
  }
  int rc = pthread_create(&s_thread, nullptr, WorkerThreadProcess, nullptr);
  if (rc != 0) {
    YLOG(LOG_NORMAL, "Unable to create worker thread");
    ScopedLock guard(g_WorkerThreadLock);
    s_accepting = false;
    DropQueuedLocked();
    return 0;
  }
  pthread_setname_np(s_thread, "veq-worker");
  s_threadRunning = true;
  return 1;
}

int WorkerThreadStop() {
  if (!s_threadRunning) return 1;
  {
    ScopedLock guard(g_WorkerThreadLock);
    // Set under the lock so the worker cannot miss the wake-up between its test and its wait.
    g_WorkerThreadStopping = true;
    s_accepting = false;
  }
  s_wake.notify_all();
  int rc = pthread_join(s_thread, nullptr);
  if (rc != 0) YLOG(LOG_NORMAL, "Unable to kill worker thread (%s) ...", ErrnoText(rc).c_str());
  s_threadRunning = false;
  WorkItem* left = nullptr;
  {
    ScopedLock guard(g_WorkerThreadLock);
    left = TakeQueuedLocked();
  }
  // Outside the lock: a completion may queue (refused now) or log.
  int dropped = FinishLeftItems(left);
  if (dropped > 0) YLOG(LOG_NORMAL, "Worker thread stopped, %d queued items dropped", dropped);
  g_WorkerThreadStopping = false;
  return 1;
}

int WorkerThreadEnqueue(WorkFunction function, void* argument, WorkCompletion completion) {
  return WorkerThreadEnqueueDroppable(function, argument, completion, nullptr);
}

int WorkerThreadEnqueueDroppable(WorkFunction function, void* argument, WorkCompletion completion,
                                 WorkDropped dropped) {
  int queued = Enqueue(function, argument, completion, dropped);
  if (!queued && dropped) dropped(argument);
  return queued;
}

namespace {

int Enqueue(WorkFunction function, void* argument, WorkCompletion completion, WorkDropped dropped) {
  Lock* lock = g_WorkerThreadLock;
  if (!lock) {
    YLOG(LOG_NORMAL, "WorkerThreadEnqueue: the worker thread is not running");
    return 0;
  }
  WorkItem* item = static_cast<WorkItem*>(calloc(1, sizeof(WorkItem)));
  if (!item) {
    YLOG(LOG_NORMAL, "WorkerThreadEnqueue: out of memory");
    return 0;
  }
  item->function = function;
  item->argument = argument;
  item->completion = completion;
  item->dropped = dropped;
  {
    ScopedLock guard(lock);
    if (!guard.held() || !s_accepting) {
      free(item);
      YLOG(LOG_NORMAL, "WorkerThreadEnqueue: the worker thread is not running");
      return 0;
    }
    if (s_tail) {
      s_tail->next = item;
    } else {
      s_head = item;
    }
    s_tail = item;
  }
  s_wake.notify_one();
  return 1;
}

}  // namespace

int WorkerThreadDequeue(WorkItem** item) {
  if (!item) return 0;
  *item = nullptr;
  ScopedLock guard(g_WorkerThreadLock);
  if (!guard.held() || !s_head) return 0;
  *item = s_head;
  s_head = s_head->next;
  if (!s_head) s_tail = nullptr;
  (*item)->next = nullptr;
  return 1;
}

void* WorkerThreadProcess(void* /*unused*/) {
  WorkerLockRef ref;
  for (;;) {
    {
      std::unique_lock<WorkerLockRef> guard(ref);
      s_wake.wait(guard, [] { return g_WorkerThreadStopping.load() || s_head != nullptr; });
    }
    if (g_WorkerThreadStopping) break;
    WorkItem* item = nullptr;
    if (!WorkerThreadDequeue(&item)) continue;
    YLOG(LOG_VERBOSE, "Got todo item on worker thread");
    if (item->function) item->result = item->function(item->argument);
    if (item->completion) item->completion(item->result, item->argument);
    free(item);
  }
  return nullptr;
}
