// The worker thread: one background thread that runs queued work items one at a time, in queue
// order (deferred message-dones, reboot requests, plugin jobs). It sleeps on a condition
// variable while the queue is empty and wakes at once for new work or a stop.
//
// A stop lets the item that is running finish. Of the items still queued, those with only a
// completion (deferred message-dones and notices: quick, and owed to someone) run their completion
// on the stopping thread, in queue order; the others are dropped without running: their drop hook,
// if they have one, gets the argument, otherwise it stays with whoever made it. While the thread
// is not running, new items are refused.
#pragma once

#include <stdint.h>

#include <atomic>

struct Lock;

// The job of one item: `function` (may be null) gets the argument and returns the result;
// `completion` (may be null) then gets the result (0 without a function) and the argument.
typedef int (*WorkFunction)(void* argument);
typedef int (*WorkCompletion)(int result, void* argument);
typedef void (*WorkDropped)(void* argument);

// One queued job (heap, zero-filled).
struct WorkItem {
  WorkItem* next;
  WorkFunction function;
  void* argument;
  WorkCompletion completion;
  int32_t result;
  WorkDropped dropped;  // may be null
};

// "WorkerThreadLock", guarding the work list. Created by the first WorkerThreadStart on the main
// thread, before any thread that queues work exists, and kept for the life of the process so a
// late enqueue from another thread never meets a destroyed lock.
extern Lock* g_WorkerThreadLock;
// The worker's stop flag: set by WorkerThreadStop (main thread), read by the worker between
// items.
extern std::atomic<bool> g_WorkerThreadStopping;

// 1 when the thread runs; 0 when it could not be started (or already runs).
int WorkerThreadStart();
// Stops the thread after its current item and waits for it; drops the queued items. Returns 1.
// Main thread only.
int WorkerThreadStop();
// Queues a job at the tail. 1, or 0 when out of memory or the thread is not running (the job is
// then not taken: the caller still owns `argument`). Any thread.
int WorkerThreadEnqueue(WorkFunction function, void* argument, WorkCompletion completion);
// The same with a drop hook, which gets the argument (and owns it from then on) whenever the job
// does not run: dropped at a stop, or refused here (the function then returns 0).
int WorkerThreadEnqueueDroppable(WorkFunction function, void* argument, WorkCompletion completion,
                                 WorkDropped dropped);
// Takes the head of the queue; 1 when an item was taken (the caller frees it with free()).
int WorkerThreadDequeue(WorkItem** item);
// The thread body.
void* WorkerThreadProcess(void* unused);
