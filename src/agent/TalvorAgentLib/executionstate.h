// The local execution state: per script id, the next time the script is due and the version that
// time was computed for, so that a restart or a clock change does not lose a schedule. One file,
// "YLocalExecutionState.dat" in the application data directory, holds a flat array of 88-byte
// records with no header. Every rewrite goes through a temporary file in the same directory and a
// rename, so a crash leaves the old state or the new one; a link planted there is refused.
//
// GetLocalExecutionState, SetNextExecutionTime and RemoveLocalExecutionState hold
// g_TalvorLocalExecutionStateLock (TalvorAgentLib.h) over each whole load-modify-write; without
// that lock they fail. Load and Write take no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// One record, stored exactly as in memory (little-endian, 88 bytes).
struct YbotExecState {
  int32_t id;        // script id, the key
  char version[64];  // version the time was computed for: at most 63 characters, rest zero
  int32_t pad;       // always zero
  int64_t reserved;  // never set by the agent; carried over unchanged on rewrites
  int64_t next;      // next execution time, seconds since the epoch; 0 means none
};
static_assert(sizeof(YbotExecState) == 88, "the state file's record is 88 bytes");
static_assert(offsetof(YbotExecState, version) == 4 && offsetof(YbotExecState, pad) == 68 &&
                  offsetof(YbotExecState, reserved) == 72 && offsetof(YbotExecState, next) == 80,
              "the state file's record layout");

// Longest version text a record keeps; longer versions are stored cut.
constexpr size_t kExecStateVersionMax = sizeof(YbotExecState::version) - 1;

// Reads the whole file into a new array (free() it) and its record count. A missing or empty
// file is an empty state (no array, count 0). Returns 1 on success, 0 on failure (logged).
int LoadLocalExecutionState(YbotExecState** records, int32_t* count);

// Replaces the file with `count` records, leaving out index `skip` (-1: none). Returns 1 or 0.
int WriteLocalExecutionState(const YbotExecState* records, int32_t count, int32_t skip);

// Copies id, reserved, next and version.
void CopyybotExecState(const YbotExecState* from, YbotExecState* to);

// Fills `out` with the record of `id`, all zero when there is none. Returns 1 when the state
// could be read (whether or not a record matched), else 0.
int GetLocalExecutionState(int32_t id, YbotExecState* out);

// Stores `next` and `version` for `id`, creating its record when there is none. Returns 1 or 0.
int SetNextExecutionTime(int32_t id, time_t next, const char* version);

// Removes the record of `id` (success also when there is none). Returns 1 or 0.
int RemoveLocalExecutionState(int32_t id);

// Whether `state` was stored for `version`: compares what a record can hold (the first 63
// characters), so a stored time is found again for a longer version. Returns 1 or 0.
int ExecStateHasVersion(const YbotExecState* state, const char* version);
