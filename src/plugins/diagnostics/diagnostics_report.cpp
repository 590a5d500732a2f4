#include "diagnostics_report.h"

#include <errno.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "base/version.h"

namespace diagnostics {
namespace {

constexpr size_t kStateRecordSize = 88;
constexpr size_t kStateIdOffset = 0;
constexpr size_t kStateNextOffset = 80;
// The agent lists at most this many scripts, and keeps one state record per script.
constexpr size_t kScriptsMax = 100000;
// The agent refuses script documents larger than this, the list included.
constexpr size_t kListBytesMax = 4 * 1024 * 1024;
constexpr size_t kVersionMax = 255;
constexpr size_t kProcFileMax = 4096;
// A stored next run this far in the past has missed three passes of the 30-second scheduler.
constexpr int64_t kOverdueSeconds = 90;

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

enum class FileRead { kOk, kMissing, kUnreadable, kTooLarge };

const char* FileReadName(FileRead read) {
  switch (read) {
    case FileRead::kOk:
      return "ok";
    case FileRead::kMissing:
      return "missing";
    case FileRead::kTooLarge:
      return "too_large";
    case FileRead::kUnreadable:
      break;
  }
  return "unreadable";
}

// A link at the path is refused, as the agent refuses links in its folders, and a FIFO there
// cannot block: it is opened without waiting for a writer and refused as not a regular file. Proc
// files give size 0, so the loop reads to the end.
FileRead ReadInto(const std::string& path, size_t cap, std::string* out) {
  Fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return errno == ENOENT ? FileRead::kMissing : FileRead::kUnreadable;
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return FileRead::kUnreadable;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::kUnreadable;
    if (n == 0) return FileRead::kOk;
    if (out->size() + static_cast<size_t>(n) > cap) return FileRead::kTooLarge;
    out->append(buffer, static_cast<size_t>(n));
  }
}

// Reads a whole regular file of at most `cap` bytes; `out` stays empty unless it all was read.
FileRead ReadCapped(const std::string& path, size_t cap, std::string* out) {
  out->clear();
  FileRead read = ReadInto(path, cap, out);
  if (read != FileRead::kOk) out->clear();
  return read;
}

// The process's start in clock ticks after boot: field 22 of /proc/self/stat. The command name
// (field 2, in parentheses) may hold blanks and parentheses itself, so fields count from the
// last ")".
bool ProcessStartTicks(unsigned long long* ticks) {
  std::string stat;
  if (ReadCapped("/proc/self/stat", kProcFileMax, &stat) != FileRead::kOk) return false;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return false;
  }
  char* end = nullptr;
  errno = 0;
  *ticks = strtoull(p + 1, &end, 10);
  return errno == 0 && end != p + 1;
}

// The system's uptime as `uptime` counts it (in a container with its own /proc/uptime, from the
// container's start); the boot clock when /proc/uptime cannot be read.
int64_t SystemUptime(int64_t bootClock) {
  std::string text;
  if (ReadCapped("/proc/uptime", kProcFileMax, &text) != FileRead::kOk) return bootClock;
  char* end = nullptr;
  double seconds = strtod(text.c_str(), &end);
  if (end == text.c_str() || seconds < 0) return bootClock;
  return static_cast<int64_t>(seconds);
}

bool NameIs(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string Text(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// The agent refuses a version that could name a file outside the cache, so such an entry has no
// usable document.
bool IsSafeVersion(const std::string& version) {
  if (version.empty() || version.size() > kVersionMax) return false;
  if (version.find('/') != std::string::npos || version.find("..") != std::string::npos) {
    return false;
  }
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Whether the script document of one list entry ("<id>-<version>.xml") is a regular file in the
// cache. A link is not: the agent would refuse to read through it.
bool DocumentPresent(int cacheDir, const xmlNode* entry) {
  std::string id;
  std::string version;
  for (const xmlNode* child = entry->children; child; child = child->next) {
    if (NameIs(child, "id")) id = Text(child);
    if (NameIs(child, "version")) version = Text(child);
  }
  if (cacheDir < 0 || !IsSafeVersion(version)) return false;
  std::string name = std::to_string(atoi(id.c_str())) + "-" + version + ".xml";
  struct stat st;
  return fstatat(cacheDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Counts the entries of the active-script list and those whose document is missing. False when
// the list is not a list document the agent would accept.
bool CountScripts(const std::string& cacheDir, const std::string& list, uint32_t* scripts,
                  uint32_t* missing) {
  // Parsed as the agent parses it: no network, entities left as references, no messages.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  XmlDoc doc(
      xmlReadMemory(list.data(), static_cast<int>(list.size()), "ybots.xml", nullptr, options));
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !NameIs(root, "ArrayOfYBotDesc")) return false;
  Fd dir(open(cacheDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const xmlNode* entry = root->children; entry && *scripts < kScriptsMax;
       entry = entry->next) {
    if (!NameIs(entry, "YBotDesc")) continue;
    ++*scripts;
    if (!DocumentPresent(dir.fd, entry)) ++*missing;
  }
  return true;
}

}  // namespace

void AddLine(std::string* out, const char* key, const std::string& value) {
  *out += key;
  *out += '=';
  // A line break inside a value would start a forged key.
  for (char c : value) *out += (c == '\n' || c == '\r') ? ' ' : c;
  *out += '\n';
}

void ReportVersion(const std::string& machineId, std::string* out) {
  AddLine(out, "version", VEQ_AGENT_VERSION);
  AddLine(out, "machine_id", machineId);
  AddLine(out, "protocol", "1");
}

void ReportUptime(std::string* out) {
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  unsigned long long startTicks = 0;
  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // The process's start and the boot clock count from the same boot.
  if (ticksPerSecond > 0 && ProcessStartTicks(&startTicks)) {
    int64_t started =
        static_cast<int64_t>(startTicks / static_cast<unsigned long long>(ticksPerSecond));
    int64_t uptime = boot.tv_sec > started ? boot.tv_sec - started : 0;
    AddLine(out, "agent_started", std::to_string(time(nullptr) - uptime));
    AddLine(out, "agent_uptime", std::to_string(uptime));
  } else {
    AddLine(out, "agent_started", "unknown");
    AddLine(out, "agent_uptime", "unknown");
  }
  AddLine(out, "system_uptime", std::to_string(SystemUptime(boot.tv_sec)));
}

void ReportLink(const LinkSnapshot& link, int64_t now, std::string* out) {
  AddLine(out, "link", link.state);
  AddLine(out, "link_since", std::to_string(link.since));
  AddLine(out, "link_for", std::to_string(now > link.since ? now - link.since : 0));
  AddLine(out, "link_connects", std::to_string(link.connects));
  AddLine(out, "link_redirects", std::to_string(link.redirects));
}

void ReportScheduler(const std::string& appDataDir, int64_t now, std::string* out) {
  std::string data;
  FileRead read =
      ReadCapped(appDataDir + "YLocalExecutionState.dat", kStateRecordSize * kScriptsMax, &data);
  // Bytes after the last whole record are ignored, as the agent ignores them.
  size_t records = data.size() / kStateRecordSize;
  int64_t nextRun = 0;
  int32_t nextScript = 0;
  uint32_t overdue = 0;
  for (size_t i = 0; i < records; ++i) {
    const char* record = data.data() + i * kStateRecordSize;
    int32_t id = 0;
    int64_t next = 0;
    memcpy(&id, record + kStateIdOffset, sizeof id);
    memcpy(&next, record + kStateNextOffset, sizeof next);
    if (next <= 0) continue;
    if (nextRun == 0 || next < nextRun) {
      nextRun = next;
      nextScript = id;
    }
    if (next < now - kOverdueSeconds) ++overdue;
  }
  // A file shorter than one record makes the agent's loader fail: the scheduler then keeps no
  // next-run times at all.
  const char* state = read == FileRead::kOk && records == 0 ? "empty" : FileReadName(read);
  AddLine(out, "scheduler_state", state);
  AddLine(out, "scheduler_records", std::to_string(records));
  AddLine(out, "scheduler_next_run", nextRun ? std::to_string(nextRun) : "none");
  AddLine(out, "scheduler_next_script", nextRun ? std::to_string(nextScript) : "none");
  AddLine(out, "scheduler_overdue", std::to_string(overdue));
}

void ReportCache(const std::string& installDir, const std::string& appDataDir, std::string* out) {
  std::string cacheDir = appDataDir + "ybots_cache/";
  std::string list;
  FileRead read = ReadCapped(cacheDir + "ybots.xml", kListBytesMax, &list);
  const char* listState = FileReadName(read);
  uint32_t scripts = 0;
  uint32_t missing = 0;
  if (read == FileRead::kOk && !CountScripts(cacheDir, list, &scripts, &missing)) {
    listState = "invalid";
  }
  AddLine(out, "cache_list", listState);
  AddLine(out, "cache_scripts", std::to_string(scripts));
  AddLine(out, "cache_documents_missing", std::to_string(missing));
  // The same runner check as the built-in CACHESTATUS command (installed as a link to runybot).
  struct stat st;
  bool runner = stat((installDir + "runybot.exe").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  AddLine(out, "cache_runner", runner ? "found" : "missing");
}

}  // namespace diagnostics
