// The transfer folder: moving files and talking HTTP: a location parsed by its scheme (location.h),
// libcurl's shared set-up and the requests outside the link (web.h, web_curl.h), the transfers by
// scheme (web_transfer.cpp) and SMB shares (ysamba.h).
//
// libcurl handles: one set-up of the options every handle of the agent shares (the link's, both
// endpoint searches', the web port probe's and every transfer's), the handles of requests outside
// the link, and a memory sink for small answers.
#pragma once

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

// libcurl's last error text, registered as the error buffer of every handle made by
// createCurlHandle. Each thread has its own copy, so a request on one thread never sees (or
// tears) another thread's text; a handle is used on the thread that made it.
extern thread_local char g_CurlLastErrorMsg[CURL_ERROR_SIZE];

constexpr size_t kUserAgentMax = 4095;
// Answers collected in memory are small (frequencies, headers); anything larger is refused.
constexpr size_t kMemorySinkMax = 1024 * 1024;

// A growing byte array. Not terminated: readers use `size`. Owner frees `memory` with free().
struct MemoryStruct {
  char* memory;
  size_t size;
};

// Connect time-out when "cto" is unset or not positive.
constexpr long kDefaultConnectSeconds = 10;
// A transfer that moves less than kLowSpeedBytes per second for kLowSpeedSeconds ends with an
// error, so a server that accepts and then stalls cannot hold it for ever. The environment
// variable VEQ_TEST_LOW_SPEED_SECONDS shortens the time for tests.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;

// The options every handle gets: the TLS rules (TLS 1.0 or later; false, logged under `tag`,
// when they cannot be met), the proxy (tunnelled), the user agent, no signals, "cto" as the
// connect time-out, `errorBuffer` (may be null) and, with debug on, libcurl's verbose output
// through the log. The proxy is logged under `tag`, unless `proxy` takes it for the caller's own
// line.
bool SetCommonCurlOptions(CURL* curl, char* errorBuffer, const char* tag,
                          std::string* proxy = nullptr);
// What transfers add to the common options: the low-speed limit above.
void SetTransferLimits(CURL* curl);
// Requests made on the event loop (header probes, the inventory frequency) end after twice the
// connect time-out, whatever the server does.
void SetLoopRequestLimit(CURL* curl);
// libcurl's verbose output through the log (or off).
void SetCurlVerbose(CURL* curl, bool on);

// A new easy handle for url configured with the common rules, IPv4 only, or null (logged). The
// caller performs the request and frees the handle.
CURL* createCurlHandle(const char* url);
// The certificate rules of every TLS handle (the link's too): with verifyssl the CA file, peer
// and host name are checked; false (logged under `tag`) when the CA file is missing.
bool ApplyTlsRules(CURL* curl, const char* tag);
// "Mozilla/5.0 (<os>/<version>) <libcurl version> MarnYELK-Agent/<agent version>", built once.
const char* GetUserAgent();
// Builds the user agent text with libcurl's version read in a child process, which keeps the
// libraries libcurl initialises for that text out of this process. Only while the process has a
// single thread (a child of a threaded process may find a lock held forever); a no-op once built.
void PrepareUserAgent();
// libcurl write callback appending to a MemoryStruct; refuses (returns 0, which ends the
// transfer) past kMemorySinkMax bytes.
size_t writeCallback(void* data, size_t size, size_t count, void* sink);
void* myrealloc(void* memory, size_t size);

// ---------------------------------------------------------------------------------------------
// Transfers (web_transfer.cpp, the libcurl back end in web_curl.cpp): each location is parsed once
// (location.h) and its scheme picks one back end: libcurl for HTTP, HTTPS and FTP (downloads with
// resume and speed limit, uploads with gzip compression), the SMB layer, or a local copy. Scheme
// names count in any case. The functions below are the entries into it; each passes its options
// (speed limit, compression, stop flag) with the call. Also the web port probe.
//
// Result codes besides HTTP/FTP statuses and libcurl error numbers:
constexpr uint32_t kTransferFailed = 99;
constexpr uint32_t kTransferOk = 200;
constexpr uint32_t kTransferLocalCopyOk = 1;
constexpr uint32_t kTransferUploadWriteFailed = 1021;
constexpr uint32_t kTransferDownloadWriteFailed = 1022;
constexpr uint32_t kTransferStopped = 1025;
constexpr uint32_t kTransferMountFailed = 1026;
// A download refused because it passed its TransferOptions::maxBytes (libcurl's own number).
constexpr uint32_t kTransferTooLarge = CURLE_FILESIZE_EXCEEDED;

// Set to 1 by StopDownload (any thread); the running download refuses further data, keeps its
// ".part" file and clears the flag. Every entry hands this flag to its transfer.
extern std::atomic<uint8_t> g_StopDownload;

// What one call asks of its transfer. It travels with the call, so transfers that run at the same
// time on several threads never see each other's options. The bounds (maxBytes, maxSeconds,
// cancel) apply to the libcurl schemes.
struct TransferOptions {
  uint64_t maxBytesPerSecond = 0;  // 0: "maxDownloadSpeed" of the configuration
  bool compress = true;            // uploads may be gzip-compressed for the appliance
  bool forceGzip = false;          // compressed whatever the host (with "servercompress" on)
  std::atomic<uint8_t>* stop = &g_StopDownload;  // 1: the download ends, keeping its part file
  // > 0: a download is refused, and its transfer aborted, as soon as the file would pass this
  // many bytes (code kTransferTooLarge).
  uint64_t maxBytes = 0;
  // > 0: the whole transfer ends (libcurl's time-out, 28) after this many seconds.
  long maxSeconds = 0;
  // When set by another thread, the transfer is aborted within about a second (libcurl's 42)
  // and keeps nothing: for a stop of the agent.
  const std::atomic<bool>* cancel = nullptr;
};

// Downloads an HTTP, HTTPS or FTP url into destination through destination + ".part". The part
// file is resumed only when it is the agent's own (a regular file of the effective user, one
// link, not writable by group or others); anything else there is left alone (logged) and the
// download starts afresh in a private temporary file. The destination is replaced whole, and
// only on success. A maxBytesPerSecond of 0 takes "maxDownloadSpeed" from the configuration. An
// FTP completion (226) counts as 200. Returns 1 or 0.
int DownloadUsingCurl(const char* url, const char* destination, uint32_t* code,
                      uint64_t maxBytesPerSecond);
// Uploads the local file source to an HTTP, HTTPS (PUT) or FTP url, gzip-compressed for the
// appliance. Returns 1 or 0.
int UploadUsingCurl(const char* url, const char* source, uint32_t* code, uint64_t maxBytesPerSecond,
                    int forceGzip);
// Downloads from any location YCopyFile accepts into the local path destination. Returns 1 or 0.
int DownloadFile(const char* url, const char* destination, uint32_t* code,
                 uint64_t maxBytesPerSecond);
// The same with the call's options.
int DownloadFile(const char* url, const char* destination, uint32_t* code,
                 const TransferOptions& options);
// Copies between two locations (local path, SMB, HTTP, HTTPS or FTP URL); between two remote ones
// through a private temporary file. Flags bit 3 (8) asks for an uncompressed upload. Returns 1
// or 0.
int YCopyFile(const char* source, const char* destination, int flags, uint32_t* code,
              uint64_t maxBytesPerSecond);
// 443 when host takes an HTTPS connection, else 80 for plain HTTP, else 0. With verifyssl the
// HTTPS connection must pass the certificate check.
int GetHostWebPort(const char* host);
void StopDownload();
