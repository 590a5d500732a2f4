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

#include <string>
#include <unordered_map>
#include <vector>

struct Lock;

// Created and destroyed with each pass on the main thread (the lifecycle, TalvorAgentLib.h); held
// around every load-modify-write of the execution state.
extern Lock* g_TalvorLocalExecutionStateLock;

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

// Longest version text a record keeps; a longer version is refused (logged), never stored cut.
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

// Stores `next` and `version` for `id`, creating its record when there is none. Returns 1 or 0
// (0 also for a version longer than a record holds).
int SetNextExecutionTime(int32_t id, time_t next, const char* version);

// Removes the record of `id` (success also when there is none). Returns 1 or 0.
int RemoveLocalExecutionState(int32_t id);

// Whether `state` was stored for exactly `version`. Returns 1 or 0.
int ExecStateHasVersion(const YbotExecState* state, const char* version);

// The whole state, read once for a scheduler pass and looked up by id: one load per pass
// instead of one per script.
class ExecStateSnapshot {
 public:
  // Reads the state under the lock. False when it could not be read (logged); lookups then
  // find nothing.
  bool Load();
  // The first record of `id`, or null.
  const YbotExecState* Find(int32_t id) const;

 private:
  std::vector<YbotExecState> records_;
  std::unordered_map<int32_t, size_t> index_;
};

// One change for StoreExecStateChanges: a new next time and version for a script, or the
// removal of its record.
struct ExecStateChange {
  int32_t id;
  int64_t next;
  std::string version;
  bool remove;
};

// Applies `changes` in order in one load-modify-write of the file under the lock. A change whose
// version does not fit a record is left out and its id added to `refused` (when given); the
// others are written. Returns 1 when the file was written, else 0 (nothing changed on disk).
int StoreExecStateChanges(const std::vector<ExecStateChange>& changes,
                          std::vector<int32_t>* refused);
