// The libcurl back end of the transfers: downloads through a part file that is resumed only
// when it is the agent's own, with the call's bounds (size, total time, cancel) enforced while
// the answer arrives; uploads with gzip compression for the appliance; the web port probe.
#include "transfer/web_curl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/handles.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "config/yuid.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "files/safefile.h"
#include "files/zippy.h"
#include "log/ylog.h"

namespace {

constexpr long kUnlimitedBufferSize = 100 * 1024;

bool DetailOn() {
  return (static_cast<uint32_t>(ConfigGetInt("debugflags", 0)) & LOG_DETAIL) != 0;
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
  uint64_t maxBytes = 0;  // TransferOptions::maxBytes
  uint64_t received = 0;  // bytes of this answer written to the file
  bool tooLarge = false;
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
  // Refused as it arrives: nothing past the cap is ever written.
  if (d->maxBytes != 0 && static_cast<uint64_t>(d->offset) + d->received + n > d->maxBytes) {
    d->tooLarge = true;
    return 0;
  }
  d->received += n;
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

// The receive speed: the call's, else "maxDownloadSpeed" of the configuration, else none.
void ApplyDownloadSpeed(CURL* curl, const TransferOptions& o, int* receiveBuffer) {
  if (o.maxBytesPerSecond != 0) {
    YLOG(LOG_VERBOSE, "DownloadFile: Setting download speed to [%llu]",
         static_cast<unsigned long long>(o.maxBytesPerSecond));
    LimitReceiveSpeed(curl, static_cast<curl_off_t>(o.maxBytesPerSecond), receiveBuffer);
    return;
  }
  int kb = ConfigGetInt("maxDownloadSpeed", 0);
  if (kb != 0) {
    unsigned value = static_cast<unsigned>(kb);
    YLOG(LOG_VERBOSE,
         "DownloadFile: Global download max speed [%u] KB/S found in veq.conf. Setting "
         "download speed to [%u] KB/S",
         value, value);
    LimitReceiveSpeed(curl, static_cast<curl_off_t>(value) * 1024, receiveBuffer);
  } else {
    YLOG(LOG_VERBOSE, "DownloadFile: download with no speed limit");
    // Fewer, larger writes: the default 16 KiB costs throughput on fast links.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kUnlimitedBufferSize);
  }
}

// libcurl calls this about once a second (and on every block) while a transfer runs, also
// while it connects or waits for a silent server.
int CancelRequested(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// The call's bounds on the whole transfer: its total time and a cancel from another thread.
void ApplyBounds(CURL* curl, const TransferOptions& o) {
  if (o.maxSeconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, o.maxSeconds);
  if (o.cancel) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CancelRequested);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA,
                     const_cast<void*>(static_cast<const void*>(o.cancel)));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
}

// Why a file at the part file's name is not the agent's own, or null when it is: a regular file
// of the effective user with one link, not writable by group or others. Anything else may hold
// what another user wants root to run, or lead root's writes into another file.
const char* ForeignPartReason(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) return "owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by others";
  if (st.st_nlink != 1) return "a hard link";
  return nullptr;
}

// The file a download writes into: the part file "<destination>.part", kept by an earlier
// attempt of the agent or made now; when something else is at that name, a fresh private
// temporary file beside the destination that nobody can predict. Kept for a resume, what was
// received always ends up as the agent's own part file.
class PartFile {
 public:
  PartFile(const char* destination, std::string path)
      : destination_(destination), path_(std::move(path)) {}
  bool Open();
  FileReplacer& file() { return file_; }
  const char* path() const { return path_.c_str(); }
  void KeepForResume();

 private:
  bool Adopt();
  const char* destination_;
  std::string path_;
  FileReplacer file_;
  bool resumable_ = false;
};

bool PartFile::Open() {
  if (Adopt()) return true;
  return file_.Open(destination_, 0644, "DownloadFile");
}

// Takes the part file only when it is ours: looked at before it is opened (another user's file
// is never opened), and the opened file checked again, so that one planted in between is caught.
bool PartFile::Adopt() {
  struct stat st;
  if (lstat(path(), &st) == 0) {
    if (const char* reason = ForeignPartReason(st)) {
      YLOG(LOG_NORMAL, "DownloadFile: %s is %s, refused and removed", path(), reason);
      if (unlink(path()) != 0)
        YLOG(LOG_NORMAL, "DownloadFile: removal of %s failed (%s)", path(),
             ErrnoText(errno).c_str());
      return false;
    }
  }
  if (!file_.Continue(destination_, path(), 0644, "DownloadFile")) return false;
  const char* reason = fstat(file_.fd(), &st) == 0 ? ForeignPartReason(st) : "unreadable";
  if (reason) {
    YLOG(LOG_NORMAL, "DownloadFile: %s became %s while opened, refused", path(), reason);
    file_.Keep();  // closed, never written
    return false;
  }
  resumable_ = true;
  return true;
}

// Leaves what was received for the next attempt; a fresh file becomes the part file by a rename,
// which replaces whatever another user put at that name without writing through it.
void PartFile::KeepForResume() {
  struct stat st;
  if (!resumable_ && (fstat(file_.fd(), &st) != 0 || st.st_size == 0 ||
                      rename(file_.tempPath().c_str(), path()) != 0)) {
    file_.Abandon();
    return;
  }
  file_.Keep();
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

// What a failed transfer leaves: a stop keeps the part file for a resume; anything else
// removes it. Returns the result code.
uint32_t EndFailedDownload(CURLcode res, const Download& d, const TransferOptions& o,
                           const char* destination, const char* shown, PartFile* part) {
  uint32_t code = static_cast<uint32_t>(res);
  if (d.tooLarge || res == CURLE_FILESIZE_EXCEEDED) {
    YLOG(LOG_NORMAL, "DownloadFile: '%s' refused: the answer is larger than %llu bytes, url: %s",
         destination, static_cast<unsigned long long>(o.maxBytes), shown);
    code = kTransferTooLarge;
  } else if (res == CURLE_ABORTED_BY_CALLBACK) {
    YLOG(LOG_NORMAL, "DownloadFile: '%s' cancelled, url: %s", destination, shown);
  } else if (res == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    YLOG(LOG_NORMAL,
         "Trust: the server presented another key than the one pinned for its host: '%s' not "
         "downloaded, url: %s",
         destination, shown);
  } else if (o.stop->load() != 0) {
    YLOG(LOG_NORMAL, "DownloadFile: '%s' asked by server to stop the download from url: %s",
         destination, shown);
  } else {
    YLOG(LOG_NORMAL, "DownloadFile: '%s' error occurred: '%s' Error Code (%u:%s), url: %s",
         destination, g_CurlLastErrorMsg, static_cast<unsigned>(res), curl_easy_strerror(res),
         shown);
  }
  if (res == CURLE_WRITE_ERROR && !d.tooLarge && o.stop->load() == 1) {
    o.stop->store(0);
    code = kTransferStopped;
    part->KeepForResume();
  } else {
    if (d.refused)
      code = CURLE_RANGE_ERROR;
    else if (res == CURLE_WRITE_ERROR && !d.tooLarge)
      code = kTransferDownloadWriteFailed;
    YLOG(LOG_VERBOSE,
         "DownloadFile: Something went wrong, local part file can't be trusted. Going to "
         "delete: %s",
         part->path());
    part->file().Abandon();
  }
  YLOG(LOG_VERBOSE, "DownloadFile: Download %s from %s did not complete", destination, shown);
  return code;
}

// Sets up and performs the request into the open part file; the partial length is its size.
CURLcode PerformDownload(CURL* curl, const TransferOptions& o, bool http, Download* d) {
  FileReplacer& file = *d->part;
  struct stat st;
  d->offset = fstat(file.fd(), &st) == 0 ? st.st_size : 0;
  if (d->offset != 0)
    YLOG(LOG_VERBOSE, "DownloadFile: Part size = %lld", static_cast<long long>(d->offset));
  SetTransferLimits(curl);
  ApplyBounds(curl, o);
  d->curl = curl;
  d->stop = o.stop;
  d->http = http;
  d->maxBytes = o.maxBytes;
  // A declared length over the cap is refused before any of it arrives.
  if (o.maxBytes != 0)
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DownloadWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, d);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, DownloadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, d);
  std::string range;
  if (d->offset > 0) {
    if (http) {
      // A plain range request: the answer's status and Content-Range decide what happens to the
      // partial file, instead of libcurl refusing a server that ignores ranges.
      range = StringPrintf("%lld-", static_cast<long long>(d->offset));
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, d->offset);
    }
  }
  int receiveBuffer = 0;
  ApplyDownloadSpeed(curl, o, &receiveBuffer);
  const bool dump = DetailOn();
  SetCurlVerbose(curl, dump);
  if (dump) YLOG(LOG_DETAIL_LINE, "DOWNLOADFILE: CURL DEBUG INFO --->>> START <<<--- ");
  CurlList headers(AppendYuidHeader(nullptr));
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  CURLcode res = curl_easy_perform(curl);
  if (dump) YLOG(LOG_DETAIL_LINE, "DOWNLOADFILE: CURL DEBUG INFO --->>> END <<<--- ");
  if (res == CURLE_OK && !d->checked && !CheckAnswer(d)) res = CURLE_WRITE_ERROR;
  return res;
}

}  // namespace

bool CurlDownload(const Location& from, const char* destination, const TransferOptions& o,
                  uint32_t* code) {
  *code = kTransferFailed;
  const char* shown = from.shown.c_str();
  const bool ftp = from.scheme == LocationScheme::kFtp;

  ConfigReload();
  ConfigUnloadGuard unload;

  PartFile part(destination, std::string(destination) + ".part");
  char dir[1024];
  if (!Dirname(dir, sizeof(dir), part.path())) {
    YLOG(LOG_NORMAL, "DownloadFile: no directory in %s", part.path());
    return false;
  }
  if (!dir_exists(dir) && !mkdir_p(dir)) {
    YLOG(LOG_VERBOSE, "Could not create parent directory %s", dir);
    return false;
  }
  // The destination changes only at Commit.
  if (!part.Open()) {
    int e = errno;
    YLOG(LOG_NORMAL, "DownloadFile: unable to create destination file: %s Error: %s", part.path(),
         ErrnoText(e).c_str());
    if (e == ENOSPC) *code = kTransferDownloadWriteFailed;
    return false;
  }
  CurlHandle curl(CurlHandleFor(from));
  if (!curl) {
    YLOG(LOG_NORMAL, "DownloadFile: unable to create curl handle");
    part.KeepForResume();
    return false;
  }
  Download d;
  d.part = &part.file();
  CURLcode res = PerformDownload(curl.get(), o, !ftp, &d);
  if (res != CURLE_OK) {
    *code = EndFailedDownload(res, d, o, destination, shown, &part);
    return false;
  }
  long status = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    YLOG(LOG_NORMAL, "DownloadFile(%s, %s) unable to get response code: %s", shown, destination,
         g_CurlLastErrorMsg);
    part.KeepForResume();
    return false;
  }
  *code = static_cast<uint32_t>(status);
  const bool ok = status == 200 || status == 206 || (ftp && status == 226);
  if (!ok) {
    YLOG(LOG_NORMAL, "DownloadFile(%s, %s) response code error (%ld): %s", shown, destination,
         status, g_CurlLastErrorMsg);
    // 404: nothing to resume. 416: the partial file does not fit the file on the server, so the
    // next attempt must start over.
    if (status == 404 || status == 416)
      part.file().Abandon();
    else
      part.KeepForResume();
    return false;
  }
  if (ftp && status == 226) *code = kTransferOk;
  curl_off_t speed = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_SPEED_DOWNLOAD_T, &speed);
  YLOG(LOG_VERBOSE, "DownloadFile: Downloaded %s from %s Download speed: %f bytes/second",
       destination, shown, static_cast<double>(speed));
  // Whole or not at all, but without the syncs: they halve the throughput of a large download,
  // which is made again from its source, and the agent's own files that arrive this way are
  // synced where they are put in place.
  if (!part.file().Commit(FileReplacer::Sync::kNone)) {
    int e = errno;
    YLOG(LOG_NORMAL, "DownloadFile: unable to move %s to %s (%s)", part.path(), destination,
         ErrnoText(e).c_str());
    *code = kTransferDownloadWriteFailed;
    return false;
  }
  return true;
}

bool CurlUpload(const char* source, const Location& to, const TransferOptions& o, uint32_t* code) {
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
      return false;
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
    return false;
  }
  CurlHandle curl(CurlHandleFor(to));
  if (!curl) {
    YLOG(LOG_NORMAL, "UploadFile(%s, %s) unable to create curl handle", shown, file);
    return false;
  }
  SetTransferLimits(curl.get());
  ApplyBounds(curl.get(), o);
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
  bool result = false;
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
      result = true;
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
