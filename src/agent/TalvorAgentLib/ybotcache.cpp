#include "ybotcache.h"

#include <errno.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlwriter.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "fs.h"
#include "handles.h"
#include "safefile.h"
#include "veqconfig.h"
#include "web.h"
#include "ybotscommon.h"
#include "ylog.h"
#include "ystring.h"

// Lines of the list's readers and fetchers carry the public function's name as tag.
#define LIST_LOG(flags, ...) LogMsgEx(&g_ls, (flags), "GetActiveYbotsListFromCache", __VA_ARGS__)
#define FETCH_LOG(flags, ...) LogMsgEx(&g_ls, (flags), "GetActiveYbotsListFromServer", __VA_ARGS__)

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kUrlSize = 4096;
constexpr size_t kCompanyNameMax = 255;
constexpr size_t kSplashTextMax = 1023;

// A fetch from the script service ends after this long, whatever the service does.
constexpr long kFetchSeconds = 300;

// Set while the agent stops: a running fetch is aborted and new ones fail at once.
std::atomic<bool> s_cancelFetches{false};

// Every fetch of the cache: capped while the answer arrives (the catalogue by its own cap, a
// script document by a document's), bounded in time, cancelled by a stop.
TransferOptions FetchOptions(size_t maxBytes) {
  TransferOptions o;
  o.maxBytes = maxBytes;
  o.maxSeconds = kFetchSeconds;
  o.cancel = &s_cancelFetches;
  return o;
}

// Serialises every fetch of the list: the updater, and a scheduler or event pass that found the
// list damaged.
std::mutex s_fetchMutex;

bool NameIs(const xmlNode* node, const char* name) {
  return node && node->name && strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string CacheFile(const char* name) {
  char dir[kPathSize];
  if (!GetYbotCacheDir(dir, sizeof dir)) return "";
  return std::string(dir) + name;
}

enum class ListRead { kOk, kMissing, kUnparsable, kInvalid };

// Reads the list or the configuration answer: capped by the catalogue's size, through the one
// XML reader. Neither file has any use for a document type, so one that declares any (and with it
// entities) is refused whole.
XmlDocHandle ReadListDocument(const char* path, std::string* error) {
  std::string data;
  if (!SafeReadFile(path, kYbotListBytesMax, &data, "GetActiveYbotsListFromCache")) {
    if (error) *error = ErrnoText(errno);
    return nullptr;
  }
  XmlDocHandle doc = ParseXmlDocument(data, path, error, kYbotListBytesMax);
  if (doc && doc->intSubset) {
    if (error) *error = "a document type is not accepted";
    return nullptr;
  }
  return doc;
}

struct ListEntry {
  int32_t id;
  bool hasVersion;
  std::string version;
};

// The list as last read, with the identity of the file it came from: a pass over an unchanged
// list does not parse it again.
struct ListCache {
  std::mutex mutex;
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::vector<ListEntry> entries;
};
ListCache s_list;

bool SameFile(const ListCache& c, const struct stat& st) {
  return c.valid && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Parses the list document into entries; never fetches.
ListRead ParseList(const std::string& path, std::vector<ListEntry>* entries) {
  std::string error;
  XmlDocHandle doc = ReadListDocument(path.c_str(), &error);
  if (!doc) {
    LIST_LOG(LOG_VERBOSE, "GetActiveYbotsList: Document not parsed successfully [%s]", error.c_str());
    return ListRead::kUnparsable;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) {
    LIST_LOG(LOG_VERBOSE, "GetActiveYbotsListFromCache: Empty document");
    return ListRead::kInvalid;
  }
  if (!NameIs(root, "ArrayOfYBotDesc")) {
    LIST_LOG(LOG_VERBOSE, "GetActiveYbotsListFromCache: Not a valid document");
    return ListRead::kInvalid;
  }
  for (xmlNode* item = root->children; item; item = item->next) {
    if (item->type != XML_ELEMENT_NODE || !NameIs(item, "YBotDesc")) continue;
    if (static_cast<int32_t>(entries->size()) >= kYbotCatalogueMax) {
      LIST_LOG(LOG_NORMAL, "GetActiveYbotsListFromCache: more than %d ybots, the rest is ignored",
               kYbotCatalogueMax);
      break;
    }
    ListEntry entry{0, false, ""};
    for (xmlNode* c = item->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      if (NameIs(c, "id")) entry.id = atoi(XmlNodeText(c).c_str());
      if (NameIs(c, "version")) {
        entry.version = XmlNodeText(c);
        entry.hasVersion = true;
      }
    }
    if (entry.hasVersion && !IsSafeYbotVersion(entry.version.c_str())) {
      LIST_LOG(LOG_NORMAL, "GetActiveYbotsListFromCache: refusing ybot [%d] with unsafe version", entry.id);
      continue;
    }
    entries->push_back(std::move(entry));
  }
  return ListRead::kOk;
}

// Reads the list document (parsed again only when the file changed); never fetches.
ListRead ReadListFile(YBotDesc** list, int32_t* count) {
  std::string path = CacheFile("ybots.xml");
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    LIST_LOG(LOG_VERBOSE, "No ybots found (list): %s", path.c_str());
    return ListRead::kMissing;
  }
  std::lock_guard<std::mutex> hold(s_list.mutex);
  if (!SameFile(s_list, st)) {
    s_list.valid = false;
    s_list.entries.clear();
    ListRead read = ParseList(path, &s_list.entries);
    if (read != ListRead::kOk) {
      s_list.entries.clear();
      return read;
    }
    s_list.dev = st.st_dev;
    s_list.ino = st.st_ino;
    s_list.size = st.st_size;
    s_list.mtime = st.st_mtim;
    s_list.valid = true;
  }
  const std::vector<ListEntry>& entries = s_list.entries;
  if (!entries.empty()) {
    *list = static_cast<YBotDesc*>(calloc(entries.size(), sizeof(YBotDesc)));
    if (!*list) return ListRead::kInvalid;
    for (size_t i = 0; i < entries.size(); ++i) {
      (*list)[i].id = entries[i].id;
      if (entries[i].hasVersion) (*list)[i].version = strdup(entries[i].version.c_str());
    }
  }
  *count = static_cast<int32_t>(entries.size());
  return ListRead::kOk;
}

// An address without a web base would be read as a local path by the copy code: refuse it.
bool IsServiceUrl(const char* url, const char* tag) {
  if (IsHttpOrHttpsUrl(url)) return true;
  LogMsgEx(&g_ls, LOG_NORMAL, tag, "%s: no web service address, nothing fetched", tag);
  return false;
}

// Downloads the configuration answer into a private temporary file of the cache directory and
// returns its bytes; the file is removed again. Fetch lock held by the caller.
bool DownloadAnswer(std::string* answer) {
  char url[kUrlSize];
  BuildYbotConfigUrl(url, sizeof url);
  if (!IsServiceUrl(url, "GetActiveYbotsListFromServer")) return false;
  std::string base = CacheFile("tmpybots.xml");
  if (base.empty()) return false;
  std::string temp;
  int fd = SafeCreateTemp(base.c_str(), 0600, &temp, "GetActiveYbotsListFromServer");
  if (fd < 0) return false;
  close(fd);
  uint32_t code = 0;
  if (!DownloadFile(url, temp.c_str(), &code, FetchOptions(kYbotListBytesMax))) {
    FETCH_LOG(LOG_VERBOSE, "GetActiveYbotsListFromServer: Download failed, deleting .part file");
    unlink((temp + ".part").c_str());
    unlink(temp.c_str());
    return false;
  }
  bool ok = SafeReadFile(temp.c_str(), kYbotListBytesMax, answer, "GetActiveYbotsListFromServer");
  unlink(temp.c_str());
  return ok;
}

// Applies an answer already in memory: configuration values and the list document.
bool ApplyAnswer(const std::string& answer) {
  std::string base = CacheFile("tmpybots.xml");
  std::string temp;
  int fd = SafeCreateTemp(base.c_str(), 0600, &temp, "GetActiveYbotsListFromServer");
  if (fd < 0) return false;
  bool written = write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
  close(fd);
  bool ok = false;
  if (written) {
    SaveConfigInfo(temp.c_str());
    ok = ConvertToYbotsDescXml(temp.c_str(), CacheFile("ybots.xml").c_str()) == 1;
    if (!ok) FETCH_LOG(LOG_VERBOSE, "GetActiveYbotsListFromServer: Invalid ybots XML");
  }
  unlink(temp.c_str());
  return ok;
}

// Puts the downloaded document `temp` (beside `target`) in place through the file replacer:
// synced, renamed over the target, the folder synced. The temporary file is gone afterwards.
bool PutInPlace(const std::string& temp, const std::string& target) {
  FileReplacer doc;
  if (doc.Continue(target.c_str(), temp.c_str(), kYbotCacheFileMode, "FetchAndWriteToCache") &&
      doc.Commit())
    return true;
  unlink(temp.c_str());
  return false;
}

// A value longer than its setting holds is refused whole: a cut one would be shown as if it
// were the appliance's.
void ApplyTextSetting(const char* key, const std::string& value, size_t max) {
  if (value.empty()) return;
  if (value.size() > max) {
    YLOG(LOG_NORMAL, "SaveConfigInfo: %s longer than %zu characters refused", key, max);
    return;
  }
  if (strcasecmp(value.c_str(), ConfigGetString(key).c_str()) == 0) return;
  std::string option = std::string("-") + key;
  SetNameValue(option.c_str(), value.c_str());
  ConfigSaveAtomicNew(key, value.c_str(), false);
}

}  // namespace

void CancelYbotFetches(bool cancel) {
  s_cancelFetches.store(cancel);
}

void FreeYBotDesc(YBotDesc** list, int32_t count) {
  if (!list || !*list) return;
  for (int32_t i = 0; i < count; ++i) free((*list)[i].version);
  free(*list);
  *list = nullptr;
}

void GetActiveYbotsListFromCache(YBotDesc** list, int32_t* count) {
  if (!list || !count) {
    YLOG(LOG_VERBOSE, "GetActiveYbotsListFromCache: Invalid Arguments");
    return;
  }
  *list = nullptr;
  *count = 0;
  if (ReadListFile(list, count) != ListRead::kUnparsable) return;
  if (!GetActiveYbotsListFromServer(list, count))
    YLOG(LOG_VERBOSE, "GetActiveYbotsListFromCache: Failed to retrieve Active Ybots list from server");
}

int GetActiveYbotsListFromServer(YBotDesc** list, int32_t* count) {
  if (!list || !count) return 0;
  *list = nullptr;
  *count = 0;
  YLOG(LOG_VERBOSE, "GetActiveYbotsList: Downloaded ybots list from server");
  {
    std::lock_guard<std::mutex> hold(s_fetchMutex);
    std::string answer;
    if (!DownloadAnswer(&answer) || !ApplyAnswer(answer)) return 0;
  }
  // Read back once: a list that is still unreadable stays empty for this call.
  if (ReadListFile(list, count) != ListRead::kOk) {
    FreeYBotDesc(list, *count);
    *count = 0;
  }
  return 1;
}

void SaveConfigInfo(const char* path) {
  ConfigReload();
  YLOG(LOG_VERBOSE, "SaveConfigInfo: Downloaded ybots config from server");
  XmlDocHandle doc = ReadListDocument(path, nullptr);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!doc) {
    YLOG(LOG_VERBOSE, "SaveConfigInfo: Document not parsed successfully");
  } else if (!root) {
    YLOG(LOG_VERBOSE, "SaveConfigInfo: Empty document");
  } else if (!NameIs(root, "ybot_config")) {
    YLOG(LOG_VERBOSE, "SaveConfigInfo: Not a valid document");
  } else {
    // The other values of the answer (ports, intervals, clock) are not used by the agent.
    for (xmlNode* n = root->children; n; n = n->next) {
      if (n->type != XML_ELEMENT_NODE) continue;
      if (NameIs(n, "company_name")) ApplyTextSetting("companyname", XmlNodeText(n), kCompanyNameMax);
      if (NameIs(n, "splash_text")) ApplyTextSetting("splashtext", XmlNodeText(n), kSplashTextMax);
    }
  }
  ConfigUnload();
}

int ConvertToYbotsDescXml(const char* answerPath, const char* listPath) {
  const char* tag = "ConvertToYbotsDescXml";
  if (!answerPath || !listPath) return 0;
  if (!FileExists(answerPath)) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "No ybots found: %s", answerPath);
    return 0;
  }
  std::string error;
  XmlDocHandle doc = ReadListDocument(answerPath, &error);
  if (!doc) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag,
             "GetActiveYbotsList: Document not parsed successfully on convert [%s]", error.c_str());
    return 0;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "ConvertToYbotsDescXml: Empty document");
    return 0;
  }
  if (!NameIs(root, "ybot_config")) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "ConvertToYbotsDescXml: Not a valid document");
    return 0;
  }
  std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buffer(xmlBufferCreate(), xmlBufferFree);
  XmlWriterHandle writer(buffer ? xmlNewTextWriterMemory(buffer.get(), 0) : nullptr);
  if (!writer) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "ConvertToYbotsDescXml: Failed to write");
    return 0;
  }
  if (xmlTextWriterStartDocument(writer.get(), "1.0", "utf-8", nullptr) < 0) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "ConvertToYbotsDescXml: xmlTextWriterStartDocument failed");
    return 0;
  }
  if (xmlTextWriterStartElement(writer.get(), BAD_CAST "ArrayOfYBotDesc") < 0) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "ConvertToYbotsDescXml: xmlTextWriterStartElement failed");
    return 0;
  }
  bool ok = true;
  xmlNode* array = FirstElementChild(root, "ybotdesc_array");
  for (xmlNode* item = array ? array->children : nullptr; item; item = item->next) {
    if (item->type != XML_ELEMENT_NODE || !NameIs(item, "item")) continue;
    xmlNode* version = FirstElementChild(item, "version");
    if (version && !IsSafeYbotVersion(XmlNodeText(version).c_str())) {
      xmlNode* id = FirstElementChild(item, "id");
      LogMsgEx(&g_ls, LOG_NORMAL, tag, "ConvertToYbotsDescXml: refusing ybot [%s] with unsafe version",
               XmlNodeText(id).c_str());
      continue;
    }
    ok = ok && xmlTextWriterStartElement(writer.get(), BAD_CAST "YBotDesc") >= 0;
    for (xmlNode* c = item->children; c && ok; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || !(NameIs(c, "id") || NameIs(c, "version"))) continue;
      ok = xmlTextWriterWriteElement(writer.get(), c->name, BAD_CAST XmlNodeText(c).c_str()) >= 0;
    }
    ok = ok && xmlTextWriterEndElement(writer.get()) >= 0;
  }
  ok = ok && xmlTextWriterEndElement(writer.get()) >= 0 && xmlTextWriterEndDocument(writer.get()) >= 0;
  writer.reset();  // flushes into the buffer
  if (!ok) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "ConvertToYbotsDescXml: Failed to write");
    return 0;
  }
  std::string_view data(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                        static_cast<size_t>(xmlBufferLength(buffer.get())));
  return SafeReplaceFile(listPath, data, kYbotCacheFileMode, tag) ? 1 : 0;
}

char* GetYbot(int32_t id, const char* version, int cacheOnly) {
  if (id == 0 || !version) {
    YLOG(LOG_VERBOSE, "GetYbot: Invalid Arguments");
    return nullptr;
  }
  char path[kPathSize];
  if (!GetYbotLocalPath(id, version, path, sizeof path)) return nullptr;
  if (FileExists(path)) {
    YLOG(LOG_EVENTS_LINE, "Using cached verison of ybot [%d-%s]", id, version);
    return strdup(path);
  }
  if (cacheOnly) {
    YLOG(LOG_EVENTS_LINE, "Ybot [%d-%s] not found locally, wait until next script updater run ...", id,
         version);
    return strdup(path);
  }
  YLOG(LOG_NORMAL, "Ybot [%d-%s] not found locally, downloading ...", id, version);
  return FetchAndWriteToCache(id, version);
}

char* FetchAndWriteToCache(int32_t id, const char* version) {
  if (!IsSafeYbotVersion(version)) {
    YLOG(LOG_NORMAL, "FetchAndWriteToCache: refusing ybot [%d] with unsafe version", id);
    return nullptr;
  }
  char url[kUrlSize];
  BuildYbotDownloadUrl(url, sizeof url, id, version);
  if (!IsServiceUrl(url, "FetchAndWriteToCache")) return nullptr;
  char dirBuffer[kPathSize];
  if (!GetYbotCacheDir(dirBuffer, sizeof dirBuffer)) return nullptr;
  std::string dir = dirBuffer;
  std::string file = dir + StringPrintf("%d-%s.xml", id, version);
  if (id != 3 && !IsFileWritable(file.c_str())) {
    char fallback[kPathSize];
    if (!GetYbotTempDir(fallback, sizeof fallback)) return nullptr;
    dir = fallback;
    file = dir + StringPrintf("%d-%s.xml", id, version);
    YLOG(LOG_VERBOSE,
         "FetchAndWriteToCache: Because of insufficient privileges, Ybot[%d-%s] is being written to %s",
         id, version, dir.c_str());
  }
  // A private name per fetch: two threads fetching the same script never share a file, and the
  // document appears under its final name only whole.
  std::string temp;
  int fd = SafeCreateTemp(file.c_str(), kYbotCacheFileMode, &temp, "FetchAndWriteToCache");
  if (fd < 0) return nullptr;
  close(fd);
  uint32_t code = 0;
  bool downloaded = DownloadFile(url, temp.c_str(), &code, FetchOptions(kYbotDocumentMax)) == 1;
  char* docVersion = nullptr;
  if (!downloaded) {
    YLOG(LOG_VERBOSE, "FetchAndWriteToCache: Ybot[%d-%s] Download failed, error code = %d", id, version,
         static_cast<int>(code));
    unlink((temp + ".part").c_str());
  } else {
    GetYbotVersion(temp.c_str(), &docVersion);
  }
  std::string final = dir + StringPrintf("%d-0.xml", id);
  if (docVersion && IsSafeYbotVersion(docVersion)) {
    final = dir + StringPrintf("%d-%s.xml", id, docVersion);
    if (!PutInPlace(temp, final))
      YLOG(LOG_NORMAL, "FetchAndWriteToCache: unable to move %s to %s", temp.c_str(), final.c_str());
    if (strcmp(docVersion, version) != 0)
      YLOG(LOG_VERBOSE, "FetchAndWriteToCache: ybot version changed from %s to %s", version, docVersion);
  } else {
    if (docVersion) YLOG(LOG_NORMAL, "FetchAndWriteToCache: refusing ybot [%d] with unsafe version", id);
    else YLOG(LOG_VERBOSE, "FetchAndWriteToCache: Failed to get version in ybot xml");
    // A document without a version is kept under the name it was asked for; anything else
    // (failed download, unsafe version) is dropped.
    if (downloaded && !docVersion) {
      PutInPlace(temp, file);
    } else {
      unlink(temp.c_str());
    }
  }
  free(docVersion);
  return strdup(final.c_str());
}

YbotRefresh RefreshYbotCache(const std::string& previous, bool force, std::string* answer) {
  std::string fetched;
  {
    std::lock_guard<std::mutex> hold(s_fetchMutex);
    if (!DownloadAnswer(&fetched)) return YbotRefresh::kFailed;
    if (answer) *answer = fetched;
    if (!force && fetched == previous) return YbotRefresh::kUnchanged;
    if (!ApplyAnswer(fetched)) return YbotRefresh::kFailed;
  }
  YBotDesc* list = nullptr;
  int32_t count = 0;
  if (ReadListFile(&list, &count) != ListRead::kOk) return YbotRefresh::kFailed;
  for (int32_t i = 0; i < count && !s_cancelFetches.load(); ++i) {
    char path[kPathSize];
    if (list[i].id == 0 || !GetYbotLocalPath(list[i].id, list[i].version, path, sizeof path)) continue;
    if (FileExists(path)) continue;
    YLOG(LOG_NORMAL, "Ybot [%d-%s] not found locally, downloading ...", list[i].id, list[i].version);
    free(FetchAndWriteToCache(list[i].id, list[i].version));
  }
  FreeYBotDesc(&list, count);
  return YbotRefresh::kRefreshed;
}
