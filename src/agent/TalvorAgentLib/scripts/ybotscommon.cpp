#include "scripts/ybotscommon.h"

#include <errno.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <initializer_list>
#include <mutex>

#include "base/handles.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "config/yuid.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "files/safefile.h"
#include "log/ylog.h"
#include "transfer/web.h"

namespace {

constexpr size_t kWebUrlSize = 256;
constexpr char kRandomAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr mode_t kCacheDirMode = 0700;

// Narrows one file of the cache to 0600 when it is the agent's own; true when it changed.
bool NarrowCacheFile(int dir, const char* name) {
  Fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !IsOwnFile(st) || (st.st_mode & 077) == 0)
    return false;
  return fchmod(fd.get(), st.st_mode & kYbotCacheFileMode) == 0;
}

// The cache holds what the appliance sends for this machine alone: root's only. Caches of older
// agents (0755, files 0644) are narrowed once per process and folder.
void KeepCachePrivate(const std::string& dir) {
  static std::mutex s_mu;
  static std::string s_done;
  std::lock_guard<std::mutex> guard(s_mu);
  if (s_done == dir) return;
  s_done = dir;
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) {
    YLOG(LOG_NORMAL, "GetYbotCacheDir: %s is not the agent's own folder; left as it is",
         dir.c_str());
    return;
  }
  int changed = (st.st_mode & 07777) != kCacheDirMode && fchmod(fd.get(), kCacheDirMode) == 0;
  DIR* entries = fdopendir(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  while (struct dirent* e = entries ? readdir(entries) : nullptr) {
    if (e->d_name[0] != '.') changed += NarrowCacheFile(fd.get(), e->d_name);
  }
  if (entries) closedir(entries);
  if (changed)
    YLOG(LOG_NORMAL, "Script cache %s made private (folder 0700, files 0600)", dir.c_str());
}

// A cut address would name another server or page: nothing is used.
int RefuseWebUrl(char* buffer, const char* what) {
  LogMsgEx(&g_ls, LOG_NORMAL, "getWebUrl", "getWebUrl: %s longer than %zu characters refused", what,
           kWebUrlSize - 1);
  buffer[0] = '\0';
  return 0;
}

// An address that does not fit is left empty, never cut: its callers fetch nothing then.
void RefuseServiceUrl(char* buffer, size_t size, const char* tag) {
  LogMsgEx(&g_ls, LOG_NORMAL, tag, "%s: address longer than %zu characters refused", tag, size - 1);
  buffer[0] = '\0';
}

bool NameIs(const xmlNode* node, const char* name) {
  return node && node->name && strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Parses a script document and checks that its root is "ybots"; logs the messages every reader
// of a script document shares, once under each tag.
XmlDocHandle ReadYbotsDocument(const char* path, std::initializer_list<const char*> tags,
                               uint32_t flags) {
  const char* problem = nullptr;
  XmlDocHandle doc = ReadXmlDocument(path, nullptr);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!doc)
    problem = "Document not parsed successfully";
  else if (!root)
    problem = "Empty document";
  else if (!NameIs(root, "ybots"))
    problem = "Not a ybots document";
  if (!problem) return doc;
  for (const char* tag : tags) LogMsgEx(&g_ls, flags, tag, "%s: %s", tag, problem);
  return nullptr;
}

// The name of an <event> element whose first attribute is "name"; empty for anything else.
std::string EventName(xmlNode* node) {
  if (node->type != XML_ELEMENT_NODE || !NameIs(node, "event")) return "";
  xmlAttr* first = node->properties;
  if (!first || !NameIs(reinterpret_cast<xmlNode*>(first), "name")) return "";
  return XmlNodeText(first->children);
}

char* AttributeCopy(xmlAttr* attr) {
  std::string value = XmlNodeText(attr->children);
  return strdup(value.c_str());
}

}  // namespace

bool IsSafeYbotVersion(const char* version) {
  if (!version || !*version) return false;
  size_t length = strnlen(version, kYbotVersionMax + 1);
  if (length > kYbotVersionMax) return false;
  if (strchr(version, '/') || strstr(version, "..")) return false;
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(version[i]) < 0x20 || version[i] == 0x7f) return false;
  }
  return true;
}

void KeepYbotCachePrivate() {
  std::string dir = AppDataDir() + "ybots_cache/";
  if (IsDirectory(dir)) KeepCachePrivate(dir);
}

int GetYbotCacheDir(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  std::string dir = AppDataDir();
  if (dir.empty()) dir = ".";
  dir += "ybots_cache/";
  if (!CopyCut(buffer, size, dir.c_str()) || (!dir_exists(buffer) && !mkdir_p(buffer))) {
    YLOG(LOG_VERBOSE, "GetYbotCacheDir: Failed to create cache dir");
    return 0;
  }
  KeepCachePrivate(dir);
  return 1;
}

int GetYbotLocalPath(int32_t id, const char* version, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  if (!IsSafeYbotVersion(version)) {
    YLOG(LOG_NORMAL, "GetYbotLocalPath: refusing ybot [%d] with unsafe version", id);
    return 0;
  }
  char dir[1024];
  if (!GetYbotCacheDir(dir, sizeof dir)) return 0;
  if (!FormatCut(buffer, size, "%s%d-%s.xml", dir, id, version)) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}

int GetYbotTempDir(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  std::string base = UserDataDir();
  if (base.empty()) base = "./";
  // In the shared user folder: never through a link or into another user's folder.
  base += "tmp";
  if (!SafeOwnFolder(base.c_str(), 0755, "GetYbotTempDir")) return 0;
  base += "/";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) break;
    std::string dir = base;
    for (unsigned char b : bytes) dir += kRandomAlphabet[b % 36];
    dir += "/";
    // mkdir itself decides whether the name was free, so two callers never share a directory.
    if (mkdir(dir.c_str(), 0700) == 0) return CopyCut(buffer, size, dir.c_str()) ? 1 : 0;
    if (errno != EEXIST) break;
  }
  YLOG(LOG_VERBOSE, "GetYbotTempDir: Failed to create cache dir");
  return 0;
}

int IsFileWritable(const char* path) {
  if (!path) return 0;
  if (FileExists(path)) return access(path, W_OK) == 0 ? 1 : 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  close(fd);
  unlink(path);
  return 1;
}

int getWebUrl(char* buffer) {
  if (!buffer) return 0;
  buffer[0] = '\0';
  std::string weburl = ConfigGetString("weburl");
  if (!weburl.empty()) {
    if (CopyCut(buffer, kWebUrlSize, weburl.c_str())) return 1;
    return RefuseWebUrl(buffer, "weburl");
  }
  std::string host = ConfigGetString("host");
  if (host.empty()) return 0;
  int port = GetHostWebPort(host.c_str());
  if (port != 80 && port != 443) return 0;
  if (FormatCut(buffer, kWebUrlSize, "%s://%s", port == 443 ? "https" : "http", host.c_str()))
    return 1;
  return RefuseWebUrl(buffer, "web address of the host");
}

namespace {

// Machine identifier and web base of both addresses, each escaped or logged when missing.
void ServiceParts(const char* tag, std::string* yuid, std::string* base) {
  char id[kYuidSize] = {0};
  char web[kWebUrlSize] = {0};
  GetYuid(id);
  getWebUrl(web);
  if (!id[0]) LogMsgEx(&g_ls, LOG_VERBOSE, tag, "%s: FAILED to get yuid!", tag);
  if (!web[0]) LogMsgEx(&g_ls, LOG_VERBOSE, tag, "%s: FAILED to get webUrl!", tag);
  CText escaped(urlencode(id));
  *yuid = escaped ? escaped.get() : "";
  *base = web;
}

}  // namespace

void BuildYbotDownloadUrl(char* buffer, size_t size, int32_t id, const char* version) {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  std::string yuid, base;
  ServiceParts("BuildYbotDownloadUrl", &yuid, &base);
  CText escapedVersion(urlencode(version ? version : ""));
  CText escapedClient(urlencode(kYbotClientVersion));
  if (!FormatCut(buffer, size,
                 "%s/service/ybot_service_notsoap.php?METHOD=getybot&YUID=%s&YBOT_ID=%d&"
                 "YBOT_VERSION=%s&CLIENT_VERSION=%s",
                 base.c_str(), yuid.c_str(), id, escapedVersion ? escapedVersion.get() : "",
                 escapedClient ? escapedClient.get() : ""))
    RefuseServiceUrl(buffer, size, "BuildYbotDownloadUrl");
}

void BuildYbotConfigUrl(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  std::string yuid, base;
  ServiceParts("BuildYbotConfigUrl", &yuid, &base);
  if (!FormatCut(buffer, size, "%s/service/ybot_service_notsoap.php?METHOD=getybotconfig&YUID=%s",
                 base.c_str(), yuid.c_str()))
    RefuseServiceUrl(buffer, size, "BuildYbotConfigUrl");
}

XmlDocHandle ParseXmlDocument(std::string_view data, const char* name, std::string* error,
                              size_t max) {
  if (data.size() > max) {
    if (error) *error = "document larger than " + std::to_string(max) + " bytes";
    return nullptr;
  }
  // No XML_PARSE_NOENT and no DTD options: no external subset or entity is fetched, entity
  // references stay nodes of their own (XmlNodeText keeps them as written), and libxml2's own
  // amplification limits apply to the one parse of each declared entity.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  XmlDocHandle doc(
      xmlReadMemory(data.data(), static_cast<int>(data.size()), name, nullptr, options));
  if (!doc) {
    if (error) {
      const xmlError* last = xmlGetLastError();
      *error = last && last->message ? last->message : "unknown error";
      while (!error->empty() && (error->back() == '\n' || error->back() == '\r')) error->pop_back();
    }
    return nullptr;
  }
  xmlDtd* subset = doc->intSubset;
  if (subset && (subset->entities || subset->pentities)) {
    YLOG(LOG_NORMAL, "ReadXmlDocument: %s declares entities; they are not expanded",
         name ? name : "document");
  }
  return doc;
}

XmlDocHandle ReadXmlDocument(const char* path, std::string* error) {
  std::string data;
  if (!path || !SafeReadFile(path, kYbotDocumentMax, &data, "ReadXmlDocument")) {
    if (error) *error = ErrnoText(errno);
    return nullptr;
  }
  return ParseXmlDocument(data, path, error);
}

std::string XmlNodeText(xmlNode* node) {
  if (!node) return "";
  std::string out;
  for (xmlNode* n = node->type == XML_ELEMENT_NODE ? node->children : node; n; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) {
      out += reinterpret_cast<const char*>(n->content);
    } else if (n->type == XML_ENTITY_REF_NODE && n->name) {
      out += '&';
      out += reinterpret_cast<const char*>(n->name);
      out += ';';
    }
  }
  return out;
}

std::string XmlAttributeText(xmlNode* element, const char* name) {
  if (!element || element->type != XML_ELEMENT_NODE) return "";
  for (xmlAttr* attr = element->properties; attr; attr = attr->next) {
    if (NameIs(reinterpret_cast<xmlNode*>(attr), name)) return XmlNodeText(attr->children);
  }
  return "";
}

xmlNode* FirstElementChild(xmlNode* parent, const char* name) {
  if (!parent) return nullptr;
  for (xmlNode* n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && (!name || NameIs(n, name))) return n;
  }
  return nullptr;
}

xmlNode* FindConfigElement(xmlNode* root) {
  xmlNode* ybot = FirstElementChild(root, nullptr);
  if (!NameIs(ybot, "ybot")) return nullptr;
  xmlNode* config = FirstElementChild(ybot, nullptr);
  return NameIs(config, "config") ? config : nullptr;
}

xmlNode* FindExecuteElement(xmlNode* root) {
  return FirstElementChild(FindConfigElement(root), "execute");
}

xmlNode* FindScheduleElement(xmlNode* root) {
  return FirstElementChild(FindExecuteElement(root), "schedule");
}

void ybotScheduleFree(YbotSchedule* schedule) {
  if (!schedule) return;
  for (char** field : {&schedule->minutes, &schedule->hours, &schedule->daysOfMonth,
                       &schedule->months, &schedule->daysOfWeek}) {
    free(*field);
    *field = nullptr;
  }
}

namespace {

// The schedule element's five texts; 1, or 0 without a message when there is none.
int ScheduleOf(xmlNode* root, YbotSchedule* schedule) {
  xmlNode* element = FindScheduleElement(root);
  if (!element) return 0;
  const struct {
    const char* name;
    char** field;
  } fields[] = {{"minutes", &schedule->minutes},
                {"hours", &schedule->hours},
                {"daysOfMonth", &schedule->daysOfMonth},
                {"months", &schedule->months},
                {"daysOfWeek", &schedule->daysOfWeek}};
  for (xmlAttr* attr = element->properties; attr; attr = attr->next) {
    for (const auto& f : fields) {
      if (NameIs(reinterpret_cast<xmlNode*>(attr), f.name) && !*f.field)
        *f.field = AttributeCopy(attr);
    }
  }
  return 1;
}

// The event bits of the execute element; 1 (also for none), or 0 when there is no such element.
int EventsOf(xmlNode* root, uint16_t* mask) {
  xmlNode* execute = FindExecuteElement(root);
  if (!execute) return 0;
  for (xmlNode* n = execute->children; n; n = n->next) {
    std::string value = EventName(n);
    if (value == "BOOTUP")
      *mask |= kYbotEventBootup;
    else if (value == "LOGON")
      *mask |= kYbotEventLogon;
    else if (value == "NOW")
      *mask |= kYbotEventNow;
  }
  return 1;
}

}  // namespace

int GetYbotSchedule(const char* path, YbotSchedule* schedule) {
  if (schedule) *schedule = YbotSchedule{};
  if (!path || !schedule) {
    YLOG(LOG_NORMAL, "GetYbotSchedule: Invalid Arguments");
    return 0;
  }
  XmlDocHandle doc = ReadYbotsDocument(path, {"GetYbotSchedule"}, LOG_NORMAL);
  return doc ? ScheduleOf(xmlDocGetRootElement(doc.get()), schedule) : 0;
}

int GetYbotEvents(const char* path, uint16_t* mask) {
  if (mask) *mask = 0;
  if (!path || !mask) {
    YLOG(LOG_NORMAL, "GetYbotEvents: Invalid Arguments");
    return 0;
  }
  XmlDocHandle doc = ReadYbotsDocument(path, {"GetYbotEvents"}, LOG_NORMAL);
  return doc ? EventsOf(xmlDocGetRootElement(doc.get()), mask) : 0;
}

void GetYbotRunConditions(const char* path, YbotRunConditions* out) {
  if (!out) return;
  ybotScheduleFree(&out->schedule);
  *out = YbotRunConditions{};
  XmlDocHandle doc = ReadYbotsDocument(path, {"GetYbotSchedule", "GetYbotEvents"}, LOG_NORMAL);
  if (!doc) return;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  out->hasSchedule = ScheduleOf(root, &out->schedule) == 1;
  out->hasEvents = EventsOf(root, &out->events) == 1;
}

int GetYbotVersion(const char* path, char** version) {
  if (version) *version = nullptr;
  if (!path || !version) {
    YLOG(LOG_VERBOSE, "GetYbotVersion: Invalid Arguments");
    return 0;
  }
  XmlDocHandle doc = ReadYbotsDocument(path, {"GetYbotVersion"}, LOG_VERBOSE);
  if (!doc) return 0;
  xmlNode* config = FindConfigElement(xmlDocGetRootElement(doc.get()));
  if (!config) return 0;
  if (xmlHasProp(config, reinterpret_cast<const xmlChar*>("version")))
    *version = strdup(XmlAttributeText(config, "version").c_str());
  return 1;
}

int RemoveNowEvent(const char* path) {
  if (!path) {
    YLOG(LOG_NORMAL, "RemoveNowEvent: Invalid Agruments");
    return 0;
  }
  XmlDocHandle doc = ReadXmlDocument(path, nullptr);
  if (!doc) {
    YLOG(LOG_NORMAL, "RemoveNowEvent: Document not parsed successfully");
    return 0;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) {
    YLOG(LOG_NORMAL, "RemoveNowEvent: Empty document");
    return 0;
  }
  if (!NameIs(root, "ybots")) {
    YLOG(LOG_NORMAL, "RemoveNowEvent: Not a ybots document");
    return 0;
  }
  xmlNode* execute = FindExecuteElement(root);
  if (!execute) return 0;
  for (xmlNode* n = execute->children; n; n = n->next) {
    if (EventName(n) != "NOW") continue;
    xmlUnlinkNode(n);
    xmlFreeNode(n);
    xmlChar* out = nullptr;
    int length = 0;
    xmlDocDumpMemory(doc.get(), &out, &length);
    if (!out) return 0;
    bool ok = SafeReplaceFile(
        path, std::string_view(reinterpret_cast<char*>(out), static_cast<size_t>(length)), 0644,
        "RemoveNowEvent");
    xmlFree(out);
    return ok ? 1 : 0;
  }
  return 0;
}
