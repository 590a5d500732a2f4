// Script runs: a 30-second timer on the daemon's event loop starts, at most one at a time, a
// scheduler thread that walks the active-script list and runs every script whose schedule is due
// (or that carries a one-time NOW event) through the runner "./runybot"; the boot and logon
// threads run scripts by event through the same path.
//
// Threads: the timer callback runs on the event loop; a pass runs on its own detached thread;
// event passes run on the boot and logon threads. g_SchedulerThreadRunning is read and written
// only under g_TalvorOfflineSchedulerLock, which is held around the flag, never during a pass.
#pragma once

#include <event2/util.h>
#include <pthread.h>
#include <stdint.h>

struct Lock;

struct event_base;

// Set while a scheduler thread exists (under g_TalvorOfflineSchedulerLock).
// Created and destroyed with each pass on the main thread (the lifecycle, TalvorAgentLib.h); the
// scheduler timer and thread hold it around a pass.
extern Lock* g_TalvorOfflineSchedulerLock;
extern uint8_t g_SchedulerThreadRunning;
// The last scheduler thread started (detached; not used again).
extern pthread_t g_SchedulerThread;

constexpr int kSchedulerIntervalSeconds = 30;

// Arms the scheduler timer on `base` for its first firing in 30 seconds (event-loop thread).
bool StartSchedulerTimer(event_base* base);
// Takes the timer off the loop, asks a running pass to end after its current script and waits
// until it has; call before the pass's locks are destroyed (event-loop thread).
void StopSchedulerTimer();

void CBSchedulerTimeOut(evutil_socket_t fd, short what, void* timer);
void* SchedulerThreadProcess(void* argument);
void ExecuteBySchedule();
void ExecuteByEvent(uint16_t mask);
int RunNowBySchedule(int32_t id, const char* version);
int RunNowByEvent(int32_t id, const char* version, uint16_t mask);
// Starts "./runybot" with id, version and options and waits for it. `event` is "BOOTUP",
// "LOGON" or null. Returns 1 when the runner ran and ended normally, whatever its status.
int RunYbot(int32_t id, const char* version, const char* event);
