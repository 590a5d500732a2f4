// Plugin zero's file commands: single deletes (local or on an SMB share), batch deletes from a
// downloaded manifest, and the lookup of recorded exit codes.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/ystring.h"
#include "commands/TalvorPluginZero_internal.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "files/safefile.h"
#include "files/zipextract.h"
#include "log/ylog.h"
#include "transfer/location.h"
#include "transfer/web.h"
#include "transfer/ysamba.h"

namespace {

constexpr const char* kBatchTempDir = "REPLTEMP";
constexpr const char* kBatchTempZip = "MANIFEST.ZIP";
constexpr const char* kBatchManifest = "manifest.txt";
// A manifest lists paths, one a line: 8 MiB is well over a hundred thousand of them. The batch
// carries the manifest alone; a few other entries are tolerated, never extracted.
constexpr size_t kManifestMax = 8u << 20;
constexpr size_t kBatchEntriesMax = 64;
constexpr size_t kExitCodeLineMax = 64;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void BatchLog(const std::string& text) {
  LogMsgEx(&g_ls, LOG_VERBOSE, "LogDebug", "%s", text.substr(0, 1023).c_str());
}

bool DeleteOnShare(const char* url, uint32_t* statusCode) {
  Location share;
  auto remove = [&](const std::string& mountPoint) {
    const std::string local = mountPoint + share.path;
    if (share.path.empty() || local.size() > 4097) {
      *statusCode = 1;
    } else if (!Exists(local)) {
      *statusCode = 0;
    } else {
      // The climb of emptied folders stops below the mount point.
      *statusCode = DeleteFileAndFoldersBelow(local.c_str(), mountPoint.c_str())
                        ? 0
                        : kPluginZeroStatusFailed;
    }
  };
  if (!ParseLocation(url, &share) || !WithMountedShare(share, remove)) {
    YLOG(LOG_NORMAL, "FileDelete: Failed to mount smb share");
    return false;
  }
  return *statusCode == 0;
}

// Unlinks every path of the manifest (the first field of a line, up to a tab). A relative path
// is expanded as `delete` expands its argument; one that does not fit the path field, or holds a
// NUL, is counted as failed, never cut. True when every listed file went.
bool DeleteListed(const std::string& manifest) {
  int deleted = 0, failed = 0;
  size_t start = 0;
  while (start < manifest.size()) {
    size_t end = manifest.find('\n', start);
    if (end == std::string::npos) end = manifest.size();
    std::string target = manifest.substr(start, end - start);
    start = end + 1;
    target.resize(std::min(target.find('\t'), target.size()));
    if (!target.empty() && target.back() == '\r') target.pop_back();
    if (target.empty()) continue;
    char path[1024];
    bool expanded = target.find('\0') == std::string::npos &&
                    CopyCut(path, sizeof path, target.c_str()) && ExpandFilePath(path, sizeof path);
    if (expanded && unlink(path) == 0) {
      ++deleted;
    } else {
      ++failed;
    }
  }
  if (failed == 0) {
    BatchLog(StringPrintf("DeleteBatch: Done. Deleted %d files", deleted));
  } else {
    BatchLog(StringPrintf(
        "DeleteBatch: Done. Deleted %d files (but an additional %d files gave an error on delete)",
        deleted, failed));
  }
  return failed == 0;
}

}  // namespace

bool FileDelete(const char* path, uint32_t* statusCode) {
  if (!path || !statusCode) {
    YLOG(LOG_NORMAL, "FileDelete: Bad Arguments");
    return false;
  }
  *statusCode = 1;
  if (IsSmbUrl(path)) {
    if (!DeleteOnShare(path, statusCode) && *statusCode == 1) return false;
  } else if (path[0] == '/') {
    if (!Exists(path)) {
      YLOG(LOG_VERBOSE, "FileDelete: file not found");
      *statusCode = 0;
      return true;
    }
    if (!DeleteFileAndFolders(path)) {
      int error = errno;
      *statusCode = kPluginZeroStatusFailed;
      YLOG(LOG_NORMAL, "FileDelete: Failed to delete file %s (errno=%d)", path, error);
      return false;
    }
    *statusCode = 0;
    return true;
  } else {
    YLOG(LOG_NORMAL, "FileDelete: invalid file path");
  }
  if (*statusCode == 0) return true;
  int error = errno;
  YLOG(LOG_NORMAL, "FileDelete: Failed to delete file %s (errno=%d)", UrlForLog(path).c_str(),
       error);
  return false;
}

bool DeleteBatch(const char* url, const std::atomic<bool>* cancel) {
  if (!url) {
    YLOG(LOG_NORMAL, "DeleteBatch: Bad Argument");
    return false;
  }
  // A private directory: nobody else can plant a file or a link in it beforehand.
  std::string dir = StringPrintf("/tmp/%s.XXXXXX", kBatchTempDir);
  if (!mkdtemp(dir.data())) {
    BatchLog(StringPrintf("DeleteBatch: FAILED to create temp dir %s (err=%d).  Exiting.",
                          dir.c_str(), errno));
    return false;
  }
  std::string zip = dir + "/" + kBatchTempZip;
  std::string manifest;
  bool done = false;
  uint32_t code = 0;
  TransferOptions bounds;
  bounds.maxBytes = kBatchArchiveMax;
  bounds.maxSeconds = EnvironmentNumber("VEQ_TEST_BATCH_SECONDS", 1, kBatchSeconds, kBatchSeconds);
  bounds.cancel = cancel;
  int64_t size = 0;
  auto started = std::chrono::steady_clock::now();
  if (!DownloadFile(url, zip.c_str(), &code, bounds)) {
    BatchLog(StringPrintf("DeleteBatch: copying manifest zip %s -> %s FAILED (err=%d).  Exiting.",
                          UrlForLog(url).c_str(), zip.c_str(), static_cast<int>(code)));
    if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(bounds.maxSeconds))
      YLOG(LOG_NORMAL,
           "DeleteBatch: manifest zip %s not complete within %ld seconds; nothing deleted",
           UrlForLog(url).c_str(), bounds.maxSeconds);
  } else if (!FileSize(zip.c_str(), &size) || size < 0 ||
             static_cast<uint64_t>(size) > kBatchArchiveMax) {
    // Shares and local copies have no cap while they copy; the archive is refused all the same.
    YLOG(LOG_NORMAL,
         "DeleteBatch: manifest zip %s refused: larger than %llu bytes; nothing deleted",
         UrlForLog(url).c_str(), static_cast<unsigned long long>(kBatchArchiveMax));
  } else {
    // Only the manifest leaves the archive, and only into memory: no other entry, however large
    // or many, reaches the disk.
    switch (info_zip_ReadEntry(zip.c_str(), kBatchManifest, kManifestMax, kBatchEntriesMax,
                               &manifest)) {
      case ZipEntryRead::kOk:
        done = DeleteListed(manifest);
        break;
      case ZipEntryRead::kNotFound:
        BatchLog(StringPrintf("DeleteBatch: Manifest file NOT FOUND (%s:%s).  Exiting.",
                              zip.c_str(), kBatchManifest));
        break;
      case ZipEntryRead::kRefused:
        YLOG(LOG_NORMAL,
             "DeleteBatch: manifest zip %s refused (more than %zu entries or a "
             "manifest over %zu bytes); nothing deleted",
             UrlForLog(url).c_str(), kBatchEntriesMax, kManifestMax);
        break;
      case ZipEntryRead::kUnusable:
        BatchLog(StringPrintf("DeleteBatch: FAILED to unzip manifest zip (%s -> %s).  Exiting.",
                              zip.c_str(), dir.c_str()));
        break;
    }
  }
  // The directory is private and made for this batch alone: it goes whatever happened. The
  // removal stays on this file system and never follows a link.
  DeleteFolderRecursive(dir.c_str());
  return done;
}

bool ParseMessageId(const char* text, uint32_t* msgId) {
  if (!text || !*text) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) return false;
  }
  *msgId = static_cast<uint32_t>(value);
  return true;
}

uint32_t GetExitCode(FILE* file, uint32_t msgId) {
  if (!file) return kPluginZeroStatusNotFound;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  uint32_t result = kPluginZeroStatusNotFound;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    if (static_cast<size_t>(length) > kExitCodeLineMax) continue;  // not a line of ours
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    char* space = strchr(line, ' ');
    if (!space) continue;
    *space = '\0';
    uint32_t id = 0, status = 0;
    if (ParseMessageId(line, &id) && ParseMessageId(space + 1, &status) && id == msgId) {
      result = status;
      break;
    }
  }
  free(line);
  return result;
}
