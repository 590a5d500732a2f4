#include "log/ylog.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/handles.h"
#include "base/ownfile.h"
#include "base/paths.h"
#include "base/writeall.h"
#include "base/ystring.h"
#include "log/ylog_internal.h"

LogStruct g_ls;
std::atomic<bool> g_HexDump{false};

namespace {

constexpr size_t kTextSize = 1024;     // name and path buffers
constexpr size_t kMessageSize = 2048;  // formatted message, cut at 2047 characters
constexpr size_t kTagWidth = 32;
constexpr size_t kHexDumpCap = 4095;
constexpr uint32_t kFilterMask = LOG_DEBUG | LOG_DETAIL | LOG_EVENTS | LOG_PAYLOAD;
constexpr uint32_t kCategoryMask = LOG_DETAIL | LOG_EVENTS | LOG_PAYLOAD;

// Serialises initialisation: the lazy one of a first message may race with another thread's.
// Recursive because initialising one record may log through another (the data directory
// helpers log through g_ls).
std::recursive_mutex s_initMutex;
// The record this thread is initialising: a message logged to it from inside its own
// initialisation goes to the console only instead of recursing.
thread_local LogStruct* t_initializing = nullptr;

// The facility's own failures never go through the log itself.
__attribute__((format(printf, 1, 2))) void Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

template <typename T>
T LoadRelaxed(const volatile T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

bool IsInitialized(const LogStruct* log) {
  return __atomic_load_n(&log->initialized, __ATOMIC_ACQUIRE) != 0;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Makes `folder` and the folders above it that are missing: the data folders may not exist yet
// when the first line is logged. A failure is reported; the appends then fail visibly.
void MakeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    std::string dir = folder.substr(0, slash);
    if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) {
      int error = errno;
      Report("LogInitEx: cannot make the folder %s: %s\n", dir.c_str(), ErrnoText(error).c_str());
      return;
    }
  }
}

// The absolute log path for LogInitEx, or "" when none fits the record's buffer. By default the
// log is "YAgent.log" in the user data folder; a relative path is taken in the data folder.
std::string ResolveLogPath(const char* path) {
  std::string folder;
  std::string wanted = path ? path : "";
  if (!path) {
    folder = AppDataDirName() + "user/";
    wanted = folder + "YAgent.log";
  } else if (*path && *path != '/') {
    folder = AppDataDirName();
    wanted = folder + path;
  }
  if (wanted.size() >= kTextSize) {
    // A cut path would name some other file; fall back to the agent's own log.
    Report("LogInitEx: log path too long: %s\n", wanted.c_str());
    return path ? ResolveLogPath(nullptr) : "";
  }
  if (!folder.empty()) MakeFolders(folder);
  return wanted;
}

void InitLocked(LogStruct* log, const char* path, const char* name, uint8_t debug,
                uint32_t debugFlags) {
  LogStruct* outer = t_initializing;
  t_initializing = log;
  LogSetDebug(log, debug, debugFlags);
  CopyCut(log->name, sizeof log->name, name ? name : "");
  std::string resolved = ResolveLogPath(path);
  CopyCut(log->path, sizeof log->path, resolved.c_str());
  log->lineEndChecked = 0;
  // A record initialised again keeps its Lock, so that writers holding it stay serialised.
  bool ok = !resolved.empty();
  if (ok && !(IsInitialized(log) && log->lock)) {
    log->lock = CreateLock("YAgentLogLock");
    ok = log->lock != nullptr;
  }
  __atomic_store_n(&log->initialized, ok ? 1 : 0, __ATOMIC_RELEASE);
  t_initializing = outer;
}

// What the rollover put away in the log's folder, written into the log by the next append of the
// same thread (both run under the log's Lock): the log itself says who planted what.
thread_local std::string t_putAway;

void NotePutAway(const std::string& what, const std::string& path, const std::string& note) {
  Report("%s %s was %s: refused and removed\n", what.c_str(), path.c_str(), note.c_str());
  t_putAway +=
      StringPrintf("%s %s was %s: refused and removed\n", what.c_str(), path.c_str(), note.c_str());
}

// The log lives in a folder others may write to: only the agent's own file is appended to
// (readable too, for the line-end check); anything else at its name is put away and made anew.
int OpenForAppend(const char* path, std::string* putAway) {
  return OpenOwnFile(path, O_RDWR | O_APPEND | O_CREAT, 0644, putAway);
}

// Renames `from` to `to`, putting away what someone planted at `to` (a folder stops a rename)
// as often as it comes back. False, reported, when the rename still fails.
bool RenameOld(const std::string& from, const std::string& to) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    std::string note;
    int error = errno;
    bool cleared = ClearForeign(to.c_str(), &note);
    if (!note.empty()) NotePutAway("Old log file", to, note);
    if (!cleared || note.empty()) {
      Report("Error renaming log file %s to %s: %s (%d)\n", from.c_str(), to.c_str(),
             ErrnoText(error).c_str(), error);
      return false;
    }
  }
  return false;
}

// Whether the file open on `fd` is empty or ends with a line end.
bool EndsWithNewline(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  return pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

std::string LineText(const char* name, const char* tag, const char* message) {
  char stamp[32] = "0000-00-00.00:00:00";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d.%H:%M:%S", &local);
  std::string line = "[";
  line += stamp;
  line += "][";
  line += LogTagText(name, tag);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

}  // namespace

std::string LogTagText(const char* name, const char* tag) {
  std::string text = name ? name : "";
  if (!text.empty()) text += ':';
  text += tag ? tag : "";
  text.resize(kTagWidth, ' ');
  return text;
}

std::string LogOldFileName(const char* path, int n) {
  if (!path) return "";
  // The stem comes from the file name alone: a "." in a directory name must not move old logs
  // out of the log's folder.
  const char* slash = strrchr(path, '/');
  std::string dir(path, slash ? static_cast<size_t>(slash - path + 1) : 0);
  const char* file = slash ? slash + 1 : path;
  while (*file == '.') ++file;
  std::string stem(file, strcspn(file, "."));
  if (stem.empty()) return "";
  return dir + stem + std::to_string(n) + ".log";
}

void LogSetDebug(LogStruct* log, uint8_t debug, uint32_t debugFlags) {
  if (!log) return;
  __atomic_store_n(&log->debug, debug, __ATOMIC_RELAXED);
  __atomic_store_n(&log->debugFlags, debugFlags, __ATOMIC_RELAXED);
}

void LogInitEx(LogStruct* log, const char* path, const char* name, uint8_t debug,
               uint32_t debugFlags) {
  if (!log || t_initializing == log) return;
  std::lock_guard<std::recursive_mutex> guard(s_initMutex);
  InitLocked(log, path, name, debug, debugFlags);
}

void LogMsgEx(LogStruct* log, uint32_t flags, const char* tag, const char* format, ...) {
  if (!log) return;

  bool ready = IsInitialized(log);
  std::string name;  // copied while another thread could still be (re)initialising the record
  if (!ready) {
    if (t_initializing == log) {
      name = log->name;
    } else {
      std::lock_guard<std::recursive_mutex> guard(s_initMutex);
      if (!IsInitialized(log)) InitLocked(log, nullptr, "(unknown)", LoadRelaxed(&log->debug), 0);
      name = log->name;
      ready = IsInitialized(log);
    }
  }

  if (flags & kFilterMask) {
    bool debugOn = LoadRelaxed(&log->debug) != 0 && (flags & LOG_DEBUG);
    bool category = (flags & LoadRelaxed(&log->debugFlags) & kCategoryMask) != 0;
    if (!debugOn && !category) return;
  }
  if (!(flags & (LOG_FILE | LOG_CONSOLE))) return;

  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  if (!format || vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);

  std::string line = ScrubSMBPasswords(LineText(ready ? log->name : name.c_str(), tag, message));

  if (flags & LOG_CONSOLE) {
    // One write, so a long line is never split by stdio's buffer.
    fflush(stdout);
    WriteAll(STDOUT_FILENO, line);  // a lost console has no one to tell
  }
  if ((flags & LOG_FILE) && ready) {
    if (!AcquireLock(log->lock)) {
      Report("Error acquiring lock to access log file: %s to log message %s\n", log->path,
             line.c_str());
      return;
    }
    LogFileRollover(log, 0);
    LogMsgWrite(log, line.c_str());
    ReleaseLock(log->lock);
  }
}

void LogMsgWrite(LogStruct* log, const char* line) {
  if (!log || !line) return;
  std::string putAway;
  Fd fd(OpenForAppend(log->path, &putAway));
  if (!fd.valid() && errno == EACCES) {
    LogFileRollover(log, 1);
    fd.reset(OpenForAppend(log->path, &putAway));
  }
  std::string text;
  for (const std::string& line : SplitString(t_putAway, "\n"))
    text += LineText(log->name, "LogFileRollover", line.c_str());
  t_putAway.clear();
  if (!putAway.empty()) {
    // Whatever stood at the log's name (a link, a folder, another user's file) is never written
    // to: it went, and the new file starts with a line that says so.
    Report("Log file %s was %s: refused and removed\n", log->path, putAway.c_str());
    std::string message = "The log file was " + putAway + ": refused and removed";
    text.insert(0, LineText(log->name, "LogMsgWrite", message.c_str()));
  }
  if (!fd.valid()) {
    int error = errno;
    Report("Error writing to log file: %s (%d) %s\n", log->path, error, ErrnoText(error).c_str());
    return;
  }
  // A line cut by a crash of the previous run is ended, so this run's first line stands alone.
  if (!log->lineEndChecked) {
    log->lineEndChecked = 1;
    if (!EndsWithNewline(fd.get())) text.insert(0, "\n");
  }
  text += line;
  // One write per line, so a line is never split even if another process appends too.
  if (!WriteAll(fd.get(), text)) {
    int error = errno;
    Report("Error writing to log file: %s (%d) %s\n", log->path, error, ErrnoText(error).c_str());
  }
}

// Old files are the agent's own: anything else among them (a link, a folder, another user's
// file) is put away, never moved along, and whatever blocks a rename is put away too. When the
// log still cannot be moved aside it is removed: it never grows without bound.
void LogFileRollover(LogStruct* log, int force) {
  if (!log) return;
  const char* path = log->path;
  struct stat st;
  if (lstat(path, &st) != 0) {
    int error = errno;
    if (error != ENOENT) Report("Error getting file size: (%d) %s\n", error, path);
    return;
  }
  if (!IsOwnFile(st)) return;  // the append puts it away
  if (!force && st.st_size <= LOG_MAX_SIZE) return;
  if (LogOldFileName(path, 1).empty()) return;

  if constexpr (LOG_MAX_FILES < 2) {
    if (unlink(path) != 0) Report("Failed to delete file %s\n", path);
    return;
  }
  for (int n = LOG_MAX_FILES; n >= 2; --n) {
    std::string older = LogOldFileName(path, n - 1);
    std::string note;
    bool own = ClearForeign(older.c_str(), &note);
    if (!note.empty()) NotePutAway("Old log file", older, note);
    if (!own || !PathExists(older)) continue;
    if (n == LOG_MAX_FILES) {
      if (unlink(older.c_str()) != 0) Report("Failed to delete file %s\n", older.c_str());
    } else {
      RenameOld(older, LogOldFileName(path, n));
    }
  }
  if (!RenameOld(path, LogOldFileName(path, 1)) && unlink(path) != 0)
    Report("Failed to delete file %s\n", path);
}

namespace {

constexpr char kMask[] = "xxxxxx";
constexpr char kEncMarker[] = "!ENC!";
constexpr size_t kEncLength = sizeof(kEncMarker) - 1;

// Where a word that may hold a secret ends: at white space, a quote or markup.
size_t WordEnd(const std::string& text, size_t from) {
  size_t end = text.find_first_of(" \t\r\n\"'<>", from);
  return end == std::string::npos ? text.size() : end;
}

// Credentials in URLs: after each "//", when an "@" follows, everything from the first ":" to the
// last "@" before the host becomes ":xxxxxx@". The host starts after the last "@" that precedes
// the first "/" (or line end) behind the first "@", so a password may hold "@", ":", "/" and
// "!ENC!" values whole. The ":" and "@" are looked for anywhere after the "//": masking too much
// is harmless, too little is not.
std::string MaskUrlCredentials(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t slashes = text.find("//", pos);
    if (slashes == std::string::npos) break;
    out.append(text, pos, slashes + 2 - pos);
    pos = slashes + 2;
    size_t firstAt = text.find('@', pos);
    if (firstAt == std::string::npos) continue;
    size_t hostEnd = text.find_first_of("/\n", firstAt);
    size_t at = text.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd - 1);
    size_t colon = text.find(':', pos);
    if (colon != std::string::npos && colon < at) {
      out.append(text, pos, colon - pos);
      out += ':';
      out += kMask;
      out += '@';
    } else {
      out.append(text, pos, at + 1 - pos);
    }
    pos = at + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// "password=" values, the key in any case, up to the end of the word; a quoted value is masked
// inside its quotes.
std::string MaskPasswordKeys(const std::string& text) {
  static const char kKey[] = "password=";
  const size_t keyLength = strlen(kKey);
  std::string lowered = text;
  for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t key = lowered.find(kKey, pos);
    if (key == std::string::npos) break;
    size_t value = key + keyLength;
    out.append(text, pos, value - pos);
    size_t stop = WordEnd(text, value);
    if (value < text.size() && (text[value] == '"' || text[value] == '\'')) {
      out += text[value];
      size_t close = text.find(text[value], value + 1);
      stop = close == std::string::npos ? WordEnd(text, value + 1) : close;
    }
    out += kMask;
    pos = stop;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Protected values without their closing marker: the rest of the word after "!ENC!" is masked.
// Closed values are left as they are (what stands between the markers is ciphertext or plain
// encoding of texts shown to the user).
std::string MaskUnclosedProtectedValues(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find(kEncMarker, pos);
    if (open == std::string::npos) break;
    size_t value = open + kEncLength;
    size_t end = WordEnd(text, value);
    size_t close = text.find(kEncMarker, value);
    if (close != std::string::npos && close + kEncLength <= end) {
      out.append(text, pos, close + kEncLength - pos);
      pos = close + kEncLength;
      continue;
    }
    const char* file = strrchr(__FILE__, '/');
    Report("%s:%s:%d Found begin encrypted text with no end\n", file ? file + 1 : __FILE__,
           "ScrubSMBPasswords", __LINE__);
    out.append(text, pos, value - pos);
    if (end > value) out += kMask;
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string ScrubSMBPasswords(const std::string& text) {
  return MaskUnclosedProtectedValues(MaskPasswordKeys(MaskUrlCredentials(text)));
}

std::string HexDumpText(const char* label, const void* data, size_t length) {
  // Whatever lies past the cap is never shown, so composing stops there: a huge buffer costs
  // no more than a small one.
  std::string name(label ? label : "", label ? strnlen(label, kHexDumpCap) : 0);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!bytes) length = 0;

  std::string out = StringPrintf("[%-32s] ", name.c_str());
  out.append(80, '-');
  out += '\n';
  size_t offset = 0;
  for (; offset < length && out.size() < kHexDumpCap; offset += 16) {
    size_t count = std::min<size_t>(16, length - offset);
    out += StringPrintf("[%-32s] %08lx   ", name.c_str(), static_cast<unsigned long>(offset));
    std::string chars;
    for (size_t i = 0; i < count; ++i) {
      unsigned char c = bytes[offset + i];
      out += StringPrintf("%02x ", c);
      chars += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
    }
    for (size_t i = count; i < 16; ++i) out += "   ";
    out += "   ";
    out += chars;
    out += '\n';
  }
  if (out.size() < kHexDumpCap && length % 16 == 0) {
    out += StringPrintf("[%-32s] %08lx   ", name.c_str(), static_cast<unsigned long>(length));
    out += '\n';
  }
  if (out.size() < kHexDumpCap) {
    out += StringPrintf("[%-32s] %08x   ", name.c_str(), static_cast<unsigned>(length));
    out.append(69, '-');
  }
  if (out.size() > kHexDumpCap) out.resize(kHexDumpCap);
  return out;
}

void hex_dump(const char* label, const void* data, size_t length) {
  if (!g_HexDump.load(std::memory_order_relaxed) || !data || length == 0) return;
  // The bytes are masked like any logged text before they are dumped: a credential must not
  // reach the log as hex or across the rows of the character column. Masking changes the
  // length, so a dump shows the masked bytes rather than the wire's exact offsets.
  std::string masked = ScrubSMBPasswords(std::string(static_cast<const char*>(data), length));
  std::string text = HexDumpText(label, masked.data(), masked.size());
  LogMsgEx(&g_ls, LOG_VERBOSE, "hex_dump", "\n%s", text.c_str());
}
