// Transfers of module web: downloads, uploads, the copy dispatcher and the web port probe.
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
#include "util.h"
#include "veqconfig.h"
#include "web.h"
#include "ylog.h"
#include "ysamba.h"
#include "ystring.h"
#include "yuid.h"
#include "zippy.h"

std::atomic<uint8_t> g_StopDownload{0};
std::atomic<uint8_t> g_NoCompressServer{0};

namespace {

constexpr size_t kUrlMax = 4095;
constexpr long kUnlimitedBufferSize = 100 * 1024;

bool BeginsWithNoCase(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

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
  FILE* file = nullptr;
  const char* part = nullptr;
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
      YLOG(LOG_NORMAL, "DownloadFile: server sent a range from %lld, the partial file has %lld bytes",
           static_cast<long long>(d->rangeStart), static_cast<long long>(d->offset));
      d->refused = true;
      return false;
    }
  } else if (status == 200) {
    if (d->offset > 0) {
      YLOG(LOG_VERBOSE, "DownloadFile: server ignored the resume request, %s starts over", d->part);
      if (fflush(d->file) != 0 || ftruncate(fileno(d->file), 0) != 0) {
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

size_t DownloadWrite(char* data, size_t size, size_t count, void* p) {
  Download* d = static_cast<Download*>(p);
  if (!d->checked && !CheckAnswer(d)) return 0;
  if (d->discard) return g_StopDownload.load() == 1 ? 0 : size * count;
  size_t n = WriteFunction(data, size, count, d->file);
  if (n != size * count && g_StopDownload.load() != 1) d->writeFailed = true;
  return n;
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

bool IsSmb(const char* text) {
  return IsSmbUrl(text);
}

// A failed SMB transfer keeps the code that tells why (1021, 1022, 1026).
void KeepSmbCode(uint32_t* code) {
  if (*code != kTransferUploadWriteFailed && *code != kTransferDownloadWriteFailed &&
      *code != kTransferMountFailed)
    *code = kTransferFailed;
}

}  // namespace

void StopDownload() {
  g_StopDownload.store(1);
}

size_t WriteFunction(void* data, size_t size, size_t count, void* file) {
  if (!file || !data) return 0;
  size_t n = size * count;
  if (fwrite(data, 1, n, static_cast<FILE*>(file)) != n) {
    YLOG(LOG_NORMAL, "WriteFunction: Fwrite failed !");
    return 0;
  }
  return g_StopDownload.load() == 1 ? n - 1 : n;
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
  CText sanitized(urlsanitize(url));
  if (!sanitized || strlen(sanitized.get()) > kUrlMax) {
    YLOG(LOG_NORMAL, "DownloadFile: URL missing or longer than %zu characters", kUrlMax);
    return 0;
  }
  const std::string target = sanitized.get();
  const std::string shown = UrlForLog(target.c_str());
  const bool ftp = BeginsWithNoCase(target.c_str(), "ftp:");
  const bool http = BeginsWithNoCase(target.c_str(), "http");

  ConfigReload();
  ConfigUnloadGuard unload;

  const std::string part = std::string(destination) + ".part";
  char dir[1024];
  if (!Dirname(dir, sizeof(dir), part.c_str())) {
    YLOG(LOG_NORMAL, "DownloadFile: no directory in %s", part.c_str());
    return 0;
  }
  if (!dir_exists(dir) && !mkdir_p(dir)) {
    YLOG(LOG_VERBOSE, "Could not create parent directory %s", dir);
    return 0;
  }
  FileHandle file(fopen(part.c_str(), "abe"));
  if (!file) {
    int e = errno;
    YLOG(LOG_NORMAL, "DownloadFile: unable to create destination file: %s Error: %s", part.c_str(),
         ErrnoText(e).c_str());
    if (e == ENOSPC) *code = kTransferDownloadWriteFailed;
    return 0;
  }
  struct stat st;
  curl_off_t offset = fstat(fileno(file.get()), &st) == 0 ? st.st_size : 0;
  if (offset != 0) YLOG(LOG_VERBOSE, "DownloadFile: Part size = %lld", static_cast<long long>(offset));

  CurlHandle curl(createCurlHandle(target.c_str()));
  if (!curl) {
    YLOG(LOG_NORMAL, "DownloadFile: unable to create curl handle");
    return 0;
  }
  SetTransferLimits(curl.get());
  Download d;
  d.curl = curl.get();
  d.file = file.get();
  d.part = part.c_str();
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
  if (maxBytesPerSecond != 0) {
    YLOG(LOG_VERBOSE, "DownloadFile: Setting download speed to [%llu]",
         static_cast<unsigned long long>(maxBytesPerSecond));
    LimitReceiveSpeed(curl.get(), static_cast<curl_off_t>(maxBytesPerSecond), &receiveBuffer);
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
  if (res == CURLE_OK && fflush(file.get()) != 0) {
    YLOG(LOG_NORMAL, "DownloadFile: writing %s failed (%s)", part.c_str(), ErrnoText(errno).c_str());
    d.writeFailed = true;
    res = CURLE_WRITE_ERROR;
  }

  if (res != CURLE_OK) {
    *code = static_cast<uint32_t>(res);
    if (g_StopDownload.load() != 0) {
      YLOG(LOG_NORMAL, "DownloadFile: '%s' asked by server to stop the download from url: %s", destination,
           shown.c_str());
    } else {
      YLOG(LOG_NORMAL, "DownloadFile: '%s' error occurred: '%s' Error Code (%u:%s), url: %s", destination,
           g_CurlLastErrorMsg, static_cast<unsigned>(res), curl_easy_strerror(res), shown.c_str());
    }
    if (res == CURLE_WRITE_ERROR && g_StopDownload.load() == 1) {
      g_StopDownload.store(0);
      *code = kTransferStopped;
    } else {
      if (d.refused)
        *code = CURLE_RANGE_ERROR;
      else if (res == CURLE_WRITE_ERROR)
        *code = kTransferDownloadWriteFailed;
      YLOG(LOG_VERBOSE,
           "DownloadFile: Something went wrong, local part file can't be trusted. Going to "
           "delete: %s",
           part.c_str());
      file.reset();
      unlink(part.c_str());
    }
    YLOG(LOG_VERBOSE, "DownloadFile: Download %s from %s did not complete", destination, shown.c_str());
    return 0;
  }

  long status = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    YLOG(LOG_NORMAL, "DownloadFile(%s, %s) unable to get response code: %s", shown.c_str(), destination,
         g_CurlLastErrorMsg);
    return 0;
  }
  *code = static_cast<uint32_t>(status);
  const bool ok = status == 200 || status == 206 || (ftp && status == 226);
  if (!ok) {
    YLOG(LOG_NORMAL, "DownloadFile(%s, %s) response code error (%ld): %s", shown.c_str(), destination,
         status, g_CurlLastErrorMsg);
    // 404: nothing to resume. 416: the partial file does not fit the file on the server, so the
    // next attempt must start over.
    if (status == 404 || status == 416) {
      file.reset();
      unlink(part.c_str());
    }
    return 0;
  }
  if (ftp && status == 226) *code = kTransferOk;
  curl_off_t speed = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_SPEED_DOWNLOAD_T, &speed);
  YLOG(LOG_VERBOSE, "DownloadFile: Downloaded %s from %s Download speed: %f bytes/second", destination,
       shown.c_str(), static_cast<double>(speed));
  FILE* raw = file.release();
  if (fclose(raw) != 0 || rename(part.c_str(), destination) != 0) {
    int e = errno;
    YLOG(LOG_NORMAL, "DownloadFile: unable to move %s to %s (%s)", part.c_str(), destination,
         ErrnoText(e).c_str());
    *code = kTransferDownloadWriteFailed;
    return 0;
  }
  return 1;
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
  const bool ftp = BeginsWithNoCase(url, "ftp:");
  const std::string shown = UrlForLog(url);
  const std::string host = ConfigGetString("host");
  const bool compress = ConfigGetValueBool("servercompress") && g_NoCompressServer.load() == 0 &&
                        (forceGzip || (!host.empty() && strstr(url, host.c_str())));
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
  YLOG(LOG_NORMAL, "UploadFile:  uploading file %s to %s", compress ? source : file, shown.c_str());
  FileHandle in(fopen(file, "rbe"));
  struct stat st;
  if (!in || fstat(fileno(in.get()), &st) != 0) {
    int e = errno;
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) unable to read source file: %s (%d)", shown.c_str(), file,
         ErrnoText(e).c_str(), e);
    return 0;
  }
  CurlHandle curl(createCurlHandle(url));
  if (!curl) {
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) unable to create curl handle", shown.c_str(), file);
    return 0;
  }
  SetTransferLimits(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, ReadFromFile);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, in.get());
  if (maxBytesPerSecond != 0) {
    YLOG(LOG_VERBOSE, "UploadFile: Setting upload speed to [%llu]",
         static_cast<unsigned long long>(maxBytesPerSecond));
    curl_easy_setopt(curl.get(), CURLOPT_MAX_SEND_SPEED_LARGE,
                     static_cast<curl_off_t>(maxBytesPerSecond));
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
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) error occurred: '%s' Error Code (%u:%s)", shown.c_str(), file,
         g_CurlLastErrorMsg, static_cast<unsigned>(res), curl_easy_strerror(res));
    if (res == CURLE_WRITE_ERROR) *code = kTransferUploadWriteFailed;
  } else if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) unable to get response code: %s", shown.c_str(), file,
         g_CurlLastErrorMsg);
  } else {
    *code = static_cast<uint32_t>(status);
    // A PUT that creates or replaces a file is answered 201 or 204 by standard servers.
    if (ftp ? status == 226 : (status == 200 || status == 201 || status == 204)) {
      if (ftp) *code = kTransferOk;
      result = 1;
    } else {
      YLOG(LOG_NORMAL, "UploadFile(%s, %s) response code error (%ld): %s", shown.c_str(), file, status,
           g_CurlLastErrorMsg);
    }
  }
  curl_off_t speed = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_SPEED_UPLOAD_T, &speed);
  YLOG(LOG_NORMAL, "UploadFile: Uploaded to %s Upload speed: %f bytes/second", shown.c_str(),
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

int DownloadFile(const char* url, const char* destination, uint32_t* code,
                 uint64_t maxBytesPerSecond) {
  if (!url || !destination || !code) {
    YLOG(LOG_NORMAL, "DownloadFile: Invalid Arguments");
    return 0;
  }
  *code = kTransferFailed;
  if (!IsSmb(url)) return YCopyFile(url, destination, 0, code, maxBytesPerSecond);
  clock_t started = clock();
  if (!DownloadSMBFile(url, destination, code)) {
    KeepSmbCode(code);
    return 0;
  }
  *code = kTransferOk;
  int64_t size = 0;
  FileSize(destination, &size);
  long seconds = static_cast<long>((clock() - started) / CLOCKS_PER_SEC);
  YLOG(LOG_VERBOSE, "DownloadFile: Downloaded %s from %s Download speed: %ld bytes/second", destination,
       UrlForLog(url).c_str(), static_cast<long>(size) / std::max(seconds, 1L));
  return 1;
}

int YCopyFile(const char* source, const char* destination, int flags, uint32_t* code,
              uint64_t maxBytesPerSecond) {
  uint32_t ignored = 0;
  if (!code) code = &ignored;
  if (!source || !destination) {
    YLOG(LOG_VERBOSE, "YCopyFile: Invalid Arguments");
    *code = kTransferFailed;
    return 0;
  }
  *code = kTransferOk;
  const std::string from = UrlForLog(source);
  const std::string to = UrlForLog(destination);
  int result = 1;
  if (IsSmb(source) || IsSmb(destination)) {
    if (IsSmb(source)) {
      if (!DownloadSMBFile(source, destination, code)) {
        int e = errno;
        KeepSmbCode(code);
        YLOG(LOG_VERBOSE, "(samba/cifs) Could not download samba mounted file %s to %s (%s)", from.c_str(),
             to.c_str(), ErrnoText(e).c_str());
        result = 0;
      }
    } else {
      std::string file = source;
      std::string temporary;
      if (IsHttpOrHttpsUrl(source)) {
        char tmpl[] = "/tmp/veqcopyXXXXXX";
        Fd fd(mkostemp(tmpl, O_CLOEXEC));
        if (fd.valid()) temporary = tmpl;
        YLOG(LOG_VERBOSE, "Downloading url (%s) to temporary file (%s) before uploading it to SMB share (%s)",
             from.c_str(), temporary.c_str(), to.c_str());
        if (temporary.empty() ||
            !DownloadUsingCurl(source, temporary.c_str(), code, maxBytesPerSecond)) {
          // Uploading what did not arrive would replace the file on the share with nothing.
          YLOG(LOG_VERBOSE, "Could not download url %s to %s [0x%08x]", from.c_str(), temporary.c_str(),
               *code);
          result = 0;
        }
        file = temporary;
      }
      if (result && !UploadSMBFile(destination, file.c_str(), code)) {
        int e = errno;
        KeepSmbCode(code);
        YLOG(LOG_VERBOSE, "(samba/cifs) Could not upload samba mounted file %s to %s (%s)", to.c_str(),
             from.c_str(), ErrnoText(e).c_str());
        result = 0;
      }
      if (!temporary.empty()) {
        unlink(temporary.c_str());
        unlink((temporary + ".part").c_str());
      }
      if (!result && *code == kTransferOk) *code = kTransferFailed;
    }
    // The share functions start from 99; a finished copy reports success.
    if (result) *code = kTransferOk;
  } else if (IsHttpOrHttpsUrl(source) || IsHttpOrHttpsUrl(destination)) {
    if (IsHttpOrHttpsUrl(destination)) {
      g_NoCompressServer.store((flags & 8) ? 1 : 0);
      YLOG(LOG_VERBOSE, "(http) Uploading %s to url %s", from.c_str(), to.c_str());
      if (!UploadUsingCurl(destination, source, code, maxBytesPerSecond, 0)) {
        *code = kTransferFailed;
        YLOG(LOG_VERBOSE, "(http) Could not upload %s to url %s", from.c_str(), to.c_str());
        result = 0;
      }
      g_NoCompressServer.store(0);
    } else if (!DownloadUsingCurl(source, destination, code, maxBytesPerSecond)) {
      *code = kTransferFailed;
      YLOG(LOG_VERBOSE, "(http), Could not download url %s to %s", from.c_str(), to.c_str());
      result = 0;
    }
  } else if (CopyFile(source, destination)) {
    *code = kTransferLocalCopyOk;
  } else {
    int e = errno;
    *code = kTransferFailed;
    YLOG(LOG_VERBOSE, "(straight copy), Could not copy %s to %s (%s)", from.c_str(), to.c_str(),
         ErrnoText(e).c_str());
    result = 0;
  }
  YLOG(LOG_VERBOSE, "copy of %s to %s %s", from.c_str(), to.c_str(), result ? "succeeds" : "fails");
  return result;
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
