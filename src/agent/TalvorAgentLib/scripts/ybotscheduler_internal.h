// Test hooks of the scheduler: an injected clock, and a way to forget what passes keep in memory.
#pragma once

#include <time.h>

using SchedulerClock = time_t (*)();

// The clock the scheduler reads "now" from; null restores the system clock.
void SetSchedulerClockForTest(SchedulerClock clock);
// Forgets next times kept in memory, the parsed documents and a stop of an earlier timer.
void ResetSchedulerMemoryForTest();
