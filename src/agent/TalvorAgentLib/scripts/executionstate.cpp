#include "scripts/executionstate.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/handles.h"
#include "base/lock.h"
#include "base/ystring.h"
#include "files/dirs.h"
#include "files/safefile.h"
#include "log/ylog.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "records are stored as in memory, which the file defines as little-endian");

Lock* g_TalvorLocalExecutionStateLock = nullptr;

namespace {

constexpr char kStateFileName[] = "YLocalExecutionState.dat";
constexpr size_t kPathSize = 1024;
// One record per cached script; far more than any appliance assigns.
constexpr size_t kMaxStateBytes = sizeof(YbotExecState) * 100000;

// The state file's path, or false when there is no application data directory.
bool StatePath(char (&path)[kPathSize]) {
  char* dir = GetAppDataPath();
  if (!dir) return false;
  bool ok = FormatCut(path, sizeof path, "%s%s", dir, kStateFileName);
  free(dir);
  return ok;
}

// When this process started: temporary files older than that were left by a run that crashed
// mid-write (newer ones may be another thread's write in progress).
const time_t s_processStart = time(nullptr);

// Removes leftover "YLocalExecutionState.dat.XXXXXX" files of earlier runs (links among them go
// as links, never followed).
void RemoveLeftoverTemps() {
  std::string dir = AppDataDir();
  DirHandle d(opendir(dir.c_str()));
  if (!d) return;
  const std::string prefix = std::string(kStateFileName) + ".";
  while (struct dirent* entry = readdir(d.get())) {
    std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    std::string path = dir + name;
    if (lstat(path.c_str(), &st) != 0 || st.st_mtime >= s_processStart) continue;
    if (SafeRemove(path.c_str(), "LoadLocalExecutionState"))
      YLOG(LOG_NORMAL, "Removed %s, left by an earlier run", path.c_str());
  }
}

bool VersionFits(const char* version) {
  return version && strnlen(version, kExecStateVersionMax + 1) <= kExecStateVersionMax;
}

// A version that does not fit is refused whole: a cut one would match another version's time.
bool SetVersion(YbotExecState* record, const char* version, const char* caller) {
  if (!VersionFits(version)) {
    LogMsgEx(&g_ls, LOG_NORMAL, caller,
             "%s: version of ybot [%d] longer than %zu characters refused", caller, record->id,
             kExecStateVersionMax);
    return false;
  }
  memset(record->version, 0, sizeof record->version);
  CopyCut(record->version, sizeof record->version, version);
  return true;
}

// The whole state for one operation: loaded under the state lock, changed in memory and written
// back before the lock is released. Without the lock (outside a daemon pass) nothing is loaded,
// rather than race another writer.
class LockedState {
 public:
  explicit LockedState(const char* caller)
      : caller_(caller), lock_(g_TalvorLocalExecutionStateLock) {
    if (!lock_.held()) {
      LogMsgEx(&g_ls, LOG_VERBOSE, caller, "%s: the execution state lock is not available", caller);
      return;
    }
    YbotExecState* records = nullptr;
    loaded_ = LoadLocalExecutionState(&records, &count_) == 1;
    records_.reset(records);
  }
  bool loaded() const { return loaded_; }
  int32_t count() const { return count_; }
  YbotExecState& operator[](int32_t i) { return records_.get()[i]; }
  const YbotExecState* begin() const { return records_.get(); }
  const YbotExecState* end() const { return records_.get() + count_; }

  // Index of the first record of `id`, or -1.
  int32_t Find(int32_t id) const {
    for (int32_t i = 0; i < count_; ++i)
      if (records_.get()[i].id == id) return i;
    return -1;
  }
  // Adds a zeroed record for `id` at the end and returns its index, or -1.
  int32_t Append(int32_t id) {
    auto* grown = static_cast<YbotExecState*>(
        realloc(records_.get(), (static_cast<size_t>(count_) + 1) * sizeof(YbotExecState)));
    if (!grown) return -1;
    records_.release();
    records_.reset(grown);
    memset(&grown[count_], 0, sizeof(YbotExecState));
    grown[count_].id = id;
    return count_++;
  }
  int Write(int32_t skip) {
    if (WriteLocalExecutionState(records_.get(), count_, skip)) return 1;
    LogMsgEx(&g_ls, LOG_VERBOSE, caller_, "%s: Failed to write execution state", caller_);
    return 0;
  }

 private:
  struct Free {
    void operator()(YbotExecState* p) const { free(p); }
  };
  const char* caller_;
  ScopedLock lock_;
  bool loaded_ = false;
  int32_t count_ = 0;
  std::unique_ptr<YbotExecState, Free> records_;
};

}  // namespace

int LoadLocalExecutionState(YbotExecState** records, int32_t* count) {
  if (!records || !count) return 0;
  *records = nullptr;
  *count = 0;
  char path[kPathSize];
  if (!StatePath(path)) return 0;
  RemoveLeftoverTemps();
  std::string data;
  if (!SafeReadFile(path, kMaxStateBytes, &data, __func__)) {
    if (errno == ENOENT) return 1;  // no state stored yet
    YLOG(LOG_VERBOSE, "Failed to open local execution state file");
    return 0;
  }
  size_t n = data.size() / sizeof(YbotExecState);
  // A file shorter than one record holds no state (removing the last record leaves length 0);
  // it loads as empty so that the next store replaces it.
  if (n == 0) {
    if (!data.empty()) YLOG(LOG_VERBOSE, "Local Execution state empty");
    return 1;
  }
  auto* array = static_cast<YbotExecState*>(calloc(n, sizeof(YbotExecState)));
  if (!array) {
    YLOG(LOG_VERBOSE, "Failed to read local execution state");
    return 0;
  }
  memcpy(array, data.data(), n * sizeof(YbotExecState));
  // A record written by something else may lack the terminator or zero fill; what is written
  // back is always well formed.
  for (size_t i = 0; i < n; ++i) {
    array[i].version[kExecStateVersionMax] = '\0';
    size_t used = strlen(array[i].version);
    memset(array[i].version + used, 0, sizeof array[i].version - used);
    array[i].pad = 0;
  }
  *records = array;
  *count = static_cast<int32_t>(n);
  return 1;
}

int WriteLocalExecutionState(const YbotExecState* records, int32_t count, int32_t skip) {
  char path[kPathSize];
  if (!StatePath(path)) return 0;
  std::string data;
  for (int32_t i = 0; records && i < count; ++i) {
    if (i == skip) continue;
    data.append(reinterpret_cast<const char*>(&records[i]), sizeof(YbotExecState));
  }
  if (!SafeReplaceFile(path, data, 0644, __func__)) {
    YLOG(LOG_VERBOSE, "Failed to write to local execution state");
    return 0;
  }
  return 1;
}

void CopyybotExecState(const YbotExecState* from, YbotExecState* to) {
  if (!from || !to) {
    YLOG(LOG_VERBOSE, "CopyybotExecState: Invalid arguments");
    return;
  }
  to->id = from->id;
  to->reserved = from->reserved;
  to->next = from->next;
  // A record's version always fits (it is terminated within its 64 bytes).
  SetVersion(to, from->version, __func__);
}

int GetLocalExecutionState(int32_t id, YbotExecState* out) {
  if (!out) {
    YLOG(LOG_VERBOSE, "GetLocalExecutionState: Invalid arguments");
    return 0;
  }
  memset(out, 0, sizeof *out);
  LockedState state(__func__);
  if (!state.loaded()) {
    YLOG(LOG_VERBOSE, "No Local execution state");
    return 0;
  }
  for (int32_t i = 0; i < state.count(); ++i)
    if (state[i].id == id) CopyybotExecState(&state[i], out);
  return 1;
}

int SetNextExecutionTime(int32_t id, time_t next, const char* version) {
  if (!version) {
    YLOG(LOG_VERBOSE, "SetNextExecutionTime: Invalid arguments");
    return 0;
  }
  YbotExecState probe = {};
  probe.id = id;
  if (!VersionFits(version)) return SetVersion(&probe, version, __func__) ? 1 : 0;
  LockedState state(__func__);
  int32_t index = state.loaded() ? state.Find(id) : -1;
  if (state.loaded() && index < 0) index = state.Append(id);
  if (index < 0) {
    YLOG(LOG_VERBOSE, "SetNextExecutionTime: Failed to load execution state");
    return 0;
  }
  state[index].next = next;
  SetVersion(&state[index], version, __func__);
  return state.Write(-1);
}

int RemoveLocalExecutionState(int32_t id) {
  LockedState state(__func__);
  if (!state.loaded()) {
    YLOG(LOG_VERBOSE, "RemoveLocalExecutionState: Failed to load execution state");
    return 0;
  }
  return state.Write(state.Find(id));
}

int ExecStateHasVersion(const YbotExecState* state, const char* version) {
  if (!state || !version) return 0;
  return strncmp(state->version, version, sizeof state->version) == 0 ? 1 : 0;
}

bool ExecStateSnapshot::Load() {
  records_.clear();
  index_.clear();
  LockedState state("ExecuteBySchedule");
  if (!state.loaded()) {
    YLOG(LOG_VERBOSE, "No Local execution state");
    return false;
  }
  records_.assign(state.begin(), state.end());
  index_.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) index_.emplace(records_[i].id, i);  // first wins
  return true;
}

const YbotExecState* ExecStateSnapshot::Find(int32_t id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &records_[it->second];
}

int StoreExecStateChanges(const std::vector<ExecStateChange>& changes,
                          std::vector<int32_t>* refused) {
  LockedState state(__func__);
  if (!state.loaded()) {
    YLOG(LOG_VERBOSE, "StoreExecStateChanges: Failed to load execution state");
    return 0;
  }
  std::vector<YbotExecState> records(state.begin(), state.end());
  std::unordered_map<int32_t, size_t> index;
  index.reserve(records.size() + changes.size());
  for (size_t i = 0; i < records.size(); ++i) index.emplace(records[i].id, i);
  std::vector<bool> removed(records.size(), false);
  for (const ExecStateChange& c : changes) {
    auto it = index.find(c.id);
    if (c.remove) {
      if (it != index.end()) removed[it->second] = true;
      continue;
    }
    if (!VersionFits(c.version.c_str())) {
      if (refused) refused->push_back(c.id);
      continue;
    }
    if (it == index.end() || removed[it->second]) {
      YbotExecState fresh = {};
      fresh.id = c.id;
      it = index.insert_or_assign(c.id, records.size()).first;
      records.push_back(fresh);
      removed.push_back(false);
    }
    records[it->second].next = c.next;
    SetVersion(&records[it->second], c.version.c_str(), __func__);
  }
  std::vector<YbotExecState> kept;
  kept.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i)
    if (!removed[i]) kept.push_back(records[i]);
  if (WriteLocalExecutionState(kept.data(), static_cast<int32_t>(kept.size()), -1)) return 1;
  YLOG(LOG_VERBOSE, "StoreExecStateChanges: Failed to write execution state");
  return 0;
}
