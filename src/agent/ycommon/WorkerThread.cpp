#include "WorkerThread.h"

#include <pthread.h>
#include <stdlib.h>

#include <condition_variable>

#include "lock.h"
#include "ylog.h"
#include "ystring.h"

Lock* g_WorkerThreadLock = nullptr;
std::atomic<bool> g_WorkerThreadStopping{false};

namespace {

// Guarded by g_WorkerThreadLock.
WorkItem* s_Head = nullptr;
WorkItem* s_Tail = nullptr;
bool s_Accepting = false;

// Main thread only.
pthread_t s_Thread;
bool s_ThreadRunning = false;

// Signalled when an item is queued or a stop is requested; waited on with g_WorkerThreadLock.
std::condition_variable_any s_Wake;

// Lets the condition variable wait on the agent's Lock. Only used after WorkerThreadStart has
// created the lock.
struct WorkerLockRef {
  void lock() { AcquireLock(g_WorkerThreadLock); }
  void unlock() { ReleaseLock(g_WorkerThreadLock); }
};

// Frees every queued item; the caller holds the lock. Returns how many there were.
int DropQueuedLocked() {
  int dropped = 0;
  while (s_Head) {
    WorkItem* item = s_Head;
    s_Head = item->next;
    free(item);
    ++dropped;
  }
  s_Tail = nullptr;
  return dropped;
}

}  // namespace

int WorkerThreadStart() {
  if (s_ThreadRunning) {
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
    s_Accepting = true;
  }
  int rc = pthread_create(&s_Thread, nullptr, WorkerThreadProcess, nullptr);
  if (rc != 0) {
    YLOG(LOG_NORMAL, "Unable to create worker thread");
    ScopedLock guard(g_WorkerThreadLock);
    s_Accepting = false;
    DropQueuedLocked();
    return 0;
  }
  pthread_setname_np(s_Thread, "veq-worker");
  s_ThreadRunning = true;
  return 1;
}

int WorkerThreadStop() {
  if (!s_ThreadRunning) return 1;
  {
    ScopedLock guard(g_WorkerThreadLock);
    // Set under the lock so the worker cannot miss the wake-up between its test and its wait.
    g_WorkerThreadStopping = true;
    s_Accepting = false;
  }
  s_Wake.notify_all();
  int rc = pthread_join(s_Thread, nullptr);
  if (rc != 0) YLOG(LOG_NORMAL, "Unable to kill worker thread (%s) ...", ErrnoText(rc).c_str());
  s_ThreadRunning = false;
  int dropped = 0;
  {
    ScopedLock guard(g_WorkerThreadLock);
    dropped = DropQueuedLocked();
  }
  if (dropped > 0) YLOG(LOG_VERBOSE, "Worker thread stopped, %d queued items dropped", dropped);
  g_WorkerThreadStopping = false;
  return 1;
}

int WorkerThreadEnqueue(WorkFunction function, void* argument, WorkCompletion completion) {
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
  {
    ScopedLock guard(lock);
    if (!guard.held() || !s_Accepting) {
      free(item);
      YLOG(LOG_NORMAL, "WorkerThreadEnqueue: the worker thread is not running");
      return 0;
    }
    if (s_Tail) {
      s_Tail->next = item;
    } else {
      s_Head = item;
    }
    s_Tail = item;
  }
  s_Wake.notify_one();
  return 1;
}

int WorkerThreadDequeue(WorkItem** item) {
  if (!item) return 0;
  *item = nullptr;
  ScopedLock guard(g_WorkerThreadLock);
  if (!guard.held() || !s_Head) return 0;
  *item = s_Head;
  s_Head = s_Head->next;
  if (!s_Head) s_Tail = nullptr;
  (*item)->next = nullptr;
  return 1;
}

void* WorkerThreadProcess(void* /*unused*/) {
  WorkerLockRef ref;
  for (;;) {
    {
      std::unique_lock<WorkerLockRef> guard(ref);
      s_Wake.wait(guard, [] { return g_WorkerThreadStopping.load() || s_Head != nullptr; });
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
