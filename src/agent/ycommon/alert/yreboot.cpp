#include "alert/yreboot.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alert/yreboot_internal.h"
#include "alert/yua_controller.h"
#include "base/handles.h"
#include "base/ystring.h"
#include "files/dirs.h"
#include "files/safefile.h"
#include "log/ylog.h"
#include "platform/loggedin.h"
#include "process/yrun.h"

namespace {

constexpr size_t kRebootTextSize = 2048;
constexpr size_t kNumberFieldMax = 10;
constexpr size_t kUptimeOutputMax = 1024;
constexpr int kRebootCommandSeconds = 60;

// Where the kernel's process files are read from; tests point it at a tree of their own.
std::string s_procRoot = "/proc";

void LogInvalid(const char* text) {
  LogMsgEx(&g_ls, LOG_NORMAL, "ParseRebootString",
           "ParseRebootString: Invalid reboot string received '%s'", text);
}

// The decimal value of at most the first 10 characters of [begin, end) without the last one
// taken (the closing quote).
int QuotedNumber(const char* begin, const char* end) {
  size_t length = static_cast<size_t>(end - begin);
  if (length > kNumberFieldMax) length = kNumberFieldMax;
  if (length == 0) return 0;
  std::string digits(begin, length - 1);
  long value = strtol(digits.c_str(), nullptr, 10);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int>(value);
}

// The words of `text`, split at white space.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// `text[begin, end)` as a decimal number of at most nine digits (a billion days is far beyond
// any uptime, and the products below stay far inside a long).
bool UptimeNumber(const std::string& text, size_t begin, size_t end, long* value) {
  if (begin >= end || end - begin > 9) return false;
  *value = 0;
  for (size_t k = begin; k < end; ++k) {
    if (!isdigit(static_cast<unsigned char>(text[k]))) return false;
    *value = *value * 10 + (text[k] - '0');
  }
  return true;
}

// Seconds of one comma-separated part of the uptime: "N unit" or "H:MM". `days` is set for a
// part counted in days. False for anything else (user counts, load averages, numbers too long).
bool UptimePart(const std::string& part, long* seconds, bool* days) {
  std::vector<std::string> words = Words(part);
  *days = false;
  if (words.size() == 1) {
    const std::string& clock = words[0];
    size_t colon = clock.find(':');
    long hours = 0, minutes = 0;
    if (colon == std::string::npos || !UptimeNumber(clock, 0, colon, &hours) ||
        !UptimeNumber(clock, colon + 1, clock.size(), &minutes)) {
      return false;
    }
    *seconds = hours * 3600 + minutes * 60;
    return true;
  }
  long n = 0;
  if (words.size() != 2 || !UptimeNumber(words[0], 0, words[0].size(), &n)) return false;
  const std::string& unit = words[1];
  auto starts = [&unit](const char* word) { return unit.rfind(word, 0) == 0; };
  if (starts("day")) {
    *days = true;
    *seconds = n * 86400;
  } else if (starts("hr") || starts("hour")) {
    *seconds = n * 3600;
  } else if (starts("min")) {
    *seconds = n * 60;
  } else if (starts("sec")) {
    *seconds = n;
  } else {
    return false;
  }
  return true;
}

std::string ServiceStartedPath() {
  std::string dir = AppDataDir();
  if (dir.empty()) return std::string("./") + kServiceStartedMarker;
  if (dir.back() != '/') dir += '/';
  return dir + kServiceStartedMarker;
}

// The recorded service start time. False when the marker is absent, unreadable or empty.
bool ReadServiceStart(long* start) {
  std::string path = ServiceStartedPath();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  std::string data;
  if (!SafeReadFile(path.c_str(), 1024, &data, "ProcessRebootPending")) return false;
  if (data.empty()) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ProcessRebootPending",
             "Nothing to read from serviceStartMarkerFile=%s", path.c_str());
    return false;
  }
  *start = strtol(data.c_str(), nullptr, 10);
  return true;
}

// Whether the machine has not booted since the recorded service start.
bool NotBootedSinceServiceStart() {
  long start = 0;
  if (!ReadServiceStart(&start)) return false;
  long now = static_cast<long>(time(nullptr));
  if (now < start) {
    LogMsgEx(
        &g_ls, LOG_NORMAL, "ProcessRebootPending",
        "ProcessRebootPending: Machine time suggests clock drift. Returning reboot as not pending");
    return false;
  }
  long boot = now - getUpTime();
  return boot < start;
}

bool RecordServiceStart() {
  std::string text = StringPrintf("%ld\n", static_cast<long>(time(nullptr)));
  return SafeReplaceFile(ServiceStartedPath().c_str(), text, 0644, "ProcessRebootPending");
}

bool MarkerExists(const char* path) {
  struct stat st;
  return path && lstat(path, &st) == 0;
}

// Shows one alert and waits for it; false when it could not be started.
bool RunAlert(YUAController* alert, const char* alertName, void* stopFlag) {
  alert->wait = true;
  alert->launch_type = 2;
  alert->wait_override = stopFlag;
  alert->suffix = YUASuffixForName(alertName);
  alert->markers.SetSuffix(alert->suffix);
  if (alert->CreateAlert() == 0) return true;
  LogMsgEx(&g_ls, LOG_NORMAL, "ProcessRebootFlags",
           "Failed to create alert window process: YUserAlert '%s'", "");
  return false;
}

// The notice that the machine restarts: after a Snooze (timeout = the delay) or for option 2.
bool ShowRestartNotice(YUAController* alert, const std::string& message, int timeout,
                       void* stopFlag) {
  alert->ok = true;
  alert->name = kYUA_NAME_REBOOT2;
  alert->title = kYUA_TITLE_REBOOT2;
  alert->set_alert_timeout(timeout);
  alert->message = message;
  return RunAlert(alert, kYUA_NAME_REBOOT2, stopFlag);
}

std::string DelayNotice(int delay) {
  return StringPrintf("\"%s %d\"", kYUA_MSG_REBOOT2, delay / 60);
}

int PromptUser(const RebootRequest& request, void* stopFlag, uint32_t* status) {
  YUAController alert;
  alert.SetDefaults();
  alert.yes_no = true;
  alert.name = kYUA_NAME_REBOOT;
  alert.title = kYUA_TITLE_REBOOT;
  alert.set_alert_timeout(request.timeout);
  alert.message = request.message[0] ? StringPrintf("\"%s\" ", request.message) : kYUA_MSG_REBOOT;
  alert.default_answer = request.defaultAnswer == 1 ? 2 : request.defaultAnswer == 0 ? 1 : 3;
  if (!RunAlert(&alert, kYUA_NAME_REBOOT, stopFlag)) {
    *status = kRebootStatusNoAlert;
    return 0;
  }
  if (alert.markers.Exists(kYES_FILE)) {
    alert.markers.Delete(kYES_FILE);
    LogMsgEx(&g_ls, LOG_VERBOSE, "ProcessRebootFlags",
             "ProcessRebootFlags: Rebooting now, user picked Yes.");
    *status = 0;
    return 0;
  }
  if (alert.markers.Exists(kSNOOZE_FILE)) {
    alert.markers.Delete(kSNOOZE_FILE);
    LogMsgEx(&g_ls, LOG_VERBOSE, "ProcessRebootFlags",
             "ProcessRebootFlags: Force reboot with delay of %d seconds", request.delay);
    alert.ResetArguments();
    bool shown = ShowRestartNotice(&alert, DelayNotice(request.delay), request.delay, stopFlag);
    *status = shown ? 0 : kRebootStatusNoAlert;
    return 0;
  }
  LogMsgEx(&g_ls, LOG_VERBOSE, "ProcessRebootFlags", "ProcessRebootFlags: User canceled reboot.");
  *status = kRebootStatusCancelled;
  return 1;
}

const char* OptionName(int option) {
  switch (option) {
    case 0:
      return "reboot=No";
    case 1:
      return "reboot=YesPromptYes";
    case 2:
      return "reboot=YesPromptNo";
    default:
      return "ERROR: no reboot flag set";
  }
}

// Seconds of uptime printed by the `uptime` command; 0 when it cannot be read.
long UptimeFromCommand() {
  ProcessResult r = ReadCommandOutput({"uptime"}, kUptimeOutputMax);
  if (!r.ran()) {
    YLOG(LOG_NORMAL, "getUpTime: cannot run uptime: %s", RunFailureText(r).c_str());
    return 0;
  }
  return ParseUptimeText(r.out.c_str());
}

// One small file of the kernel's (they report no size, so it is read once into a buffer);
// empty when it cannot be read.
std::string ReadProcFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  char buffer[1024];
  ssize_t n;
  do {
    n = read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The leading decimal digits of `text` as a number; false when there are none.
bool LeadingNumber(const std::string& text, unsigned long long* value) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  *value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// Seconds since PID 1 started, from the kernel's uptime and PID 1's start time (field 22 of its
// stat line, in clock ticks after boot); -1 when they cannot be read.
long InitProcessAge() {
  std::string uptime = ReadProcFile(s_procRoot + "/uptime");
  std::string stat = ReadProcFile(s_procRoot + "/1/stat");
  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself.
  size_t nameEnd = stat.rfind(')');
  unsigned long long upSeconds = 0, startTicks = 0;
  if (ticksPerSecond <= 0 || nameEnd == std::string::npos || !LeadingNumber(uptime, &upSeconds)) {
    return -1;
  }
  std::vector<std::string> fields = Words(stat.substr(nameEnd + 1));  // from field 3 on
  if (fields.size() < 20 || !LeadingNumber(fields[19], &startTicks)) return -1;
  unsigned long long startSeconds = startTicks / static_cast<unsigned long long>(ticksPerSecond);
  // A start after the kernel's uptime is no age; neither is one beyond a long.
  if (startSeconds > upSeconds ||
      upSeconds - startSeconds > static_cast<unsigned long long>(LONG_MAX)) {
    return -1;
  }
  return static_cast<long>(upSeconds - startSeconds);
}

}  // namespace

void ProcessRebootMessage(char* text) {
  if (!text) return;
  char* out = text;
  for (const char* in = text; *in; ++in) {
    if (in[0] == '\\' && in[1] == ',') continue;
    *out++ = *in;
  }
  *out = '\0';
}

bool ParseRebootString(const char* text, RebootRequest* request) {
  if (!text || !request) return false;
  *request = RebootRequest{};
  char buffer[kRebootTextSize];
  if (!CopyCut(buffer, sizeof buffer, text)) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ParseRebootString",
             "Reboot string of %zu bytes is longer than %zu; ignoring it", strlen(text),
             sizeof buffer - 1);
    return false;
  }
  const char* end = buffer + strlen(buffer);
  LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ParseRebootString", "Parsing reboot string %s", buffer);

  const char* equals = strchr(buffer, '=');
  if (!equals) {
    LogMsgEx(&g_ls, LOG_NORMAL, "ParseRebootString",
             "ParseRebootString: Invalid patch payload received, invalid REBOOT '%s'", buffer);
    return false;
  }
  const char* comma = strchr(equals, ',');
  if (!comma) {
    LogInvalid(buffer);
    return false;
  }
  if (equals[1] != '1' && equals[1] != '2') return true;  // option 0: nothing more to read
  request->option = equals[1] - '0';

  // Message: after the comma and the opening quote, up to the next comma without a backslash.
  if (comma + 2 > end) {
    LogInvalid(buffer);
    return false;
  }
  const char* start = comma + 2;
  const char* close = nullptr;
  for (const char* p = start; p < end; ++p) {
    if (*p == ',' && p[-1] != '\\') {
      close = p;
      break;
    }
  }
  if (!close) {
    LogInvalid(buffer);
    return false;
  }
  size_t length = static_cast<size_t>(close - start);
  if (length > sizeof request->message - 1) length = sizeof request->message - 1;
  memcpy(request->message, start, length);
  request->message[length] = '\0';
  if (length > 0 && request->message[length - 1] == '"') request->message[length - 1] = '\0';
  ProcessRebootMessage(request->message);

  // Default answer, then the quoted timeout up to the next comma.
  char answer = close + 1 < end ? close[1] : '\0';
  request->defaultAnswer = answer == '1' ? 1 : answer == '2' ? 2 : 0;
  if (close + 4 > end) {
    LogInvalid(buffer);
    return false;
  }
  const char* timeoutEnd = strchr(close + 3, ',');
  if (!timeoutEnd) {
    LogInvalid(buffer);
    return false;
  }
  request->timeout = timeoutEnd > close + 4 ? QuotedNumber(close + 4, timeoutEnd) : 0;

  // Check-login character, then the quoted delay to the end of the text.
  request->checkLogin = timeoutEnd + 1 < end && timeoutEnd[1] == '1';
  if (timeoutEnd + 4 > end) {
    LogInvalid(buffer);
    return false;
  }
  request->delay = QuotedNumber(timeoutEnd + 4, end);
  LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "ParseRebootString", "Reboot with timeout %d and delay %d",
           request->timeout, request->delay);
  return true;
}

int ProcessRebootFlags(bool noReboot, const char* /*installDir*/, void* stopFlag, int /*reserved*/,
                       uint32_t* status, const char* /*appDataDir*/, RebootRequest request) {
  uint32_t ignored = 0;
  if (!status) status = &ignored;
  for (char* p = request.message; *p; ++p) {
    if (*p == '"') *p = '\'';
  }
  if (noReboot) {
    YLOG(LOG_VERBOSE,
         "ProcessRebootFlags: DEBUG option of noreboot=true is on in veq.conf.  This client NEEDS "
         "to "
         "reboot, option=%d '%s'",
         request.option, request.message);
    return 1;
  }
  YLOG(LOG_VERBOSE, "ProcessRebootFlags: Need to reboot, option=%s '%s'",
       OptionName(request.option), request.message);
  switch (request.option) {
    case 0:
      YLOG(LOG_NORMAL,
           "ProcessRebootFlags: Reboot required by patches installed, but Reboot = no.");
      *status = 0;
      return 1;
    case 1:
      if (request.checkLogin && !IsLoggedIn()) {
        YLOG(LOG_NORMAL,
             "ProcessRebootFlags: Reboot required but no user logged in. Forcing reboot.");
        *status = 0;
        return 0;
      }
      return PromptUser(request, stopFlag, status);
    case 2:
      if (IsLoggedIn()) {
        YUAController alert;
        alert.SetDefaults();
        std::string message = request.message[0] ? StringPrintf("\"%s\"", request.message)
                                                 : DelayNotice(request.delay);
        int timeout = request.timeout != 0 ? request.timeout : kRebootNoticeTimeout;
        if (!ShowRestartNotice(&alert, message, timeout, stopFlag)) {
          *status = kRebootStatusNoAlert;
          return 0;
        }
      }
      YLOG(LOG_VERBOSE, "ProcessRebootFlags: Rebooting now, for no prompt option.");
      *status = 0;
      return 0;
    default:
      *status = 0;
      return 0;
  }
}

int RebootThisSucker() {
  const char* replacement = getenv(kRebootCommandVariable);
  const char* command = replacement && *replacement ? replacement : kRebootCommand;
  YLOG(LOG_VERBOSE, "RebootThisSucker: cmd %s", command);
  // Through the shell, as a replacement command may be a command line; the wait is bounded,
  // since a restart that started ends this process anyway.
  int status = -1;
  if (!RunCommandArgv({"/bin/sh", "-c", command}, &status, nullptr, kRebootCommandSeconds)) {
    return -1;
  }
  return status;
}

bool ProcessRebootPending(const char* pendingMarkerPath, int mode) {
  bool pending = NotBootedSinceServiceStart();
  if (mode != 1) return pending;
  pending = pending && MarkerExists(pendingMarkerPath);
  RecordServiceStart();
  if (!pending && pendingMarkerPath) SafeRemove(pendingMarkerPath, "ProcessRebootPending");
  return pending;
}

bool ServiceStartRebootCheck(const char* appDataDir) {
  bool notBooted = NotBootedSinceServiceStart();
  RecordServiceStart();
  std::string dir = appDataDir ? appDataDir : "";
  if (!dir.empty() && dir.back() != '/') dir += '/';
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return notBooted;
  std::string prefix = std::string(kRebootPendingMarker) + "-";
  bool anyPending = false;
  while (struct dirent* entry = readdir(d)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    std::string path = dir + entry->d_name;
    if (notBooted) {
      anyPending = true;
    } else {
      SafeRemove(path.c_str(), "ServiceStartRebootCheck");
    }
  }
  closedir(d);
  return anyPending;
}

long ParseUptimeText(const char* text) {
  if (!text) return 0;
  std::string s(text);
  size_t at = 0;
  for (;;) {
    at = s.find("up", at);
    if (at == std::string::npos) return 0;
    bool wordStart = at == 0 || isspace(static_cast<unsigned char>(s[at - 1]));
    bool wordEnd = at + 2 < s.size() && isspace(static_cast<unsigned char>(s[at + 2]));
    if (wordStart && wordEnd) break;
    at += 2;
  }
  std::string rest = s.substr(at + 2);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 2) {
    size_t comma = rest.find(',', start);
    parts.push_back(
        rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  long total = 0;
  bool days = false;
  if (!UptimePart(parts[0], &total, &days)) return 0;
  long more = 0;
  bool moreDays = false;
  if (days && parts.size() > 1 && UptimePart(parts[1], &more, &moreDays) && !moreDays)
    total += more;
  return total;
}

long getUpTime() {
  long parsed = UptimeFromCommand();
  long initAge = InitProcessAge();
  LogMsgEx(&g_ls, LOG_VERBOSE_FILE, "getUpTime",
           "getUpTime: uptime says %ld s, PID 1 started %ld s ago", parsed, initAge);
  // `uptime` counts from the kernel's boot, which in a container is the host's; PID 1 starts
  // with the system the agent runs in. A figure that could not be read (0 or -1) does not count.
  if (initAge < 0) return parsed;
  if (parsed <= 0) return initAge;
  return std::min(parsed, initAge);
}

void SetUptimeProcRoot(const char* root) {
  s_procRoot = root ? root : "/proc";
}
