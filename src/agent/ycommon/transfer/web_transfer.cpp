// The entries of the transfers and their dispatch. A location is parsed once (location.h) and
// its scheme picks one back end: libcurl for HTTP, HTTPS and FTP (web_curl.cpp), the SMB layer
// (ysamba.h), or a local copy. DownloadFile, YCopyFile, DownloadUsingCurl and UploadUsingCurl
// are entries into that layer.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/handles.h"
#include "base/ystring.h"
#include "files/fs.h"
#include "log/ylog.h"
#include "transfer/location.h"
#include "transfer/web.h"
#include "transfer/web_curl.h"
#include "transfer/ysamba.h"

// The copy's lines carry the name of the entry they have always been logged under.
#define COPY_LOG(flags, ...) LogMsgEx(&g_ls, (flags), "YCopyFile", __VA_ARGS__)

std::atomic<uint8_t> g_StopDownload{0};

namespace {

constexpr int kNoCompressFlag = 8;

// A finished share copy reports 200.
bool FetchSmb(const Location& from, const char* to, const TransferOptions&, uint32_t* code) {
  if (!DownloadSMBFile(from, to, code)) return false;
  *code = kTransferOk;
  return true;
}

bool SendSmb(const char* from, const Location& to, const TransferOptions&, uint32_t* code) {
  if (!UploadSMBFile(to, from, code)) return false;
  *code = kTransferOk;
  return true;
}

// A finished local copy reports 1.
bool FetchLocal(const Location& from, const char* to, const TransferOptions&, uint32_t* code) {
  *code = CopyFile(from.path.c_str(), to) ? kTransferLocalCopyOk : kTransferFailed;
  return *code == kTransferLocalCopyOk;
}

// The back end of each scheme, without the copy's log lines: `fetch` brings a location into a
// local file, `send` a local file to a location (a local destination is always fetched into). A
// new scheme adds its row here and its row in location.cpp.
struct BackEnd {
  LocationScheme scheme;
  bool (*fetch)(const Location& from, const char* to, const TransferOptions& o, uint32_t* code);
  bool (*send)(const char* from, const Location& to, const TransferOptions& o, uint32_t* code);
};
const BackEnd kBackEnds[] = {
    {LocationScheme::kLocal, FetchLocal, nullptr},
    {LocationScheme::kSmb, FetchSmb, SendSmb},
    {LocationScheme::kHttp, CurlDownload, CurlUpload},
    {LocationScheme::kHttps, CurlDownload, CurlUpload},
    {LocationScheme::kFtp, CurlDownload, CurlUpload},
};

const BackEnd* BackEndOf(LocationScheme scheme) {
  for (const BackEnd& b : kBackEnds)
    if (b.scheme == scheme) return &b;
  COPY_LOG(LOG_NORMAL, "no back end for scheme %d", static_cast<int>(scheme));
  return nullptr;
}

bool FetchRaw(const Location& from, const char* to, const TransferOptions& o, uint32_t* code) {
  const BackEnd* b = BackEndOf(from.scheme);
  return b && b->fetch ? b->fetch(from, to, o, code) : false;
}

bool SendRaw(const char* from, const Location& to, const TransferOptions& o, uint32_t* code) {
  const BackEnd* b = BackEndOf(to.scheme);
  return b && b->send ? b->send(from, to, o, code) : false;
}

// A failed share copy keeps the code that tells why (1021, 1022, 1026); a failed transfer of
// any other scheme reports 99.
bool FetchLogged(const Location& from, const Location& to, const TransferOptions& o,
                 uint32_t* code) {
  if (FetchRaw(from, to.path.c_str(), o, code)) return true;
  const int e = errno;
  const char* scheme = SchemeLogName(from.scheme);
  if (from.scheme == LocationScheme::kSmb) {
    COPY_LOG(LOG_VERBOSE, "(%s) Could not download samba mounted file %s to %s (%s)", scheme,
             from.shown.c_str(), to.shown.c_str(), ErrnoText(e).c_str());
    return false;
  }
  *code = kTransferFailed;
  if (from.scheme == LocationScheme::kLocal) {
    COPY_LOG(LOG_VERBOSE, "(%s), Could not copy %s to %s (%s)", scheme, from.shown.c_str(),
             to.shown.c_str(), ErrnoText(e).c_str());
  } else {
    COPY_LOG(LOG_VERBOSE, "(%s), Could not download url %s to %s", scheme, from.shown.c_str(),
             to.shown.c_str());
  }
  return false;
}

bool SendLogged(const char* file, const std::string& fromShown, const Location& to,
                const TransferOptions& o, uint32_t* code) {
  const char* scheme = SchemeLogName(to.scheme);
  const bool share = to.scheme == LocationScheme::kSmb;
  if (!share)
    COPY_LOG(LOG_VERBOSE, "(%s) Uploading %s to url %s", scheme, fromShown.c_str(),
             to.shown.c_str());
  if (SendRaw(file, to, o, code)) return true;
  const int e = errno;
  if (share) {
    COPY_LOG(LOG_VERBOSE, "(%s) Could not upload samba mounted file %s to %s (%s)", scheme,
             to.shown.c_str(), fromShown.c_str(), ErrnoText(e).c_str());
  } else {
    *code = kTransferFailed;
    COPY_LOG(LOG_VERBOSE, "(%s) Could not upload %s to url %s", scheme, fromShown.c_str(),
             to.shown.c_str());
  }
  return false;
}

// Between two remote locations the file passes through a private temporary file. What did not
// arrive is never sent on: it would replace the file at the destination with nothing.
bool Relay(const Location& from, const Location& to, const TransferOptions& o, uint32_t* code) {
  char tmpl[] = "/tmp/veqcopyXXXXXX";
  std::string temporary;
  {
    Fd fd(mkostemp(tmpl, O_CLOEXEC));
    if (fd.valid()) temporary = tmpl;
  }
  COPY_LOG(LOG_VERBOSE,
           "Downloading url (%s) to temporary file (%s) before uploading it to %s (%s)",
           from.shown.c_str(), temporary.c_str(),
           to.scheme == LocationScheme::kSmb ? "SMB share" : "url", to.shown.c_str());
  bool result = false;
  if (temporary.empty() || !FetchRaw(from, temporary.c_str(), o, code)) {
    COPY_LOG(LOG_VERBOSE, "Could not download url %s to %s [0x%08x]", from.shown.c_str(),
             temporary.c_str(), *code);
  } else {
    result = SendLogged(temporary.c_str(), from.shown, to, o, code);
  }
  if (!temporary.empty()) {
    unlink(temporary.c_str());
    unlink((temporary + ".part").c_str());
  }
  if (!result && *code == kTransferOk) *code = kTransferFailed;
  return result;
}

// The one copy between two parsed locations that every entry makes.
bool CopyLocations(const Location& from, const Location& to, const TransferOptions& o,
                   uint32_t* code) {
  *code = kTransferOk;
  bool result;
  if (to.scheme == LocationScheme::kLocal) {
    result = FetchLogged(from, to, o, code);
  } else if (from.scheme == LocationScheme::kLocal) {
    result = SendLogged(from.path.c_str(), from.shown, to, o, code);
  } else {
    result = Relay(from, to, o, code);
  }
  COPY_LOG(LOG_VERBOSE, "copy of %s to %s %s", from.shown.c_str(), to.shown.c_str(),
           result ? "succeeds" : "fails");
  return result;
}

// The entries that name one URL: a location of a scheme that libcurl reaches.
bool ParseCurlLocation(const char* url, Location* at, const char* tag) {
  if (!ParseLocation(url, at)) return false;
  if (IsCurlScheme(at->scheme)) return true;
  LogMsgEx(&g_ls, LOG_NORMAL, tag, "%s: %s is no http, https or ftp URL", tag, at->shown.c_str());
  return false;
}

}  // namespace

void StopDownload() {
  g_StopDownload.store(1);
}

int DownloadUsingCurl(const char* url, const char* destination, uint32_t* code,
                      uint64_t maxBytesPerSecond) {
  uint32_t ignored = 0;
  if (!code) code = &ignored;
  *code = kTransferFailed;
  if (!url || !destination) {
    YLOG(LOG_NORMAL, "DownloadFile: Invalid Arguments");
    return 0;
  }
  Location from;
  if (!ParseCurlLocation(url, &from, "DownloadFile")) return 0;
  TransferOptions o;
  o.maxBytesPerSecond = maxBytesPerSecond;
  return CurlDownload(from, destination, o, code);
}

int UploadUsingCurl(const char* url, const char* source, uint32_t* code, uint64_t maxBytesPerSecond,
                    int forceGzip) {
  uint32_t ignored = 0;
  if (!code) code = &ignored;
  *code = kTransferFailed;
  if (!url || !source) {
    YLOG(LOG_NORMAL, "UploadFile: Invalid Arguments");
    return 0;
  }
  Location to;
  if (!ParseCurlLocation(url, &to, "UploadFile")) return 0;
  TransferOptions o;
  o.maxBytesPerSecond = maxBytesPerSecond;
  o.forceGzip = forceGzip != 0;
  return CurlUpload(source, to, o, code);
}

int DownloadFile(const char* url, const char* destination, uint32_t* code,
                 uint64_t maxBytesPerSecond) {
  TransferOptions o;
  o.maxBytesPerSecond = maxBytesPerSecond;
  return DownloadFile(url, destination, code, o);
}

int DownloadFile(const char* url, const char* destination, uint32_t* code,
                 const TransferOptions& o) {
  if (!url || !destination || !code) {
    YLOG(LOG_NORMAL, "DownloadFile: Invalid Arguments");
    return 0;
  }
  *code = kTransferFailed;
  Location from, to;
  if (!ParseLocation(url, &from) || !ParseLocation(destination, &to)) return 0;
  clock_t started = clock();
  if (!CopyLocations(from, to, o, code)) return 0;
  if (from.scheme == LocationScheme::kSmb) {
    int64_t size = 0;
    FileSize(destination, &size);
    long seconds = static_cast<long>((clock() - started) / CLOCKS_PER_SEC);
    YLOG(LOG_VERBOSE, "DownloadFile: Downloaded %s from %s Download speed: %ld bytes/second",
         destination, from.shown.c_str(), static_cast<long>(size) / std::max(seconds, 1L));
  }
  return 1;
}

int YCopyFile(const char* source, const char* destination, int flags, uint32_t* code,
              uint64_t maxBytesPerSecond) {
  uint32_t ignored = 0;
  if (!code) code = &ignored;
  *code = kTransferFailed;
  if (!source || !destination) {
    YLOG(LOG_VERBOSE, "YCopyFile: Invalid Arguments");
    return 0;
  }
  Location from, to;
  if (!ParseLocation(source, &from) || !ParseLocation(destination, &to)) {
    YLOG(LOG_VERBOSE, "copy of %s to %s fails", UrlForLog(source).c_str(),
         UrlForLog(destination).c_str());
    return 0;
  }
  TransferOptions o;
  o.maxBytesPerSecond = maxBytesPerSecond;
  o.compress = (flags & kNoCompressFlag) == 0;
  return CopyLocations(from, to, o, code);
}
