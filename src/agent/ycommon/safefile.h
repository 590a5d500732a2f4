// Files in the agent's own folders (data, user data, script cache). Each is opened relative to
// its folder with O_NOFOLLOW|O_CLOEXEC, so a link planted in place of one of them is refused,
// never followed; temporary files are created with O_EXCL. Every refusal and failure is logged
// with the file's path and the calling function's name; errno is left as the failing call set it
// (ELOOP for a link, EFBIG for a file over the cap, EINVAL for something that is not a regular
// file).
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

// Opens `path` (flags as for open(2); O_NOFOLLOW and O_CLOEXEC are added). A link, or anything
// but a regular file, is refused. Returns the descriptor or -1.
int SafeOpen(const char* path, int flags, mode_t mode, const char* caller);

// Reads a whole regular file of at most `cap` bytes into `out`.
bool SafeReadFile(const char* path, size_t cap, std::string* out, const char* caller);

// Appends `data` with one write call (creating the file with `mode` when it is missing).
bool SafeAppendFile(const char* path, std::string_view data, mode_t mode, const char* caller);

// Creates a fresh private scratch file "<path>.XXXXXX" (O_EXCL, never through a link) and returns
// its descriptor, with its name in `tempPath`; -1 on failure. For replacing a file, FileReplacer.
int SafeCreateTemp(const char* path, mode_t mode, std::string* tempPath, const char* caller);

// Removes `path` when it is a file or a link (the link itself, never what it names).
bool SafeRemove(const char* path, const char* caller);

// --- Files in folders others can write to --------------------------------------------------
// The shared user data folder (sticky, writable by everyone) and /tmp hold the agent's files
// beside those of local users, who may plant anything at the agent's names before the agent
// makes them. There a file is the agent's own only when it is a regular file with one name,
// owned by the effective uid (root for the agent, the user for the alert application), that
// neither its group nor others may write. Anything else at such a name is put away: removed,
// or, for a folder that is not empty, renamed aside to "<name>.refused.XXXXXX".

bool IsOwnFile(const struct stat& st);
// What `st` is, for a log line ("a link", "a folder", "a file of uid 65534", ...).
std::string DescribeForeign(const struct stat& st);

// Opens the agent's own file `path` in such a folder (flags as for open(2); O_NOFOLLOW and
// O_CLOEXEC are added). Whatever else stands at the name is never opened but put away, and its
// description goes to `putAway` (when given); with O_CREAT the file is then made anew (O_EXCL,
// or a fresh temporary file renamed over the name, so nobody wins a race for it). With O_CREAT
// and O_TRUNC the file is always made anew that way, never truncated in place. Without O_CREAT
// nothing is made: -1 with ENOENT once it is put away. It logs nothing, so that the log
// itself can use it; -1 with errno on failure.
int OpenOwnFile(const char* path, int flags, mode_t mode, std::string* putAway);
// Puts away whatever stands at `name` in the open folder `dirFd` (a file or link removed, a folder
// removed or, when not empty, renamed aside), adding what it was to `putAway`; never looks
// inside it. True when nothing stands there any more. Logs nothing.
bool PutAwayAt(int dirFd, const char* name, std::string* putAway);
// Puts away whatever stands at `path` unless it is the agent's own file or nothing, adding what
// it was to `putAway`. True when `path` now holds the agent's own file or nothing. Logs nothing.
bool ClearForeign(const char* path, std::string* putAway);
// The same, logged: what was put away ("<caller>: <path> was <what>, not the agent's own:
// removed") and any failure.
int SafeOpenOwn(const char* path, int flags, mode_t mode, const char* caller);
// Empties the name `path`: the agent's own file is removed, anything else put away; logged.
// True when nothing stands there any more.
bool SafeClear(const char* path, const char* caller);
// Appends `data` with one write to the agent's own file `path` (SafeOpenOwn with O_CREAT).
bool SafeAppendOwnFile(const char* path, std::string_view data, mode_t mode, const char* caller);
// Makes sure `path` is a folder of the agent's own (owned by the effective uid, that neither
// group nor others may write); anything else there is put away (logged) and the folder made
// anew with `mode`. False, logged, when that fails.
bool SafeOwnFolder(const char* path, mode_t mode, const char* caller);

// The one way the agent replaces a file whole. The new content goes into a temporary file beside
// the target, created without following links; Commit gives it exactly `mode`, syncs it, renames
// it over the target and syncs the folder, so a crash or a full disk leaves the old file or the
// new one, never a torn one. Until Commit succeeds the target is untouched, and anything short of
// it (a failed step, Abandon, the destructor) removes the temporary file; only Keep leaves it.
// A target that exists and is neither a regular file nor a link (a folder, a device) is refused.
//
//   FileReplacer out;
//   if (!out.Open(path, 0644, __func__) || !out.Write(a) || !out.Write(b) || !out.Commit()) ...
class FileReplacer {
 public:
  FileReplacer() = default;
  ~FileReplacer() { Abandon(); }
  FileReplacer(const FileReplacer&) = delete;
  FileReplacer& operator=(const FileReplacer&) = delete;

  // A fresh temporary file "<target>.XXXXXX".
  [[nodiscard]] bool Open(const char* target, mode_t mode, const char* caller);
  // Open for a target in a folder others can write to: whatever stands at the target's name and
  // is not the agent's own file (a folder too) is put away at Commit, logged, and replaced.
  [[nodiscard]] bool OpenShared(const char* target, mode_t mode, const char* caller);
  // The same for the file `name` inside the open folder `dirFd` (duplicated; the caller keeps
  // its own), for writers that walk a tree by descriptor.
  [[nodiscard]] bool OpenAt(int dirFd, const char* name, mode_t mode, const char* caller);
  // The fixed temporary file `tempPath` beside the target, for a name known to others: a
  // leftover there, or a link (reported), is removed first and the file made anew.
  [[nodiscard]] bool OpenVia(const char* target, const char* tempPath, mode_t mode,
                             const char* caller);
  // The partial file `partPath` beside the target as an earlier attempt or another writer left
  // it, opened for appending (made anew when missing; a link or a non-file there is reported and
  // removed), for a download that resumes. Keep leaves it for the next attempt.
  [[nodiscard]] bool Continue(const char* target, const char* partPath, mode_t mode,
                              const char* caller);

  // The temporary file's descriptor (-1 when none is open) and path, for writers that stream
  // through another library; after a failure on the descriptor, call Abandon, never Commit.
  int fd() const { return fd_; }
  const std::string& tempPath() const { return tempPath_; }

  // Writes all of `data`. A failed write abandons the file.
  [[nodiscard]] bool Write(std::string_view data);
  // How Commit makes the replacement durable. kNone skips both syncs: the replacement is still
  // whole, but a crash soon after may undo it. Only for files that are made again from their
  // source (an archive's entries), where a sync each would cost many times the write itself.
  enum class Sync { kEach, kNone };
  // False, with the temporary file removed and the target untouched, when any step fails; false
  // after the rename only when the folder could not be synced (logged): the new file is in place
  // then, but a crash may still undo that.
  [[nodiscard]] bool Commit(Sync sync = Sync::kEach);
  // Removes the temporary file; nothing is replaced. Safe to call more than once.
  void Abandon();
  // Closes the temporary file and leaves it where it is (a partial download kept for a resume).
  void Keep();

 private:
  bool Begin(int dirFd, const std::string& shownDir, const char* name, mode_t mode,
             const char* caller, bool shared = false);
  bool BeginBeside(const char* target, const char* tempPath, mode_t mode, const char* caller,
                   std::string* tempName);
  bool TargetReplaceable();
  bool RenameOverTarget();
  bool CreateFresh();
  bool CreateFixed(const char* tempName);
  bool OpenKept(const char* partName);
  bool Fail(const char* what, const std::string& path, int error);
  void Close();

  int dir_ = -1;
  int fd_ = -1;
  std::string shownDir_;  // folder shown in log lines ("" when opened by descriptor)
  std::string target_;    // names inside dir_
  std::string temp_;
  std::string tempPath_;
  mode_t mode_ = 0600;
  bool shared_ = false;
  const char* caller_ = "";
};

// One-shot forms: the whole of `data` through Open (or OpenVia with `tempPath`) and Commit.
bool SafeReplaceFile(const char* path, std::string_view data, mode_t mode, const char* caller);
// SafeReplaceFile through OpenShared.
bool SafeReplaceOwnFile(const char* path, std::string_view data, mode_t mode, const char* caller);
bool SafeReplaceFileVia(const char* path, const char* tempPath, std::string_view data, mode_t mode,
                        const char* caller);
