// Times scheduler passes over the script cache of VEQ_ROOT in one process, as the daemon's
// scheduler thread runs them: the first pass (nothing stored yet: every next time computed and
// stored), then passes with nothing due. Prints "first=S" and "idle=S" (the best of the idle
// passes). For bench/scale_bench.sh.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "base/lock.h"
#include "scripts/executionstate.h"
#include "scripts/ybotscheduler.h"

namespace {

double TimedPass() {
  auto start = std::chrono::steady_clock::now();
  ExecuteBySchedule();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int idlePasses = argc > 1 ? atoi(argv[1]) : 3;
  g_TalvorLocalExecutionStateLock = CreateLock("TalvorLocalExecutionStateLock");
  g_TalvorOfflineSchedulerLock = CreateLock("TalvorOfflineSchedulerLock");
  double first = TimedPass();
  double idle = 1e9;
  for (int i = 0; i < idlePasses; ++i) idle = std::min(idle, TimedPass());
  printf("first=%.3f\nidle=%.3f\n", first, idle);
  return 0;
}
