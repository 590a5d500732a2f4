// Transfers of module web. A location is parsed once (location.h) and its scheme picks one back
// end: libcurl for HTTP, HTTPS and FTP, the SMB layer (ysamba.h), or a local copy. DownloadFile,
// YCopyFile, DownloadUsingCurl and UploadUsingCurl are entries into that layer. Also the web
// port probe.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fs.h"
#include "handles.h"
#include "location.h"
#include "safefile.h"
#include "util.h"
#include "veqconfig.h"
#include "web.h"
#include "ylog.h"
#include "ysamba.h"
#include "ystring.h"
#include "yuid.h"
#include "zippy.h"

// The copy's lines carry the name of the entry they have always been logged under.
#define COPY_LOG(flags, ...) LogMsgEx(&g_ls, (flags), "YCopyFile", __VA_ARGS__)

std::atomic<uint8_t> g_StopDownload{0};
std::atomic<uint8_t> g_NoCompressServer{0};

namespace {

constexpr long kUnlimitedBufferSize = 100 * 1024;
constexpr int kNoCompressFlag = 8;

// What one call asks of its transfer. It travels with the call, so transfers that run at the same
// time on several threads never see each other's options.
struct TransferOptions {
  uint64_t maxBytesPerSecond = 0;  // 0: "maxDownloadSpeed" of the configuration
  bool compress = true;            // uploads may be gzip-compressed for the appliance
  bool forceGzip = false;          // compressed whatever the host (with "servercompress" on)
  std::atomic<uint8_t>* stop = &g_StopDownload;  // 1: the download ends, keeping its part file
};

bool DetailOn() {
  int flags = ConfigGetValueInt("debugflags");
  return flags != kConfigUnknownInt && (static_cast<uint32_t>(flags) & LOG_DETAIL) != 0;
}

// The "YUID:" header when the identifier can be read; null otherwise.
curl_slist* AppendYuidHeader(curl_slist* list) {
  char header[kYuidHeaderSize];
  if (!GetYuidHeader(header)) return list;
  curl_slist* grown = curl_slist_append(list, header);
  return grown ? grown : list;
}

struct ConfigUnloadGuard {
  ~ConfigUnloadGuard() { ConfigUnload(); }
};

// State of one download, shared by the header and write callbacks.
struct Download {
  CURL* curl = nullptr;
  FileReplacer* part = nullptr;
  std::atomic<uint8_t>* stop = nullptr;
  curl_off_t offset = 0;  // length of the partial file before the request
  bool http = false;
  curl_off_t rangeStart = -1;  // from Content-Range of the last answer
  bool checked = false;
  bool discard = false;  // error answer: its body is not the file
  bool refused = false;  // a range that does not continue the partial file
  bool writeFailed = false;
};

size_t DownloadHeader(char* data, size_t size, size_t count, void* p) {
  Download* d = static_cast<Download*>(p);
  size_t n = size * count;
  std::string line(data, std::min(n, size_t{1024}));
  if (line.compare(0, 5, "HTTP/") == 0) {
    d->rangeStart = -1;
  } else if (strncasecmp(line.c_str(), "content-range:", 14) == 0) {
    const char* v = line.c_str() + 14;
    while (*v == ' ' || *v == '\t') ++v;
    if (strncasecmp(v, "bytes", 5) == 0) v += 5;
    while (*v == ' ' || *v == '\t' || *v == '=') ++v;
    char* end = nullptr;
    errno = 0;
    long long start = strtoll(v, &end, 10);
    d->rangeStart = (end != v && errno == 0 && start >= 0 && *end == '-') ? start : -1;
  }
  return n;
}

// Decides, once the answer's status is known, what its body is: the rest of the partial file
// (206 from the partial length), the whole file (200: the partial file starts over) or no part
// of the file at all (any other status).
bool CheckAnswer(Download* d) {
  d->checked = true;
  if (!d->http) return true;
  long status = 0;
  curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 206) {
    if (d->rangeStart != d->offset) {
      YLOG(LOG_NORMAL,
           "DownloadFile: server sent a range from %lld, the partial file has %lld bytes",
           static_cast<long long>(d->rangeStart), static_cast<long long>(d->offset));
      d->refused = true;
      return false;
    }
  } else if (status == 200) {
    if (d->offset > 0) {
      YLOG(LOG_VERBOSE, "DownloadFile: server ignored the resume request, %s starts over",
           d->part->tempPath().c_str());
      // Opened for appending: after the cut, writes go to the new end.
      if (ftruncate(d->part->fd(), 0) != 0) {
        YLOG(LOG_NORMAL, "DownloadFile: emptying %s failed (%s)", d->part->tempPath().c_str(),
             ErrnoText(errno).c_str());
        d->writeFailed = true;
        return false;
      }
      d->offset = 0;
    }
  } else {
    d->discard = true;
  }
  return true;
}

// Takes one block of the answer; one byte short while a stop is requested, which ends the
// transfer with libcurl's write error.
size_t DownloadWrite(char* data, size_t size, size_t count, void* p) {
  Download* d = static_cast<Download*>(p);
  if (!d->checked && !CheckAnswer(d)) return 0;
  const bool stopping = d->stop->load() == 1;
  size_t n = size * count;
  if (d->discard) return stopping ? 0 : n;
  // A failed write removes the partial file: what it holds can no longer be trusted.
  if (!d->part->Write(std::string_view(data, n))) {
    YLOG(LOG_NORMAL, "WriteFunction: Fwrite failed !");
    d->writeFailed = true;
    return 0;
  }
  return stopping ? n - 1 : n;
}

// libcurl limits the average rate, but reads whatever the kernel has buffered: with the large
// receive buffers of a fast link it takes megabytes at once and then stops reading for minutes,
// long enough for servers to drop the connection (nginx's send_timeout is 60 s). A receive
// buffer and read buffer sized to the limit keep the transfer steady.
int LimitReceiveBuffer(void* clientp, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int size = *static_cast<int*>(clientp);
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return CURL_SOCKOPT_OK;
}

void LimitReceiveSpeed(CURL* curl, curl_off_t bytesPerSecond, int* bufferSize) {
  curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, bytesPerSecond);
  *bufferSize = static_cast<int>(
      std::min<curl_off_t>(std::max<curl_off_t>(bytesPerSecond / 2, 8 * 1024), 1024 * 1024));
  // libcurl also reads up to a hundred buffers in one go before it checks the rate.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                   static_cast<long>(std::min<curl_off_t>(
                       std::max<curl_off_t>(bytesPerSecond / 100, 1024), CURL_MAX_WRITE_SIZE)));
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, LimitReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, bufferSize);
}

size_t ReadFromFile(char* buffer, size_t size, size_t count, void* file) {
  return fread(buffer, size, count, static_cast<FILE*>(file));
}

// A handle for the location's URL without its credentials; they are handed over apart.
CURL* CurlHandleFor(const Location& at) {
  CURL* curl = createCurlHandle(at.address.c_str());
  if (curl && !at.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, at.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, at.password.c_str());
  }
  return curl;
}

// The curl back end's download: from (HTTP, HTTPS, FTP) into destination through its ".part"
// file. Returns 1 or 0 with the result code of the transfer.
int DownloadUsingCurl(const Location& from, const char* destination, const TransferOptions& o,
                      uint32_t* code) {
  *code = kTransferFailed;
  const char* shown = from.shown.c_str();
  const bool ftp = from.scheme == LocationScheme::kFtp;
  const bool http = !ftp;

  ConfigReload();
  ConfigUnloadGuard unload;

  const std::string partPath = std::string(destination) + ".part";
  const char* part = partPath.c_str();
  char dir[1024];
  if (!Dirname(dir, sizeof(dir), part)) {
    YLOG(LOG_NORMAL, "DownloadFile: no directory in %s", part);
    return 0;
  }
  if (!dir_exists(dir) && !mkdir_p(dir)) {
    YLOG(LOG_VERBOSE, "Could not create parent directory %s", dir);
    return 0;
  }
  // The partial file an earlier attempt kept is continued; a link or anything but a regular file
  // in its place is removed, never written through. The destination changes only at Commit.
  FileReplacer file;
  if (!file.Continue(destination, part, 0644, "DownloadFile")) {
    int e = errno;
    YLOG(LOG_NORMAL, "DownloadFile: unable to create destination file: %s Error: %s", part,
         ErrnoText(e).c_str());
    if (e == ENOSPC) *code = kTransferDownloadWriteFailed;
    return 0;
  }
  struct stat st;
  curl_off_t offset = fstat(file.fd(), &st) == 0 ? st.st_size : 0;
  if (offset != 0)
    YLOG(LOG_VERBOSE, "DownloadFile: Part size = %lld", static_cast<long long>(offset));

  CurlHandle curl(CurlHandleFor(from));
  if (!curl) {
    YLOG(LOG_NORMAL, "DownloadFile: unable to create curl handle");
    file.Keep();
    return 0;
  }
  SetTransferLimits(curl.get());
  Download d;
  d.curl = curl.get();
  d.part = &file;
  d.stop = o.stop;
  d.offset = offset;
  d.http = http;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DownloadWrite);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, DownloadHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &d);
  std::string range;
  if (offset > 0) {
    if (http) {
      // A plain range request: the answer's status and Content-Range decide below what happens
      // to the partial file, instead of libcurl refusing a server that ignores ranges.
      range = StringPrintf("%lld-", static_cast<long long>(offset));
      curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    } else {
      curl_easy_setopt(curl.get(), CURLOPT_RESUME_FROM_LARGE, offset);
    }
  }
  int receiveBuffer = 0;
  if (o.maxBytesPerSecond != 0) {
    YLOG(LOG_VERBOSE, "DownloadFile: Setting download speed to [%llu]",
         static_cast<unsigned long long>(o.maxBytesPerSecond));
    LimitReceiveSpeed(curl.get(), static_cast<curl_off_t>(o.maxBytesPerSecond), &receiveBuffer);
  } else {
    int kb = ConfigGetValueInt("maxDownloadSpeed");
    if (kb != 0 && kb != kConfigUnknownInt) {
      unsigned value = static_cast<unsigned>(kb);
      YLOG(LOG_VERBOSE,
           "DownloadFile: Global download max speed [%u] KB/S found in veq.conf. Setting "
           "download speed to [%u] KB/S",
           value, value);
      LimitReceiveSpeed(curl.get(), static_cast<curl_off_t>(value) * 1024, &receiveBuffer);
    } else {
      YLOG(LOG_VERBOSE, "DownloadFile: download with no speed limit");
      // Fewer, larger writes: the default 16 KiB costs throughput on fast links.
      curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, kUnlimitedBufferSize);
    }
  }
  const bool dump = DetailOn();
  SetCurlVerbose(curl.get(), dump);
  if (dump) YLOG(LOG_DETAIL_LINE, "DOWNLOADFILE: CURL DEBUG INFO --->>> START <<<--- ");
  CurlList headers(AppendYuidHeader(nullptr));
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());

  CURLcode res = curl_easy_perform(curl.get());
  if (dump) YLOG(LOG_DETAIL_LINE, "DOWNLOADFILE: CURL DEBUG INFO --->>> END <<<--- ");
  if (res == CURLE_OK && !d.checked && !CheckAnswer(&d)) res = CURLE_WRITE_ERROR;

  if (res != CURLE_OK) {
    *code = static_cast<uint32_t>(res);
    if (o.stop->load() != 0) {
      YLOG(LOG_NORMAL, "DownloadFile: '%s' asked by server to stop the download from url: %s",
           destination, shown);
    } else {
      YLOG(LOG_NORMAL, "DownloadFile: '%s' error occurred: '%s' Error Code (%u:%s), url: %s",
           destination, g_CurlLastErrorMsg, static_cast<unsigned>(res), curl_easy_strerror(res),
           shown);
    }
    if (res == CURLE_WRITE_ERROR && o.stop->load() == 1) {
      o.stop->store(0);
      *code = kTransferStopped;
      file.Keep();
    } else {
      if (d.refused)
        *code = CURLE_RANGE_ERROR;
      else if (res == CURLE_WRITE_ERROR)
        *code = kTransferDownloadWriteFailed;
      YLOG(LOG_VERBOSE,
           "DownloadFile: Something went wrong, local part file can't be trusted. Going to "
           "delete: %s",
           part);
      file.Abandon();
    }
    YLOG(LOG_VERBOSE, "DownloadFile: Download %s from %s did not complete", destination, shown);
    return 0;
  }

  long status = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    YLOG(LOG_NORMAL, "DownloadFile(%s, %s) unable to get response code: %s", shown, destination,
         g_CurlLastErrorMsg);
    file.Keep();
    return 0;
  }
  *code = static_cast<uint32_t>(status);
  const bool ok = status == 200 || status == 206 || (ftp && status == 226);
  if (!ok) {
    YLOG(LOG_NORMAL, "DownloadFile(%s, %s) response code error (%ld): %s", shown, destination,
         status, g_CurlLastErrorMsg);
    // 404: nothing to resume. 416: the partial file does not fit the file on the server, so the
    // next attempt must start over.
    if (status == 404 || status == 416)
      file.Abandon();
    else
      file.Keep();
    return 0;
  }
  if (ftp && status == 226) *code = kTransferOk;
  curl_off_t speed = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_SPEED_DOWNLOAD_T, &speed);
  YLOG(LOG_VERBOSE, "DownloadFile: Downloaded %s from %s Download speed: %f bytes/second",
       destination, shown, static_cast<double>(speed));
  // Whole or not at all, but without the syncs: they halve the throughput of a large download,
  // which is made again from its source, and the agent's own files that arrive this way are
  // synced where they are put in place.
  if (!file.Commit(FileReplacer::Sync::kNone)) {
    int e = errno;
    YLOG(LOG_NORMAL, "DownloadFile: unable to move %s to %s (%s)", part, destination,
         ErrnoText(e).c_str());
    *code = kTransferDownloadWriteFailed;
    return 0;
  }
  return 1;
}

// The curl back end's upload of the local file source to `to`. Returns 1 or 0.
int UploadUsingCurl(const char* source, const Location& to, const TransferOptions& o,
                    uint32_t* code) {
  *code = kTransferFailed;
  const bool ftp = to.scheme == LocationScheme::kFtp;
  const char* shown = to.shown.c_str();
  const std::string host = ConfigGetString("host");
  const bool compress =
      ConfigGetValueBool("servercompress") && o.compress &&
      (o.forceGzip || (!host.empty() && strstr(to.address.c_str(), host.c_str())));
  // The compressed copy is a private temporary file: never a name beside the user's file.
  std::string gzPath;
  struct GzCleanup {
    std::string* path;
    bool keep = false;
    ~GzCleanup() {
      if (!path->empty() && !keep) unlink(path->c_str());
    }
  } gzCleanup{&gzPath};
  if (compress) {
    YLOG(LOG_NORMAL, "UploadFile:  Server gzip compression is active");
    char tmpl[] = "/tmp/vequploadXXXXXX";
    Fd fd(mkostemp(tmpl, O_CLOEXEC));
    if (fd.valid()) gzPath = tmpl;
    if (!fd.valid() || !GZipFile(gzPath.c_str(), source)) {
      YLOG(LOG_NORMAL, "UploadFile:  GZipFile failed to create Zip file.");
      return 0;
    }
  }
  const char* file = compress ? gzPath.c_str() : source;
  YLOG(LOG_NORMAL, "UploadFile:  uploading file %s to %s", compress ? source : file, shown);
  FileHandle in(fopen(file, "rbe"));
  struct stat st;
  if (!in || fstat(fileno(in.get()), &st) != 0) {
    int e = errno;
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) unable to read source file: %s (%d)", shown, file,
         ErrnoText(e).c_str(), e);
    return 0;
  }
  CurlHandle curl(CurlHandleFor(to));
  if (!curl) {
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) unable to create curl handle", shown, file);
    return 0;
  }
  SetTransferLimits(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, ReadFromFile);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, in.get());
  if (o.maxBytesPerSecond != 0) {
    YLOG(LOG_VERBOSE, "UploadFile: Setting upload speed to [%llu]",
         static_cast<unsigned long long>(o.maxBytesPerSecond));
    curl_easy_setopt(curl.get(), CURLOPT_MAX_SEND_SPEED_LARGE,
                     static_cast<curl_off_t>(o.maxBytesPerSecond));
  }
  // Verbose output only when the detail category asks for it, and only through the log.
  const bool dump = DetailOn();
  SetCurlVerbose(curl.get(), dump);
  if (dump) YLOG(LOG_DETAIL_LINE, "UPLOADFILE: CURL DEBUG INFO --->>> START <<<--- ");
  curl_slist* list = AppendYuidHeader(nullptr);
  if (compress) {
    YLOG(LOG_NORMAL, "UploadFile:  Content-Encoding: gzip added to HTTP Header.");
    curl_slist* grown = curl_slist_append(list, "Content-Encoding: gzip");
    if (grown) list = grown;
  }
  CurlList headers(list);
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());

  CURLcode res = curl_easy_perform(curl.get());
  YLOG(LOG_DETAIL_LINE, dump ? "UPLOADFILE: CURL DEBUG INFO --->>> END <<<--- "
                             : "UPLOADFILE: returned from curl call");
  int result = 0;
  long status = 0;
  if (res != CURLE_OK) {
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) error occurred: '%s' Error Code (%u:%s)", shown, file,
         g_CurlLastErrorMsg, static_cast<unsigned>(res), curl_easy_strerror(res));
    if (res == CURLE_WRITE_ERROR) *code = kTransferUploadWriteFailed;
  } else if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) unable to get response code: %s", shown, file,
         g_CurlLastErrorMsg);
  } else {
    *code = static_cast<uint32_t>(status);
    // A PUT that creates or replaces a file is answered 201 or 204 by standard servers.
    if (ftp ? status == 226 : (status == 200 || status == 201 || status == 204)) {
      if (ftp) *code = kTransferOk;
      result = 1;
    } else {
      YLOG(LOG_NORMAL, "UploadFile(%s, %s) response code error (%ld): %s", shown, file, status,
           g_CurlLastErrorMsg);
    }
  }
  curl_off_t speed = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_SPEED_UPLOAD_T, &speed);
  YLOG(LOG_NORMAL, "UploadFile: Uploaded to %s Upload speed: %f bytes/second", shown,
       static_cast<double>(speed));
  if (compress) {
    if (ConfigGetValueBool("debug")) {
      gzCleanup.keep = true;
      YLOG(LOG_VERBOSE, "UploadFile:  compressed copy kept in %s", gzPath.c_str());
    } else {
      YLOG(LOG_NORMAL, "UploadFile:  Server gzip compression cleanup.");
    }
  }
  return result;
}

// The back end of each scheme, without log lines of the copy: brings `from` into the local file
// `to`. A finished share copy reports 200, a local one 1.
int FetchRaw(const Location& from, const char* to, const TransferOptions& o, uint32_t* code) {
  switch (from.scheme) {
    case LocationScheme::kSmb:
      if (!DownloadSMBFile(from, to, code)) return 0;
      *code = kTransferOk;
      return 1;
    case LocationScheme::kLocal:
      *code = CopyFile(from.path.c_str(), to) ? kTransferLocalCopyOk : kTransferFailed;
      return *code == kTransferLocalCopyOk;
    default:
      return DownloadUsingCurl(from, to, o, code);
  }
}

// Sends the local file `from` to `to`, a share or a URL.
int SendRaw(const char* from, const Location& to, const TransferOptions& o, uint32_t* code) {
  if (to.scheme != LocationScheme::kSmb) return UploadUsingCurl(from, to, o, code);
  if (!UploadSMBFile(to, from, code)) return 0;
  *code = kTransferOk;
  return 1;
}

// A failed share copy keeps the code that tells why (1021, 1022, 1026); a failed transfer of
// any other scheme reports 99.
int FetchLogged(const Location& from, const Location& to, const TransferOptions& o,
                uint32_t* code) {
  if (FetchRaw(from, to.path.c_str(), o, code)) return 1;
  const int e = errno;
  const char* scheme = SchemeLogName(from.scheme);
  if (from.scheme == LocationScheme::kSmb) {
    COPY_LOG(LOG_VERBOSE, "(%s) Could not download samba mounted file %s to %s (%s)", scheme,
             from.shown.c_str(), to.shown.c_str(), ErrnoText(e).c_str());
    return 0;
  }
  *code = kTransferFailed;
  if (from.scheme == LocationScheme::kLocal) {
    COPY_LOG(LOG_VERBOSE, "(%s), Could not copy %s to %s (%s)", scheme, from.shown.c_str(),
             to.shown.c_str(), ErrnoText(e).c_str());
  } else {
    COPY_LOG(LOG_VERBOSE, "(%s), Could not download url %s to %s", scheme, from.shown.c_str(),
             to.shown.c_str());
  }
  return 0;
}

int SendLogged(const char* file, const std::string& fromShown, const Location& to,
               const TransferOptions& o, uint32_t* code) {
  const char* scheme = SchemeLogName(to.scheme);
  const bool share = to.scheme == LocationScheme::kSmb;
  if (!share)
    COPY_LOG(LOG_VERBOSE, "(%s) Uploading %s to url %s", scheme, fromShown.c_str(),
             to.shown.c_str());
  if (SendRaw(file, to, o, code)) return 1;
  const int e = errno;
  if (share) {
    COPY_LOG(LOG_VERBOSE, "(%s) Could not upload samba mounted file %s to %s (%s)", scheme,
             to.shown.c_str(), fromShown.c_str(), ErrnoText(e).c_str());
  } else {
    *code = kTransferFailed;
    COPY_LOG(LOG_VERBOSE, "(%s) Could not upload %s to url %s", scheme, fromShown.c_str(),
             to.shown.c_str());
  }
  return 0;
}

// Between two remote locations the file passes through a private temporary file. What did not
// arrive is never sent on: it would replace the file at the destination with nothing.
int Relay(const Location& from, const Location& to, const TransferOptions& o, uint32_t* code) {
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
  int result = 0;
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
int CopyLocations(const Location& from, const Location& to, const TransferOptions& o,
                  uint32_t* code) {
  *code = kTransferOk;
  int result;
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
  return DownloadUsingCurl(from, destination, o, code);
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
  o.compress = g_NoCompressServer.load() == 0;
  o.forceGzip = forceGzip != 0;
  return UploadUsingCurl(source, to, o, code);
}

int DownloadFile(const char* url, const char* destination, uint32_t* code,
                 uint64_t maxBytesPerSecond) {
  if (!url || !destination || !code) {
    YLOG(LOG_NORMAL, "DownloadFile: Invalid Arguments");
    return 0;
  }
  *code = kTransferFailed;
  Location from, to;
  if (!ParseLocation(url, &from) || !ParseLocation(destination, &to)) return 0;
  TransferOptions o;
  o.maxBytesPerSecond = maxBytesPerSecond;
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

int GetHostWebPort(const char* host) {
  if (!host || !host[0]) return 0;
  CurlHandle curl(curl_easy_init());
  if (!curl) return 0;
  if (!SetCommonCurlOptions(curl.get(), nullptr, "GetHostWebPort")) return 0;
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  CurlList headers(AppendYuidHeader(nullptr));
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());

  auto connects = [&](const char* scheme) {
    std::string url = StringPrintf("%s://%s", scheme, host);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
    curl_socket_t socket = CURL_SOCKET_BAD;
    return curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
           socket != CURL_SOCKET_BAD;
  };
  if (connects("https")) return 443;
  if (!ConfigGetValueBool("sslrequired") && connects("http")) return 80;
  return 0;
}
